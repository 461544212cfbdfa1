// The WhatsApp merge's after-merge hook: the order of the chats that
// received messages (the copy engine's RunAfterMergeHooks runs it).
#pragma once

#include <memory>
#include <vector>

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

// A whole merge's chat order worked out before the new messages go in: each
// new message is inserted with the ZSORT its chat's order gives it, instead
// of being written a second time (a write of a message's ZSORT rewrites
// three indexes), and the old messages each order reads are kept for the
// hook, which reads them again only where the messages that went in are not
// those forecast (a row the destination refused). The order itself is
// always the hook's, from what the rows brought: a forecast that missed
// costs writes, never a different result.
class OrderForecast;
std::shared_ptr<OrderForecast> NewOrderForecast();
// Before the messages' copy (the engine's beforeInsert): sourceKeys, the
// source rows it inserts. Only a whole copy is forecast; any other forgets
// the last forecast.
Status ForecastChatOrder(OrderForecast& forecast, CopyEngine& engine, const std::vector<int64_t>& sourceKeys,
                         bool whole);
// The ZSORT a new message goes in with: the forecast one, found by its
// stanza id, or what it brought.
SQLParam ForecastSort(const OrderForecast& forecast, const SQLParam& sort, const SQLParam& stanza);
// The hook, using (and then forgetting) the forecast.
Status RecomputeChatOrder(CopyEngine& engine, OrderForecast* forecast);

}  // namespace whatsapp
}  // namespace corvane
