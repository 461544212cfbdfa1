// Every SQLite allocation and every file operation of a merge failing in
// turn. Every operation of every merger (the whole merge and each finer
// one) runs on the real-schema pair in both journal modes of the
// destination, with the n-th call of one kind failing (or that call and
// every later one), for the n of the sweep (sweep.h). Each run is held to:
//   - no crash, sanitizer report or hang (a run that takes minutes ends the
//     program); every file and every byte of SQLite's memory the merge
//     took is given back once the merger is gone (a statement or a
//     connection left open keeps both);
//   - result 0 only with the destination holding exactly the fault-free
//     merge's rows; any other result leaves it, reopened without faults
//     (a hot journal rolled back), as it was, with LastMergeError() saying
//     why; a WeChat pair in WAL mode may instead stop between its two
//     commits (messages merged, contacts old), which the next merge
//     completes;
//   - the source's files keep their bytes, and nothing is left beside
//     either side, nor in $TMPDIR, but SQLite's own side files;
//   - the next merge without a fault succeeds with the fault-free rows.
//
// CORVANE_INJECTION_STATEMENTS=1 adds a sweep over the statements a merge
// runs: for each, the first allocation and the first read after it begins
// fail (where a failure passed over would show).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <set>

#include "merge/injection/fault_layer.h"
#include "merge/injection/sweep.h"
#include "support/conformance_stores.h"

using namespace conformance;
using namespace injection;

namespace fs = std::filesystem;

namespace {

const bool kInstalled = fault_layer::Installed();
testing::Environment* const kPrivateTmp = testing::AddGlobalTestEnvironment(new PrivateTmp);

using Param = std::tuple<OpCase, Journal, Fault>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param)) + "_" +
         std::get<2>(info.param).name;
}

// The bytes of the source's database files.
std::vector<std::string> SourceBytes(const Stores& s) {
  std::vector<std::string> out;
  for (const std::string& f : s.FilesOf(s.source())) out.push_back(corvane_test::ReadFile(f));
  return out;
}

// What a run left beside the stores beyond SQLite's own side files. A
// commit of several files that failed and could not even be rolled back
// (the disk failing on) leaves a hot -journal naming its super-journal
// ("<file>-mj<hex>"): SQLite needs both to roll back on the next open, so
// the super-journal stays while such a journal is there.
std::vector<std::string> LeftBeyond(const Stores& s, const std::set<std::string>& listing) {
  bool hotJournal = false;
  for (const std::string& f : s.destFiles()) hotJournal = hotJournal || fs::exists(f + "-journal");
  std::vector<std::string> out;
  for (const std::string& e : s.LeftBeyond(listing)) {
    const size_t mj = e.rfind("-mj");
    if (hotJournal && mj != std::string::npos && listing.count(e.substr(0, mj))) continue;
    out.push_back(e);
  }
  return out;
}

// One merge of c with the fault arm sets up, held to every promise above.
Reach MergeUnderFault(const OpCase& c, Journal journal, const std::function<void()>& arm) {
  const Outcome& expected = ExpectedOutcome(c.type, c.op, journal);
  Stores s(c.type, journal);
  // Every case starts from the same copies: rendered once.
  static std::map<std::tuple<int, Op, Journal>, std::vector<std::string>> rendered;
  auto known = rendered.find({c.type, c.op, journal});
  if (known == rendered.end()) known = rendered.emplace(std::make_tuple(c.type, c.op, journal), s.RenderFiles(c.op)).first;
  const std::vector<std::string>& before = known->second;
  const auto listing = s.Listing();
  const auto tmpBefore = TmpListing();
  const std::vector<std::string> sourceBefore = SourceBytes(s);
  const sqlite3_int64 memoryBefore = sqlite3_memory_used();
  const long filesBefore = fault_layer::OpenFiles();
  int rc = -99999;
  std::string why;
  Reach reach;
  {
    auto merger = NewMerger(c.type);
    reach = Armed(arm, [&] { rc = s.Run(*merger, c.op); });
    why = merger->LastMergeError();
  }
  SCOPED_TRACE("result " + std::to_string(rc) + ": " + why);
  EXPECT_EQ(filesBefore, fault_layer::OpenFiles()) << "a file the merge opened is still open";
  EXPECT_EQ(memoryBefore, sqlite3_memory_used())
      << "SQLite memory the merge took is still held (a statement or a connection left open)";

  const std::vector<std::string> now = s.RenderFiles(c.op);
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_TRUE(sourceBefore == SourceBytes(s)) << "the source changed";
  EXPECT_EQ(std::vector<std::string>(), LeftBeyond(s, listing));
  EXPECT_EQ(tmpBefore, TmpListing()) << "something left in $TMPDIR";
  if (rc == MERGE_OK) {
    EXPECT_TRUE(SameRenderings(expected.mergedFiles, now)) << "a success without the merged rows";
    return reach;
  }
  EXPECT_NE("", why) << "a failure without its reason";
  const bool betweenCommits = c.type == MERGE_TYPE_WECHAT && journal == Journal::kWal &&
                              now.size() == 2 && now[0] == expected.mergedFiles[0] && now[1] == before[1];
  if (!betweenCommits) {
    EXPECT_TRUE(SameRenderings(before, now)) << "the destination changed after a failure";
  }
  const int next = s.Run(*NewMerger(c.type), c.op);
  EXPECT_TRUE(next == MERGE_OK || (betweenCommits && next == expected.againResult))
      << "the next merge: " << next;
  EXPECT_TRUE(SameRenderings(expected.mergedFiles, s.RenderFiles(c.op))) << "after the next merge";
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  return reach;
}

// The calls of every kind a fault-free run of c makes.
std::vector<long> CountCalls(const OpCase& c, Journal journal) {
  Stores s(c.type, journal);
  fault_layer::ResetCounts();
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(c.type), c.op));
  std::vector<long> out;
  for (int k = 0; k < fault_layer::kCallKinds; ++k) out.push_back(fault_layer::Count(static_cast<Call>(k)));
  return out;
}

using MergeParam = std::tuple<OpCase, Journal>;

class Injected : public testing::TestWithParam<MergeParam> {};

TEST_P(Injected, EachFailingCallLeavesTheDestinationOldOrMerged) {
  ASSERT_TRUE(kInstalled && kPrivateTmp);
  const auto& [op, journal] = GetParam();
  ASSERT_EQ(MERGE_OK, ExpectedOutcome(op.type, op.op, journal).firstResult);
  const std::vector<long> calls = CountCalls(op, journal);
  const std::string key = CaseName(op) + JournalName(journal);
  if (std::getenv("CORVANE_INJECTION_COUNTS")) {
    for (int k = 1; k < fault_layer::kCallKinds; ++k)
      std::printf("calls %s %s %ld\n", key.c_str(), fault_layer::CallName(static_cast<Call>(k)), calls[k]);
    return;
  }
  for (const Fault& f : SampledFaults(Faults(), key)) {
    SweepFault(f, calls[static_cast<int>(f.call)], key,
               [&](const std::function<void()>& arm) { return MergeUnderFault(op, journal, arm); });
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMergerAndFault, Injected,
                         testing::Combine(testing::ValuesIn(AllOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         [](const testing::TestParamInfo<MergeParam>& info) {
                           return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param));
                         });

// Each statement the fault-free merge begins, with the first allocation or
// read after it begins failing.
class EachStatement : public testing::TestWithParam<Param> {};

TEST_P(EachStatement, FailingLeavesTheDestinationOldOrMerged) {
  if (!std::getenv("CORVANE_INJECTION_STATEMENTS")) GTEST_SKIP() << "CORVANE_INJECTION_STATEMENTS unset";
  const auto& [op, journal, f] = GetParam();
  ASSERT_EQ(MERGE_OK, ExpectedOutcome(op.type, op.op, journal).firstResult);
  MergeUnderFault(op, journal, [&] { fault_layer::Record(); });
  const std::set<std::string> statements = fault_layer::Recorded();
  int failingRuns = 0;
  for (const std::string& sql : statements) {
    SCOPED_TRACE(std::string(f.name) + " failing in: " + sql.substr(0, 200));
    const int partsBefore = FailedParts();
    MergeUnderFault(op, journal, [&] { fault_layer::ArmOnStatement(sql, f.call, 1, false, f.code); });
    if (FailedParts() > partsBefore && ++failingRuns >= kFailingRunsShown) break;
  }
}

std::vector<Fault> FirstAllocationAndRead() {
  std::vector<Fault> out;
  for (const Fault& f : Faults())
    if (!f.fromNOn && (f.call == Call::kMalloc || f.call == Call::kRead)) out.push_back(f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, EachStatement,
                         testing::Combine(testing::ValuesIn(AllOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal),
                                          testing::ValuesIn(FirstAllocationAndRead())),
                         ParamName);

OpCase Operation(int type, Op op) {
  for (const OpCase& c : AllOperations())
    if (c.type == type && c.op == op) return c;
  ADD_FAILURE() << "no operation " << type << "/" << OpName(op);
  return {};
}

// Faults met where a merge reads something it only uses to go faster: the
// failure still ends the merge (SQLite rolled its transaction back with it).
struct AtStatement {
  const char* name;
  int type;
  Op op;
  Journal journal;
  const char* statement;  // the fault waits for a statement starting so
  Call call;
  int code;
};

void PrintTo(const AtStatement& p, std::ostream* os) { *os << p.name; }

class OnStatement : public testing::TestWithParam<AtStatement> {};

TEST_P(OnStatement, AFailureThereEndsTheMergeWithNothingWritten) {
  const AtStatement& p = GetParam();
  const OpCase c = Operation(p.type, p.op);
  ASSERT_EQ(MERGE_OK, ExpectedOutcome(c.type, c.op, p.journal).firstResult);
  const Reach reach = MergeUnderFault(
      c, p.journal, [&] { fault_layer::ArmOnStatement(p.statement, p.call, 1, false, p.code); });
  EXPECT_EQ(1, reach.failed) << "the fault was not met";
}

const AtStatement kAtStatements[] = {
    // Sizing a table's key index from its row count.
    {"CountingTheDestinationsRows", MERGE_TYPE_WHATSAPP, Op::kWhole, Journal::kRollback,
     "select count(*) from \"ZWAMESSAGE\"", Call::kRead, SQLITE_IOERR_READ},
    // Asking whether a table has an index to count over.
    {"LookingForAnIndex", MERGE_TYPE_WHATSAPP, Op::kWhole, Journal::kRollback,
     "select 1 from pragma_index_list", Call::kMalloc, SQLITE_NOMEM},
};

INSTANTIATE_TEST_SUITE_P(Faults, OnStatement, testing::ValuesIn(kAtStatements),
                         [](const testing::TestParamInfo<AtStatement>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
