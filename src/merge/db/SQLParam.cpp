#include "merge/db/SQLParam.h"

SQLParam SQLParam::Blob(const void* data, size_t n) {
  SQLParam p;
  p.kind_ = Kind::Blob;
  if (n) p.s_.assign(static_cast<const char*>(data), n);
  return p;
}
