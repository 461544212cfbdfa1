// whatsapp-bench --one: MergeMessage of one chosen message and
// MergeMessageData of one host-built message into stores of several sizes
// (a source that adds only a few messages to each), each beside the least
// SQLite work for the same rows in place (ReferenceMergeWhatsAppOne), their
// results compared by natural key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_one.h"
#include "whatsapp_gen.h"

namespace corvane_bench {

// The stores of one size: params with messages destination messages, chats
// in the default proportion, and a source that adds only few messages (no
// new chat, member, late item).
corvane_storegen::WhatsAppGenParams FewParams(corvane_storegen::WhatsAppGenParams p, int64_t messages,
                                              int64_t few);
// params: chats per message and shares (the run's sizes set the messages).
int RunWhatsAppOne(const OneMessageRun& run, const corvane_storegen::WhatsAppGenParams& params);
// The children of the one-message runs; false for another mode.
bool RunWhatsAppOneChild(int argc, char** argv);

}  // namespace corvane_bench
