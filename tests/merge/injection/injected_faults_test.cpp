// Every SQLite allocation and every file operation of a merge failing in
// turn. Each merger's whole merge and one finer merge run on the real-schema
// pair in both journal modes of the destination, with the n-th call of one
// kind failing (or, for allocations and writes, that call and every later
// one: memory or a disk that stays exhausted), for n = 1, 1 + stride, ...
// until a run no longer reaches the n-th call. Each run is held to:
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
// The ctest run samples each sweep (about kSamples points spread over the
// calls a fault-free merge makes). For a full sweep, every n:
//   CORVANE_INJECTION_STRIDE=1 ./test_merge_injection
// (any other stride likewise; the allocations' sweeps alone take hours
// under ASan), or about that many points per sweep:
//   CORVANE_INJECTION_SAMPLES=100 ctest -j8 -R EveryMergerAndFault  (minutes)
// CORVANE_INJECTION_STATEMENTS=1 adds a sweep over the statements a merge
// runs: for each, the first allocation and the first read after it begins
// fail (where a failure passed over would show).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "merge/injection/fault_layer.h"
#include "support/conformance_stores.h"

using namespace conformance;
using fault_layer::Call;

namespace fs = std::filesystem;

namespace {

// The layer goes under SQLite before anything initializes it. The tests get
// a $TMPDIR of their own, so that a private copy left behind there shows
// (made when they start: listing the tests makes none).
const bool kInstalled = fault_layer::Install();
std::string kTmp;

class PrivateTmp : public testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-injection-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    kTmp = tmpl;
    setenv("TMPDIR", tmpl, 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kTmp, ec);
  }
};
testing::Environment* const kPrivateTmp = testing::AddGlobalTestEnvironment(new PrivateTmp);

constexpr long kSamples = 3;
constexpr unsigned kHangSeconds = 120;
// A sweep stops after this many runs that broke a promise: one is enough
// to show a fault, the rest would only repeat it.
constexpr int kFailingRunsShown = 3;

long Stride(long calls) {
  if (const char* env = std::getenv("CORVANE_INJECTION_STRIDE")) {
    const long stride = std::atol(env);
    if (stride > 0) return stride;
  }
  long samples = kSamples;
  if (const char* env = std::getenv("CORVANE_INJECTION_SAMPLES")) samples = std::max(1L, std::atol(env));
  return std::max(1L, calls / samples);
}

struct Fault {
  Call call;
  bool fromNOn;
  int code;  // what SQLite's own layer answers for such a failure
  const char* name;
};

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> all = {
      {Call::kMalloc, false, SQLITE_NOMEM, "OneAllocation"},
      {Call::kMalloc, true, SQLITE_NOMEM, "AllocationsFromNOn"},
      {Call::kRead, false, SQLITE_IOERR_READ, "Read"},
      {Call::kWrite, false, SQLITE_IOERR_WRITE, "Write"},
      {Call::kWrite, true, SQLITE_FULL, "DiskFullFromNOn"},
      {Call::kSync, false, SQLITE_IOERR_FSYNC, "Sync"},
      {Call::kTruncate, false, SQLITE_IOERR_TRUNCATE, "Truncate"},
      {Call::kLock, false, SQLITE_BUSY, "Lock"},
      {Call::kOpen, false, SQLITE_CANTOPEN, "Open"},
      {Call::kDelete, false, SQLITE_IOERR_DELETE, "Delete"},
      {Call::kFileSize, false, SQLITE_IOERR_FSTAT, "FileSize"},
      {Call::kShmMap, false, SQLITE_IOERR_SHMMAP, "ShmMap"},
  };
  return all;
}

// Each merger's whole merge and one finer merge (the session list has none).
std::vector<OpCase> SweptOperations() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations()) {
    const bool finer = (c.type == MERGE_TYPE_WHATSAPP && c.op == Op::kMessage) ||
                       (c.type == MERGE_TYPE_MESSAGES && c.op == Op::kChat) ||
                       (c.type == MERGE_TYPE_WECHAT && c.op == Op::kMessage);
    if (c.op == Op::kWhole || finer) out.push_back(c);
  }
  return out;
}

using Param = std::tuple<OpCase, Journal, Fault>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param)) + "_" +
         std::get<2>(info.param).name;
}

std::set<std::string> TmpListing() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(kTmp, ec); !ec && it != fs::end(it); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// The bytes of the source's database files.
std::vector<std::string> SourceBytes(const Stores& s) {
  std::vector<std::string> out;
  for (const std::string& f : s.FilesOf(s.source())) out.push_back(corvane_test::ReadFile(f));
  return out;
}

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

int FailedParts() {
  const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < r->total_part_count(); ++i) failed += r->GetTestPartResult(i).failed();
  return failed;
}

struct Reach {
  long seen = 0;    // calls of the kind the merge made
  long failed = 0;  // of them failed
};

// One merge of c with the fault arm sets up, held to every promise above.
Reach MergeUnderFault(const OpCase& c, Journal journal, const std::function<void()>& arm) {
  const Outcome& expected = ExpectedOutcome(c.type, c.op, journal);
  Stores s(c.type, journal);
  const std::vector<std::string> before = s.RenderFiles(c.op);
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
    alarm(kHangSeconds);
    arm();
    rc = s.Run(*merger, c.op);
    fault_layer::Disarm();
    alarm(0);
    reach = {fault_layer::Seen(), fault_layer::Failed()};
    why = merger->LastMergeError();
  }
  SCOPED_TRACE("result " + std::to_string(rc) + ": " + why);
  EXPECT_EQ(filesBefore, fault_layer::OpenFiles()) << "a file the merge opened is still open";
  EXPECT_EQ(memoryBefore, sqlite3_memory_used())
      << "SQLite memory the merge took is still held (a statement or a connection left open)";

  const std::vector<std::string> now = s.RenderFiles(c.op);
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_TRUE(sourceBefore == SourceBytes(s)) << "the source changed";
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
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

// What a sweep needs: the operation, the journal mode, and the fault.
struct Sweep {
  OpCase op;
  Journal journal;
  Fault fault;
  const Outcome& expected() const { return ExpectedOutcome(op.type, op.op, journal); }

  // A fault-free run counts the calls of the fault's kind.
  long CountCalls() const {
    Stores s(op.type, journal);
    fault_layer::Arm(fault.call, LONG_MAX, false, SQLITE_OK);
    EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op.type), op.op));
    fault_layer::Disarm();
    return fault_layer::Seen();
  }

  // The merge with the n-th call failing, then every stride-th after it
  // until a run no longer reaches it.
  void Run() const {
    const long calls = CountCalls();
    if (calls == 0) return;  // e.g. no shared memory in rollback mode
    const long stride = Stride(calls);
    int failingRuns = 0, hits = 0;
    for (long n = 1;; n += stride) {
      SCOPED_TRACE(std::string(fault.name) + " failing at call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      const int partsBefore = FailedParts();
      const Fault f = fault;
      const Reach reach =
          MergeUnderFault(op, journal, [&] { fault_layer::Arm(f.call, n, f.fromNOn, f.code); });
      if (FailedParts() > partsBefore && ++failingRuns >= kFailingRunsShown) break;
      if (reach.failed == 0) break;
      ++hits;
    }
    EXPECT_GT(hits, 0) << fault.name << ": no run met the fault";
  }
};

// The faults in four groups, a test each (a test per fault would build the
// stores and the fault-free outcome a dozen times over).
struct FaultGroup {
  const char* name;
  std::vector<Call> calls;
};
void PrintTo(const FaultGroup& g, std::ostream* os) { *os << g.name; }

const std::vector<FaultGroup>& FaultGroups() {
  static const std::vector<FaultGroup> all = {
      {"Allocations", {Call::kMalloc}},
      {"ReadsAndWrites", {Call::kRead, Call::kWrite}},
      {"SyncsTruncatesAndDeletes", {Call::kSync, Call::kTruncate, Call::kDelete}},
      {"LocksOpensAndSizes", {Call::kLock, Call::kOpen, Call::kFileSize, Call::kShmMap}},
  };
  return all;
}

using GroupParam = std::tuple<OpCase, Journal, FaultGroup>;

class Injected : public testing::TestWithParam<GroupParam> {};

TEST_P(Injected, EachFailingCallLeavesTheDestinationOldOrMerged) {
  ASSERT_TRUE(kInstalled && kPrivateTmp);
  const auto& [op, journal, group] = GetParam();
  ASSERT_EQ(MERGE_OK, ExpectedOutcome(op.type, op.op, journal).firstResult);
  for (const Fault& f : Faults()) {
    if (std::find(group.calls.begin(), group.calls.end(), f.call) == group.calls.end()) continue;
    Sweep{op, journal, f}.Run();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMergerAndFault, Injected,
                         testing::Combine(testing::ValuesIn(SweptOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal),
                                          testing::ValuesIn(FaultGroups())),
                         [](const testing::TestParamInfo<GroupParam>& info) {
                           return CaseName(std::get<0>(info.param)) + "_" +
                                  JournalName(std::get<1>(info.param)) + "_" + std::get<2>(info.param).name;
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
                         testing::Combine(testing::ValuesIn(SweptOperations()),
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
