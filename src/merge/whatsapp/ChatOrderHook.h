// The WhatsApp merge's after-merge hook: the order of the chats that
// received messages (the copy engine's RunAfterMergeHooks runs it).
#pragma once

#include "merge/engine/CopyEngine.h"

namespace corvane {
namespace whatsapp {

// For every chat that received messages: its messages numbered 1..n in ZSORT
// by ZMESSAGEDATE (ties: the earlier ZSORT, then Z_PK), ZLASTMESSAGE set to
// the last of them and, when that changed, ZLASTMESSAGEDATE to its date.
// Chats that received nothing keep every value. One transaction.
Status RecomputeChatOrder(CopyEngine& engine);

}  // namespace whatsapp
}  // namespace corvane
