// The command line's read-only look at a destination (the counts of what a
// merge added, through its read-only opens) with every SQLite allocation and
// file operation failing in turn (sweep.h), on each app's real-schema
// destination in both journal modes. Each count is the fault-free one or no
// count at all with its reason (a count that failed is never shown as a
// number); the destination's files keep their bytes and its folder is left
// as it was found; every file and byte of SQLite's memory is given back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "added_items.h"
#include "host.h"
#include "merge/injection/fault_layer.h"
#include "merge/injection/sweep.h"
#include "support/conformance_stores.h"

using namespace conformance;
using namespace injection;
using corvane_host::Tally;

namespace {

const bool kInstalled = fault_layer::Installed();

const corvane_host::Kind& KindOf(int type) {
  for (const corvane_host::Kind& k : corvane_host::Kinds())
    if (k.type == type) return k;
  ADD_FAILURE() << "no kind " << type;
  return corvane_host::Kinds().front();
}

std::vector<std::string> Bytes(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& f : files) out.push_back(corvane_test::ReadFile(f));
  return out;
}

// Counts a fresh destination with the fault arm sets up, against the
// fault-free count expected.
Reach CountUnderFault(int type, Journal journal, const std::optional<Tally>& expected,
                      const std::function<void()>& arm, std::vector<long>* counts = nullptr) {
  Stores s(type, journal);
  const auto listing = s.Listing();
  const auto tmpBefore = TmpListing();
  const std::vector<std::string> bytes = Bytes(s.destFiles());
  const sqlite3_int64 memoryBefore = sqlite3_memory_used();
  const long filesBefore = fault_layer::OpenFiles();
  std::optional<Tally> tally;
  std::string error;
  const Reach reach = Armed(arm, [&] { tally = corvane_host::CountDestination(KindOf(type), s.dest(), error); });
  if (counts) {
    counts->clear();
    for (int k = 0; k < fault_layer::kCallKinds; ++k) counts->push_back(fault_layer::Count(static_cast<Call>(k)));
  }
  SCOPED_TRACE("error: " + error);
  EXPECT_EQ(filesBefore, fault_layer::OpenFiles()) << "a file the count opened is still open";
  EXPECT_EQ(memoryBefore, sqlite3_memory_used()) << "SQLite memory the count took is still held";
  if (expected && tally) {
    EXPECT_EQ(*expected, *tally) << "a count that is not the destination's";
  }
  if (!tally) {
    EXPECT_NE("", error) << "no count, and no reason";
  }
  EXPECT_TRUE(bytes == Bytes(s.destFiles())) << "looking at the destination changed it";
  EXPECT_EQ(listing, s.Listing()) << "looking at the destination left something beside it";
  EXPECT_EQ(tmpBefore, TmpListing()) << "something left in $TMPDIR";
  return reach;
}

using CountParam = std::tuple<int, Journal>;

class CountInjected : public testing::TestWithParam<CountParam> {};

TEST_P(CountInjected, EachFailingCallGivesTheCountOrNone) {
  ASSERT_TRUE(kInstalled);
  const auto& [type, journal] = GetParam();
  std::vector<long> calls;
  std::optional<Tally> expected;
  {
    Stores s(type, journal);
    std::string error;
    expected = corvane_host::CountDestination(KindOf(type), s.dest(), error);
    ASSERT_TRUE(expected.has_value()) << error;
  }
  CountUnderFault(type, journal, expected, [] { fault_layer::ResetCounts(); }, &calls);
  const std::string key = std::to_string(type) + JournalName(journal);
  for (const Fault& f : SampledFaults(Faults(), key)) {
    SweepFault(f, calls[static_cast<int>(f.call)], key,
               [&](const std::function<void()>& arm) { return CountUnderFault(type, journal, expected, arm); });
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CountInjected,
                         testing::Combine(testing::Values(MERGE_TYPE_WHATSAPP, MERGE_TYPE_MESSAGES, MERGE_TYPE_WECHAT,
                                                          MERGE_TYPE_WECHAT_SESSION),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         [](const testing::TestParamInfo<CountParam>& info) {
                           std::string name = KindOf(std::get<0>(info.param)).name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name + "_" + JournalName(std::get<1>(info.param));
                         });

}  // namespace
