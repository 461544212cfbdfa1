// The WhatsApp merge's after-merge hook: the order of the chats that
// received messages (the copy engine's RunAfterMergeHooks runs it).
#pragma once

#include "merge/engine/CopyEngine.h"

namespace corvane {
namespace whatsapp {

// For every chat that received messages: the order of ChatOrder.h (old
// messages keep their order and, where they can, their ZSORT; arrivals go
// after the last old message dated at or before them), only the rows whose
// ZSORT changes written; ZLASTMESSAGE set to the chat's last message by that
// order and, when that changed, ZLASTMESSAGEDATE to its date. Chats that
// received nothing keep every value. One transaction.
Status RecomputeChatOrder(CopyEngine& engine);

}  // namespace whatsapp
}  // namespace corvane
