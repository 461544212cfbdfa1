// messages-bench --finer: the Messages merger's finer merges against its
// whole merge of the same rows, into an empty store of the source's schema
// (a phone restored from nothing, so every chat of the source is new):
//   (a) MergeAllData(copy, source);
//   (b) MergeChatSession(copy, source, "state", "3"): every chat in one call,
//       chosen by a column that is not a key (the app's chats all hold 3),
//       where a pass over the source's messages per chat would show as
//       chats x messages;
//   (c) MergeMessage(copy, source, "version", "10"): every message in one
//       call, bringing its chats, members, senders and attachments.
// Each runs on a fresh copy in a child process of its own; it prints the
// times, their ratio to (a) and the peak memories, then compares (b) and (c)
// with (a) row by row by natural key (messages_compare.h), but for
// has_dd_results, which only the whole merge and MergeMessage clear (the
// account repair). Status 0 when the rows are the same, 1 otherwise.
#pragma once

#include <string>

#include "bench_child.h"

namespace corvane_bench {

// src: the generated source (the destination of the pair is not used).
int RunMessagesFiner(const BenchFlags& flags, const std::string& describe, const std::string& src);
// The children of (b) and (c), "--child-chats" and "--child-messages"; false
// for another mode.
bool RunMessagesFinerChild(const std::string& mode, const std::string& dst, const std::string& src);

}  // namespace corvane_bench
