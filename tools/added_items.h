// What a merge added to its destination, counted by the host itself: the
// destination's items are counted with the host's own SQL before and after
// the merge (no merger is asked), so that a run ends with a line such as
//   whatsapp: added 20,000 messages, 12 chats, 3 group members, 0 media items
// The items of each kind are one table in added_items.cpp; they are counted for
// every kind, whether this build has its merger or not.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace corvane_host {

// One count per item of the kind, in its table's order.
using Tally = std::vector<long long>;

// Counts the items of a destination given as the merger takes it (WeChat:
// both paths joined). Every database is opened read-only; a missing table
// counts as holding nothing. Nothing, with the reason in error, when a
// database cannot be opened or read.
std::optional<Tally> CountDestination(const Kind& kind, const std::string& destination,
                                      std::string& error);

// "added 8 messages, 1 chat, 0 group members, 0 media items": the kind's
// leading items always, the others only when their count changed; items the
// destination holds fewer of follow as "; lost 2 chats".
std::string DescribeGain(const Kind& kind, const Tally& before, const Tally& after);

// A WeChat conversation table's name: "Chat_" followed by exactly 32
// lower-case hexadecimal digits (the contact's MD5). Only such names, read
// from a file, are ever put into a statement.
bool IsConversationTable(const std::string& name);

// 20000 as "20,000".
std::string GroupDigits(long long n);

// Counts the destination when made; Print counts it again and prints
// "<kind>: added ..." on out. When a count failed it says so, but after a
// failed merge only (merged false) it stays silent: the outcome said why.
class GainReport {
 public:
  GainReport(const Kind& kind, const std::string& destination);
  void Print(FILE* out, bool merged) const;

 private:
  const Kind& kind_;
  std::string destination_;
  std::optional<Tally> before_;
  std::string error_;
};

}  // namespace corvane_host
