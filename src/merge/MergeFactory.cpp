// The factory: one case per merger, added with the merger itself.
#include "corvane/Corvane.h"

CMergeBase* CMergeBase::MergeFactory(int type) {
  switch (type) {
    default:
      return nullptr;  // 2, unknown codes, and mergers not built into this library
  }
}
