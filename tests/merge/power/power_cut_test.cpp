// The power cut at any moment of a merge. Each merger's whole merge runs on
// the real-schema pair through a VFS that models what the disk keeps
// (power_layer.h); the power goes at the n-th write, truncate, sync or
// delete on a destination file (n = 1, 1 + stride, ...), or right after the
// merge returned, and the disk then keeps all, none, a prefix or a random
// subset of what was not synced. Reopened without the layer, every
// destination must be:
//   - whole: integrity_check ok;
//   - exactly its old or its merged content, never a mix (a WeChat pair in
//     WAL mode commits its files one by one, so each of them is old or
//     merged; with synchronous FULL only in the order the merger commits
//     them, messages first);
//   - merged after the next merge, which succeeds.
// A merge that returned 0 may still come back old when the disk lost what
// SQLite's settings let it lose: the last commit of a WAL file with
// synchronous NORMAL, and the unlink of a rollback journal (only synchronous
// EXTRA syncs its folder). With WAL and synchronous FULL the commit is kept.
// Each run also holds the library to leaving the user's durability alone:
// no synchronous=OFF and no journal_mode OFF or MEMORY on a destination.
//
// The ctest run samples each sweep (about kSamples cut points); more:
//   CORVANE_POWER_SAMPLES=200 ./test_merge_power
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "merge/power/power_layer.h"
#include "support/conformance_stores.h"

using namespace conformance;
using power_layer::Keep;

namespace fs = std::filesystem;

namespace {

// The synchronous setting every connection starts with (-1: SQLite's own,
// FULL), as a host's build could set it; and the statements that set a
// durability pragma, with the file of their connection.
std::atomic<int> g_synchronous{-1};
std::mutex g_pragmaMutex;
std::vector<std::pair<std::string, std::string>> g_pragmas;

int Trace(unsigned type, void*, void* statement, void* x) {
  if (type != SQLITE_TRACE_STMT || x == nullptr) return 0;
  std::string sql = static_cast<const char*>(x);
  std::string lower;
  for (char c : sql) {
    if (!std::isspace(static_cast<unsigned char>(c))) lower += static_cast<char>(std::tolower(c));
  }
  if (lower.find("synchronous") == std::string::npos && lower.find("journal_mode") == std::string::npos) {
    return 0;
  }
  sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  std::lock_guard<std::mutex> lock(g_pragmaMutex);
  g_pragmas.emplace_back(file ? file : "", lower);
  return 0;
}

int OnConnection(sqlite3* db, const char**, const void*) {
  const int level = g_synchronous;
  if (level >= 0) {
    const std::string sql = "pragma synchronous = " + std::to_string(level);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, Trace, nullptr);
}

bool InstallAll() {
  power_layer::Install();
  return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection)) == SQLITE_OK;
}
const bool kInstalled = InstallAll();

constexpr long kSamples = 4;
constexpr int kFailingRunsShown = 3;

long Stride(long calls) {
  long samples = kSamples;
  if (const char* env = std::getenv("CORVANE_POWER_SAMPLES")) samples = std::max(1L, std::atol(env));
  return std::max(1L, calls / samples);
}

struct Setting {
  Journal journal;
  int synchronous;  // 1 NORMAL, 2 FULL
  const char* name;
};
void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

const Setting kSettings[] = {
    {Journal::kRollback, 2, "RollbackFull"},
    {Journal::kWal, 2, "WalFull"},
    {Journal::kWal, 1, "WalNormal"},
};

int FailedParts() {
  const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < r->total_part_count(); ++i) failed += r->GetTestPartResult(i).failed();
  return failed;
}

// The destination files' folder as SQLite names the files in it.
std::string ModelledFolder(const Stores& s) {
  const std::string folder = fs::canonical(s.destFolder()).string();
  for (const std::string& f : s.destFiles()) {
    EXPECT_EQ(folder, fs::canonical(fs::path(f).parent_path()).string()) << "destination files apart";
  }
  return folder;
}

// What the files hold: for each destination file whether it is old (0),
// merged (1) or neither (-1).
std::vector<int> Classify(const std::vector<std::string>& before, const std::vector<std::string>& merged,
                          const std::vector<std::string>& now) {
  std::vector<int> out;
  for (size_t i = 0; i < now.size(); ++i) {
    if (i < merged.size() && now[i] == merged[i]) {
      out.push_back(1);
    } else if (i < before.size() && now[i] == before[i]) {
      out.push_back(0);
    } else {
      out.push_back(-1);
    }
  }
  return out;
}

struct Measured {
  int runs = 0;
  int lostAfterSuccess = 0;  // a merge that returned 0 came back old
  std::set<std::string> states;
};

class PowerCut : public testing::TestWithParam<std::tuple<OpCase, Setting>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kInstalled);
    setting_ = std::get<1>(GetParam());
    op_ = std::get<0>(GetParam());
    g_synchronous = setting_.synchronous;
  }
  void TearDown() override { g_synchronous = -1; }

  // What runs before the power may go (nothing for a merge in place).
  virtual void Prepare(const Stores&) {}
  // What runs while it may go, ending with every file of it closed; returns
  // the result the host sees.
  virtual int Act(const Stores& s) { return s.Run(*NewMerger(op_.type), op_.op); }
  // Whether the destination files commit apart.
  virtual bool CommitApart() const { return setting_.journal == Journal::kWal; }

  // One act with the power cut at the n-th operation (LONG_MAX: after it
  // returned), then every way the disk may keep what was not synced.
  void CutAt(long n, Measured* measured) {
    const Outcome& expected = ExpectedOutcome(op_.type, op_.op, setting_.journal);
    Stores s(op_.type, setting_.journal);
    const std::vector<std::string> before = s.RenderFiles(op_.op);
    const std::string folder = ModelledFolder(s);
    Prepare(s);
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(g_pragmaMutex);
      g_pragmas.clear();
    }
    power_layer::Arm(folder, n);
    const int rc = Act(s);
    const bool cut = power_layer::Cut();
    power_layer::Disarm();
    ASSERT_EQ(0, power_layer::OpenFiles()) << "a file still open after the merger went";
    // (A cut after the commit, in the checkpoint of the connection's close,
    // leaves a success: the outcomes below hold it to its commit.)
    if (n == LONG_MAX) {
      ASSERT_EQ(MERGE_OK, rc);
    } else {
      EXPECT_TRUE(cut) << "the run ended before the cut point";
    }
    CheckPragmas(folder);

    struct Way {
      Keep keep;
      unsigned seed;
    };
    const Way ways[] = {{Keep::kAll, 0},    {Keep::kNone, 0},   {Keep::kPrefix, 1},
                        {Keep::kPrefix, 2}, {Keep::kSubset, 3}, {Keep::kSubset, 4}};
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string("the disk keeps ") + power_layer::KeepName(way.keep) + " (seed " +
                   std::to_string(way.seed) + "), merge result " + std::to_string(rc));
      power_layer::Materialize(way.keep, way.seed + static_cast<unsigned>(n));
      ++measured->runs;
      EXPECT_EQ("ok", s.Integrity());
      const std::vector<std::string> now = s.RenderFiles(op_.op);
      const std::vector<int> state = Classify(before, expected.mergedFiles, now);
      std::string name;
      for (int v : state) name += v == 1 ? "M" : v == 0 ? "O" : "?";
      measured->states.insert(name);
      const bool mixed = std::count(state.begin(), state.end(), -1) > 0;
      const bool allOld = std::count(state.begin(), state.end(), 0) == static_cast<long>(state.size());
      const bool allMerged = std::count(state.begin(), state.end(), 1) == static_cast<long>(state.size());
      EXPECT_FALSE(mixed) << "a destination file neither old nor merged: " << name;
      if (!mixed && !allOld && !allMerged) {
        // Files committed one by one, and with WAL and FULL (each commit
        // synced) only the messages before the contacts.
        EXPECT_TRUE(CommitApart()) << "files of one transaction apart: " << name;
        if (setting_.journal == Journal::kWal && setting_.synchronous == 2) {
          EXPECT_EQ("MO", name) << "the files kept out of commit order";
        }
      }
      if (rc == MERGE_OK && !allMerged) {
        ++measured->lostAfterSuccess;
        EXPECT_FALSE(setting_.journal == Journal::kWal && setting_.synchronous == 2)
            << "a commit synced in WAL mode was lost: " << name;
      }
      const int next = s.Run(*NewMerger(op_.type), op_.op);
      EXPECT_TRUE(next == MERGE_OK || (!allOld && next == expected.againResult)) << "the next merge: " << next;
      EXPECT_TRUE(SameRenderings(expected.mergedFiles, s.RenderFiles(op_.op))) << "after the next merge";
      EXPECT_EQ("ok", s.Integrity()) << "after the next merge";
    }
  }

  // The library leaves each destination's durability as the file has it.
  void CheckPragmas(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_pragmaMutex);
    for (const auto& [file, sql] : g_pragmas) {
      if (file.compare(0, folder.size(), folder) != 0) continue;
      for (const char* bad : {"synchronous=off", "synchronous=0", "journal_mode=off", "journal_mode=memory",
                              "synchronous='off'", "journal_mode='off'", "journal_mode='memory'"}) {
        EXPECT_EQ(std::string::npos, sql.find(bad)) << file << ": " << sql;
      }
    }
  }

  void Sweep();

  Setting setting_;
  OpCase op_;
};

// Every cut point of the act, and the cut after it.
void PowerCut::Sweep() {
  const Outcome& expected = ExpectedOutcome(op_.type, op_.op, setting_.journal);
  ASSERT_EQ(MERGE_OK, expected.firstResult);

  // A run without a cut counts the operations on the destination's files.
  long calls = 0, syncs = 0;
  {
    Stores s(op_.type, setting_.journal);
    Prepare(s);
    ASSERT_FALSE(HasFatalFailure());
    power_layer::Arm(ModelledFolder(s), LONG_MAX);
    EXPECT_EQ(MERGE_OK, Act(s));
    calls = power_layer::Seen();
    syncs = power_layer::Syncs();
    power_layer::Disarm();
  }
  ASSERT_GT(calls, 0);
  EXPECT_GT(syncs, 0) << "a destination never synced";

  Measured measured;
  int failingRuns = 0;
  std::vector<long> points;
  for (long n = 1; n <= calls; n += Stride(calls)) points.push_back(n);
  points.push_back(calls);
  points.push_back(LONG_MAX);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  for (long n : points) {
    SCOPED_TRACE(n == LONG_MAX ? std::string("power cut after the end")
                               : "power cut at operation " + std::to_string(n) + " of " + std::to_string(calls));
    const int partsBefore = FailedParts();
    CutAt(n, &measured);
    if (FailedParts() > partsBefore && ++failingRuns >= kFailingRunsShown) break;
  }
  std::string states;
  for (const std::string& st : measured.states) states += " " + st;
  std::printf("%s: %ld operations, %ld syncs, %d outcomes checked, states seen:%s (O old, M merged), "
              "%d success(es) lost\n",
              setting_.name, calls, syncs, measured.runs, states.c_str(), measured.lostAfterSuccess);
}

TEST_P(PowerCut, LeavesTheDestinationOldOrMergedAndTheNextMergeCompletes) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(EveryMerger, PowerCut,
                         testing::Combine(testing::ValuesIn(WholeMerges()), testing::ValuesIn(kSettings)),
                         [](const testing::TestParamInfo<std::tuple<OpCase, Setting>>& info) {
                           return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A host's working copy, merged and put back over the destination
// (CoverDestDB) while the power may go. The WeChat pair's two files are put
// back one after the other, each in a transaction of its own.
class CopyPutBack : public PowerCut {
 protected:
  void Prepare(const Stores& s) override {
    merger_ = NewMerger(op_.type);
    merger_->CreateDestDBtempPath(s.dest());
    ASSERT_EQ(0, merger_->LastWorkingCopyResult()) << merger_->LastWorkingCopyError();
    std::string copies;
    for (const std::string& f : s.destFiles()) {
      copies += (copies.empty() ? "" : "^#^#") + s.destFolder() + "/temp/" + fs::path(f).filename().string();
    }
    ASSERT_EQ(MERGE_OK, s.Run(*NewMerger(op_.type), op_.op, copies, s.source()));
  }
  int Act(const Stores& s) override {
    merger_->CoverDestDB(s.dest());
    const int rc = merger_->LastCoverResult();
    merger_.reset();  // removes the copy
    return rc;
  }
  bool CommitApart() const override { return op_.type == MERGE_TYPE_WECHAT || PowerCut::CommitApart(); }

  std::unique_ptr<CMergeBase> merger_;
};

TEST_P(CopyPutBack, LeavesTheDestinationOldOrMergedAndTheNextMergeCompletes) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(EveryMerger, CopyPutBack,
                         testing::Combine(testing::ValuesIn(WholeMerges()), testing::ValuesIn(kSettings)),
                         [](const testing::TestParamInfo<std::tuple<OpCase, Setting>>& info) {
                           return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
