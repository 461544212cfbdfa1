// What every merger promises against the world around it (MergeFactory
// types 1, 3, 4 and 5, in both journal modes): a process killed at any moment
// of any operation leaves the destination old or merged, sound, and merged
// completely by the next run; a destination another connection holds locked
// gets SQLite's busy code with nothing written; another program's commit
// during a whole merge is never lost; two whole merges into two files of one
// folder at once both succeed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/conformance_stores.h"

using namespace conformance;

namespace {

using Clock = std::chrono::steady_clock;
using Param = std::tuple<OpCase, Journal>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param));
}

class Around : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  Journal journal() const { return std::get<1>(GetParam()); }
  const Outcome& expected() const { return ExpectedOutcome(op().type, op().op, journal()); }
};

// The child's side of a killed run: the merge, with a byte written to
// reports at each progress report and a SIGKILL raised at the killAt-th.
[[noreturn]] void RunChild(const Stores& s, const OpCase& c, int reports, int killAt) {
  auto merger = NewMerger(c.type);
  Probe probe;
  probe.Attach(merger.get());
  probe.at = killAt;
  probe.action = [] { raise(SIGKILL); };
  struct Reporter {
    Probe* probe;
    int fd;
    static void Call(int percent, void* context) {
      auto* self = static_cast<Reporter*>(context);
      if (self->fd >= 0 && write(self->fd, "r", 1) != 1) _exit(101);
      Probe::Call(percent, self->probe);
    }
  } reporter{&probe, reports};
  merger->setCallBack(&Reporter::Call, &reporter);
  const int rc = s.Run(*merger, c.op);
  _exit(rc == MERGE_OK ? 0 : 100);
}

struct ChildRun {
  int status = 0;
  double seconds = 0;
  std::vector<double> reportTimes;  // since the fork
};

// Runs the merge in a child process, killed at its killAt-th report, or
// after killAfter seconds (negative: not), or not at all.
ChildRun RunKilled(const Stores& s, const OpCase& c, int killAt, double killAfter) {
  ChildRun out;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    RunChild(s, c, fds[1], killAt);
  }
  close(fds[1]);
  if (killAfter >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(killAfter));
    kill(pid, SIGKILL);
  } else {
    char byte;
    while (read(fds[0], &byte, 1) == 1) {
      out.reportTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  close(fds[0]);
  waitpid(pid, &out.status, 0);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// A merge killed at each report and at random moments (half of them in the
// stretch after the last report but one, where the commit lies): the
// destination is old or merged (a WeChat pair in WAL mode commits one file
// after the other: each file old or merged), sound, and the next merge
// succeeds with the merged content and nothing beside it but SQLite's own
// side files.
TEST_P(Around, AKillAtAnyMomentLeavesTheDestinationOldOrMerged) {
  const Outcome& merged = expected();
  ASSERT_EQ(MERGE_OK, merged.firstResult);
  ChildRun calibration;
  {
    Stores s(op().type, journal());
    calibration = RunKilled(s, op(), -1, -1);
    ASSERT_TRUE(WIFEXITED(calibration.status) && WEXITSTATUS(calibration.status) == 0);
  }
  const double whole = calibration.seconds;
  const size_t n = calibration.reportTimes.size();
  const double tail = n >= 2 ? calibration.reportTimes[n - 2] : 0;
  struct Point {
    int killAt;
    double after;
  };
  std::vector<Point> points;
  for (size_t i = 0; i < n; ++i) points.push_back({static_cast<int>(i), -1});
  std::mt19937 random(20270103);
  for (int i = 0; i < 12; ++i) {
    points.push_back({-1, std::uniform_real_distribution<double>(0, whole)(random)});
    points.push_back({-1, std::uniform_real_distribution<double>(tail, whole)(random)});
  }
  const bool eachFile = op().type == MERGE_TYPE_WECHAT && journal() == Journal::kWal;
  int killed = 0;
  for (const Point& p : points) {
    SCOPED_TRACE(p.killAt >= 0 ? "killed at report " + std::to_string(p.killAt)
                               : "killed after " + std::to_string(p.after) + " s of " +
                                     std::to_string(whole));
    Stores s(op().type, journal());
    const std::vector<std::string> before = s.RenderFiles(op().op);
    const auto listing = s.Listing();
    const ChildRun run = RunKilled(s, op(), p.killAt, p.killAt >= 0 ? -1 : p.after);
    const bool wasKilled = WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
    if (!wasKilled) {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    }
    killed += wasKilled;
    const std::vector<std::string> now = s.RenderFiles(op().op);
    std::string states;
    for (size_t f = 0; f < now.size(); ++f) {
      states += s.destFiles()[f] + (now[f] == before[f]                ? " old\n"
                                    : now[f] == merged.mergedFiles[f] ? " merged\n"
                                                                      : " neither old nor merged\n");
    }
    if (eachFile) {
      EXPECT_EQ(std::string::npos, states.find("neither")) << states;
    } else {
      EXPECT_TRUE(now == before || now == merged.mergedFiles) << states;
    }
    if (!wasKilled) {
      EXPECT_TRUE(SameRenderings(merged.mergedFiles, now));
    }
    EXPECT_EQ("ok", s.Integrity());
    const int next = s.Run(*NewMerger(op().type), op().op);
    EXPECT_TRUE(next == MERGE_OK || next == merged.againResult) << "the next merge: " << next;
    EXPECT_TRUE(SameRendering(merged.merged, s.Render(op().op))) << "after the next merge";
    EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  }
  EXPECT_GT(killed, 0);
}

// A destination file another connection holds locked (BEGIN IMMEDIATE) for
// longer than the busy timeout: SQLite's busy code, nothing written, nothing
// beside it.
TEST_P(Around, ADestinationHeldLockedGetsTheBusyCodeWithNothingWritten) {
  Stores probeStores(op().type, journal());
  for (size_t f = 0; f < probeStores.destFiles().size(); ++f) {
    SCOPED_TRACE("locked: " + probeStores.destFiles()[f]);
    Stores s(op().type, journal());
    const std::string before = s.Render(op().op);
    const auto listing = s.Listing();
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(s.destFiles()[f].c_str(), &holder));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr));
    auto merger = NewMerger(op().type);
    const auto start = Clock::now();
    const int rc = s.Run(*merger, op().op);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // SQLite's busy code, or the code of a destination that cannot be
    // staged with busy kept as its cause.
    const bool noStage = rc == MERGE_ERR_PARAM || rc == MERGE_ERR_NO_WORKING_COPY;
    EXPECT_TRUE(rc == SQLITE_BUSY || (noStage && merger->LastWorkingCopyResult() == SQLITE_BUSY))
        << "result " << rc << ", cause " << merger->LastWorkingCopyResult() << ": "
        << merger->LastWorkingCopyError() << " / " << merger->LastMergeError();
    EXPECT_GT(seconds, 4.0) << "gave up before the busy timeout";
    EXPECT_TRUE(SameRendering(before, s.Render(op().op)));
    EXPECT_EQ(listing, s.Listing());
  }
}

// Another program commits a row of its own to the destination at each
// report: its row is there after the merge, which either succeeded (with
// every merged row) or gave the busy code with nothing of its own written.
class Writer : public Around {};

TEST_P(Writer, AnotherWritersCommitDuringTheMergeIsKept) {
  const Outcome& merged = expected();
  for (size_t n = 0; n < op().progress.size(); ++n) {
    SCOPED_TRACE("written at report " + std::to_string(op().progress[n]));
    Stores s(op().type, journal());
    const auto listing = s.Listing();
    auto merger = NewMerger(op().type);
    int written = -1;
    Probe probe;
    probe.Attach(merger.get());
    probe.at = static_cast<int>(n);
    probe.action = [&] { written = ExecOther(s.writerFile(), s.WriterSql(), 200); };
    const int rc = s.Run(*merger, op().op);
    EXPECT_TRUE(rc == MERGE_OK || rc == SQLITE_BUSY) << rc;
    EXPECT_EQ("ok", s.Integrity());
    if (written == SQLITE_OK) {
      EXPECT_EQ(1, corvane_test::QueryInt(s.writerFile(), s.WriterRowCount())) << "the writer's row was lost";
    } else {
      EXPECT_EQ(SQLITE_BUSY, written);
      EXPECT_EQ(MERGE_OK, rc);
      EXPECT_TRUE(SameRendering(merged.merged, s.Render(op().op)));
    }
    EXPECT_EQ(listing, s.Listing());
  }
}

class TwoAtOnce : public Around {};

// Two merges at once, each on its own thread into its own file of one
// folder, from their own sources (sharedSource: from one source): both
// succeed, both merged, nothing left beside any file.
void MergeTwoAtOnce(const OpCase& c, Journal journal, bool sharedSource) {
  const Outcome& merged = ExpectedOutcome(c.type, c.op, journal);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Stores s(c.type, journal);
    const std::string second = s.CopyDestination("second-");
    const std::string otherSource = sharedSource ? s.source() : s.CopySource("-second");
    const auto listing = s.Listing();
    int first = -1, other = -1;
    std::thread a([&] { first = s.Run(*NewMerger(c.type), c.op); });
    std::thread b([&] { other = s.Run(*NewMerger(c.type), c.op, second, otherSource); });
    a.join();
    b.join();
    EXPECT_EQ(MERGE_OK, first);
    EXPECT_EQ(MERGE_OK, other);
    EXPECT_TRUE(SameRenderings(merged.mergedFiles, s.RenderFiles(c.op)));
    EXPECT_TRUE(SameRenderings(merged.mergedFiles, s.RenderPaths(s.FilesOf(second), c.op)));
    EXPECT_EQ(listing, s.Listing());
  }
}

TEST_P(TwoAtOnce, TwoMergesIntoOneFolderAtOnceBothSucceed) { MergeTwoAtOnce(op(), journal(), false); }

// A source is only read: two merges reading it at once leave nothing beside
// it either.
TEST_P(TwoAtOnce, TwoMergesFromOneSourceAtOnceLeaveNothingBesideIt) { MergeTwoAtOnce(op(), journal(), true); }

// Whole merges that report progress: a moment to write from.
std::vector<OpCase> SteppedWholeMerges() {
  std::vector<OpCase> out;
  for (const OpCase& c : WholeMerges())
    if (!c.progress.empty()) out.push_back(c);
  return out;
}

// The next merge after a kill must end merged: an operation that adds anew
// each time it runs cannot say so.
INSTANTIATE_TEST_SUITE_P(EveryRepeatableOperation, Around,
                         testing::Combine(testing::ValuesIn(RepeatableOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(EveryWholeMerge, TwoAtOnce,
                         testing::Combine(testing::ValuesIn(WholeMerges()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(EveryStoppableWholeMerge, Writer,
                         testing::Combine(testing::ValuesIn(SteppedWholeMerges()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

}  // namespace
