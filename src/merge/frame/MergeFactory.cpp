// The factory: one case per merger, added with the merger itself.
#include "corvane/Corvane.h"
#include "merge/messages/CMergeMessage.h"
#include "merge/wechat/CMergeWeChatSession.h"
#include "merge/wechat/CWechat.h"
#include "merge/whatsapp/CMergeWhatsApp.h"

CMergeBase* CMergeBase::MergeFactory(int type) {
  switch (type) {
    case MERGE_TYPE_MESSAGES:
      return new CMergeMessage();
    case MERGE_TYPE_WHATSAPP:
      return new CMergeWhatsApp();
    case MERGE_TYPE_WECHAT:
      return new CWechat();
    case MERGE_TYPE_WECHAT_SESSION:
      return new CMergeWeChatSession();
    default:
      return nullptr;  // 2, unknown codes, and mergers not built into this library
  }
}
