// Checks of merged WeChat pairs for the benchmark, independent of the code
// under test.
//
// CompareWeChatFiles: two merged files (message or contact database) hold
// the same content: the same tables with the same CREATE texts, and in each
// table the same rows, column by column with their storage class and bytes,
// in rowid order (sqlite_sequence by name). Both merges give new rows their
// keys the same way (AUTOINCREMENT, source order), so nothing is left to
// match by natural key.
//
// CheckWeChatMerge: one merged pair against the destination and source it
// came from, by a second, plain implementation of the merge's rules (see
// wechat_reference_merge.h): every destination row kept as it was, in each
// conversation table exactly the new source messages after the old ones and
// in source order, new tables with the app's CREATE text, the Friend rows the
// destination lacked for the conversations after the old ones, and nothing else changed.
#pragma once

#include <string>

namespace corvane_bench {

struct WeChatCompareResult {
  bool same = false;
  std::string report;  // a line per file or table checked, then what differs
};

WeChatCompareResult CompareWeChatFiles(const std::string& a, const std::string& b);

struct WeChatPairPaths {
  std::string messages;
  std::string contacts;
};

WeChatCompareResult CheckWeChatMerge(const WeChatPairPaths& merged, const WeChatPairPaths& destination,
                                     const WeChatPairPaths& source);

}  // namespace corvane_bench
