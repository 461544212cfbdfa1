// messages-bench --one: MergeMessage of one chosen message and
// MergeMessageData of one host-built message (from a new one-to-one message
// of the source) into stores of several sizes (a source that adds only a few
// messages to each), each beside the least SQLite work for the same rows in
// place (the lookups, the inserts, the account repair's scan), compared by
// natural key (the host's message given the floor's guid first: the
// merger's is random).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_one.h"
#include "messages_gen.h"

namespace corvane_bench {

// The stores of one size: messages destination messages (0: as p has),
// chats in the default proportion, a source that adds only few messages (no
// new chat or member).
corvane_storegen::MessagesGenParams FewMessagesParams(corvane_storegen::MessagesGenParams p, int64_t messages,
                                                      int64_t few);
int RunMessagesOne(const OneMessageRun& run, const corvane_storegen::MessagesGenParams& params);
// The children of the one-message runs; false for another mode.
bool RunMessagesOneChild(int argc, char** argv);

}  // namespace corvane_bench
