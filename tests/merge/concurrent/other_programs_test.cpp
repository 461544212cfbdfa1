// Other programs at work on a merge's files while it runs, each a real
// process of its own (the app, a backup tool, a second host), for every
// merger in both journal modes: readers holding the destination across the
// commit, checkpoints of either side, the source written meanwhile, two
// merges into one destination at once or each into the other's source,
// and, for the WeChat pair, a program at one of its two files, a write
// between its two commits and a kill there. Asked of each: no committed row
// of the other program is lost, a busy code is never reported as 0, a
// destination is unchanged after a result other than 0, nothing waits past
// the busy timeout, nothing is left beside a destination.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "support/conformance_stores.h"
#include "support/other_process.h"
#include "wechat_gen.h"

using namespace conformance;
using corvane_test::Forked;
using corvane_test::Now;
using corvane_test::OtherProgram;

namespace {

// Longest a merge may take here: the busy timeout and then some.
constexpr double kPastBusyTimeout = 9.0;
constexpr double kBusyTimeout = 5.0;

using Param = std::tuple<OpCase, Journal>;

// CORVANE_CONCURRENT_ALL set: every moment of every run, every operation,
// more rounds; else a sample that keeps the suite quick.
bool Thorough() { return std::getenv("CORVANE_CONCURRENT_ALL") != nullptr; }
int Rounds() { return Thorough() ? 3 : 1; }

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param));
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The library's connections in this process, while a Hooks lives: told
// when each opens, starts a statement (its SQL) and commits.
struct Hooks {
  std::function<void(sqlite3*, const std::string& file)> onOpen;
  std::function<void(const std::string& file, const char* sql)> onStatement;
  std::function<void(const std::string& file)> onCommit;

  Hooks();
  ~Hooks();
};

std::vector<Hooks*> g_hooks;

std::string FileOf(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name ? RealPath(name) : std::string();
}

int TraceStatement(unsigned, void* context, void*, void* sql) {
  auto* db = static_cast<sqlite3*>(context);
  for (Hooks* h : std::vector<Hooks*>(g_hooks))
    if (h->onStatement) h->onStatement(FileOf(db), static_cast<const char*>(sql));
  return 0;
}

int CommitHook(void* context) {
  auto* db = static_cast<sqlite3*>(context);
  for (Hooks* h : std::vector<Hooks*>(g_hooks))
    if (h->onCommit) h->onCommit(FileOf(db));
  return 0;
}

int OnConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, TraceStatement, db);
  sqlite3_commit_hook(db, CommitHook, db);
  for (Hooks* h : std::vector<Hooks*>(g_hooks))
    if (h->onOpen) h->onOpen(db, FileOf(db));
  return SQLITE_OK;
}

Hooks::Hooks() {
  if (g_hooks.empty()) sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection));
  g_hooks.push_back(this);
}

Hooks::~Hooks() {
  g_hooks.erase(std::find(g_hooks.begin(), g_hooks.end(), this));
  if (g_hooks.empty()) sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection));
}

std::vector<std::string> SourceFiles(const Stores& s) { return s.FilesOf(s.source()); }

// A row another program adds to a file of a pair (index 0: the messages of
// a WeChat pair or the only file, 1: the contacts), and the query counting it.
struct OtherRow {
  std::string sql, count;
};

OtherRow OtherRowFor(const Stores& s, size_t file) {
  if (s.type() == MERGE_TYPE_WECHAT && file == 0) {
    const std::string table = "\"Chat_" + corvane_storegen::Md5Hex(ChosenTexts(s.type())[0]) + "\"";
    return {"insert into " + table +
                " (MesSvrID, CreateTime, Message, Status, Type, Des) values (987654321, 1900000000, "
                "'written by another program', 2, 1, 0)",
            "select count(*) from " + table + " where Message = 'written by another program'"};
  }
  return {s.WriterSql(), s.WriterRowCount()};
}

// The merge with the row already in file of the source: what a merge that
// read the source after the other program's commit gives.
const std::string& MergedWithSourceRow(const OpCase& c, Journal journal, size_t file) {
  static std::map<std::tuple<int, Op, Journal, size_t>, std::string> cache;
  auto key = std::make_tuple(c.type, c.op, journal, file);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Stores s(c.type, journal);
  EXPECT_TRUE(corvane_test::ExecSql(SourceFiles(s)[file], OtherRowFor(s, file).sql));
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(c.type), c.op));
  return cache.emplace(key, s.Render(c.op)).first->second;
}

// What is in the destination's folder now that was not in listing (the
// app's own side files beside a source do not count).
std::vector<std::string> NewBesideDestination(const Stores& s, const std::set<std::string>& listing) {
  const std::string folder = std::filesystem::relative(s.destFolder(), s.dir().path()).string() + "/";
  std::vector<std::string> out;
  for (const std::string& e : s.Listing())
    if (!listing.count(e) && e.compare(0, folder.size(), folder) == 0) out.push_back(e);
  return out;
}

class Concurrent : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  Journal journal() const { return std::get<1>(GetParam()); }
  const Outcome& merged() const { return ExpectedOutcome(op().type, op().op, journal()); }
  // Run by default: the whole merges; the finer ones when thorough.
  bool InSample() const { return op().op == Op::kWhole || Thorough(); }

  // Runs the operation here, timed.
  int RunTimed(const Stores& s, CMergeBase& merger, double* seconds) const {
    const double start = Now();
    const int rc = s.Run(merger, op().op);
    *seconds = Now() - start;
    return rc;
  }
};

// ---------------------------------------------------------------------------
// Readers of the destination

// A reader holding a read transaction on a destination file across the
// merge's commit. WAL: the commit succeeds, the reader still sees the old
// content until it ends, and a checkpoint afterwards takes everything into
// the file and empties the -wal. Rollback journal: the commit waits the busy
// timeout for the reader's SHARED lock and fails with 5, the destination as
// it was; once the reader ends, the next merge succeeds.
TEST_P(Concurrent, AReaderHoldingTheDestinationAcrossTheCommit) {
  // Rollback journal: each run waits the busy timeout; by default only the
  // WeChat pair's, read at its contacts (the pair commits both together).
  const bool waits = journal() == Journal::kRollback;
  if (waits && !Thorough() && !(op().type == MERGE_TYPE_WECHAT && op().op == Op::kWhole))
    GTEST_SKIP() << "waits the busy timeout: set CORVANE_CONCURRENT_ALL to run it";
  if (!InSample()) GTEST_SKIP() << "set CORVANE_CONCURRENT_ALL to run it";
  Stores probe(op().type, journal());
  for (size_t f = 0; f < probe.destFiles().size(); ++f) {
    if (waits && !Thorough() && f + 1 < probe.destFiles().size()) continue;
    SCOPED_TRACE("read: " + probe.destFiles()[f]);
    OtherProgram reader;
    Stores s(op().type, journal());
    const std::string before = s.Render(op().op);
    const auto listing = s.Listing();
    const std::string file = s.destFiles()[f];
    const std::string count = "select count(*) from sqlite_master";
    ASSERT_EQ(SQLITE_OK, reader.Open(0, file, 50));
    ASSERT_EQ(SQLITE_OK, reader.Exec(0, "begin"));
    const long long seen = reader.Int(0, count);
    ASSERT_GT(seen, 0);
    auto merger = NewMerger(op().type);
    double seconds = 0;
    const int rc = RunTimed(s, *merger, &seconds);
    EXPECT_LT(seconds, kPastBusyTimeout) << "waited past the busy timeout";
    if (journal() == Journal::kWal) {
      EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
      EXPECT_EQ(seen, reader.Int(0, count)) << "the reader's snapshot moved";
      EXPECT_TRUE(SameRendering(merged().merged, s.Render(op().op)));
      // The old snapshot held up nothing: the app writes on.
      ASSERT_EQ(SQLITE_OK, reader.Open(2, s.writerFile(), 50));
      EXPECT_EQ(SQLITE_OK, reader.Exec(2, s.WriterSql()));
      reader.Close(2);
      EXPECT_EQ(SQLITE_OK, reader.Exec(0, "commit"));
      for (const std::string& d : s.destFiles()) {
        ASSERT_EQ(SQLITE_OK, reader.Open(1, d, 2000));
        reader.Send("checkpoint", 1, std::to_string(SQLITE_CHECKPOINT_TRUNCATE));
        const std::string said = reader.Answer(10);
        EXPECT_EQ(0, std::atoi(said.c_str())) << d << ": " << said;
        reader.Close(1);
        std::error_code ec;
        const auto walSize = std::filesystem::file_size(d + "-wal", ec);
        EXPECT_TRUE(ec || walSize == 0) << d << ": a -wal of " << walSize << " bytes left after " << said;
      }
      EXPECT_EQ(1, corvane_test::QueryInt(s.writerFile(), s.WriterRowCount())) << "after the checkpoint";
    } else {
      EXPECT_EQ(SQLITE_BUSY, rc) << merger->LastMergeError();
      EXPECT_GT(seconds, kBusyTimeout - 0.5) << "gave up before the busy timeout";
      EXPECT_TRUE(SameRendering(before, s.Render(op().op)));
      EXPECT_EQ(SQLITE_OK, reader.Exec(0, "commit"));
      reader.Close(0);
      EXPECT_EQ(listing, s.Listing());
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), op().op));
      EXPECT_TRUE(SameRendering(merged().merged, s.Render(op().op))) << "the next merge";
    }
    EXPECT_EQ("ok", s.Integrity());
    EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  }
}

// The merge with the other program's row committed to the destination first.
const std::string& MergedAfterOthersRow(const OpCase& c, Journal journal) {
  static std::map<std::tuple<int, Op, Journal>, std::string> cache;
  auto key = std::make_tuple(c.type, c.op, journal);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Stores s(c.type, journal);
  EXPECT_TRUE(corvane_test::ExecSql(s.writerFile(), s.WriterSql()));
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(c.type), c.op));
  return cache.emplace(key, s.Render(c.op)).first->second;
}

// Another program that holds the destination when the merge begins and
// lets go within the busy timeout: a writer (its row committed while the
// merge waits to begin) or, in rollback-journal mode, a reader whose read
// ends while the commit waits. The merge waits, then succeeds, merging on
// top of what the writer committed.
TEST_P(Concurrent, AnotherProgramLettingGoWithinTheBusyTimeout) {
  if (!InSample()) GTEST_SKIP() << "set CORVANE_CONCURRENT_ALL to run it";
  for (const bool writer : {true, false}) {
    if (!writer && journal() == Journal::kWal) continue;  // WAL readers hold up no commit
    SCOPED_TRACE(writer ? "a writer" : "a reader");
    OtherProgram other;
    Stores s(op().type, journal());
    const auto listing = s.Listing();
    ASSERT_EQ(SQLITE_OK, other.Open(0, s.writerFile(), 100));
    if (writer) {
      ASSERT_EQ(SQLITE_OK, other.Exec(0, "begin immediate; " + s.WriterSql()));
    } else {
      ASSERT_EQ(SQLITE_OK, other.Exec(0, "begin"));
      ASSERT_GT(other.Int(0, "select count(*) from sqlite_master"), 0);
    }
    const double hold = writer ? 1.0 : 2.5;  // a reader must still read when the commit comes
    int ended = -1;
    std::thread letGo([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(hold));
      ended = other.Exec(0, "commit");
    });
    auto merger = NewMerger(op().type);
    double seconds = 0;
    const int rc = RunTimed(s, *merger, &seconds);
    letGo.join();
    EXPECT_EQ(SQLITE_OK, ended);
    EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
    EXPECT_GT(seconds, hold - 0.5) << "did not wait for the other program";
    EXPECT_LT(seconds, kPastBusyTimeout);
    EXPECT_TRUE(SameRendering(writer ? MergedAfterOthersRow(op(), journal()) : merged().merged, s.Render(op().op)));
    EXPECT_EQ("ok", s.Integrity());
    EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  }
}

// ---------------------------------------------------------------------------
// Moments during a merge

// Runs action at the n-th moment of a run of merger (at its n-th progress
// report; a merger without any: as the n-th statement its connections run
// begins). seen(): how many moments the run had.
class Moments {
 public:
  Moments(const OpCase& c, CMergeBase* merger, int n, std::function<void()> action)
      : n_(n), action_(std::move(action)), byStatement_(c.progress.empty()) {
    // A commit begun: the source's check is past.
    hooks_.onCommit = [this](const std::string&) { committing_ = true; };
    hooks_.onStatement = [this](const std::string&, const char* sql) {
      committing_ = committing_ || (sql && sqlite3_strnicmp(sql, "commit", 6) == 0);
      if (byStatement_ && seen_++ == n_) Act();
    };
    if (byStatement_) return;
    probe_.Attach(merger);
    probe_.at = n;
    probe_.action = [this] { Act(); };
  }
  int seen() const { return byStatement_ ? seen_ : static_cast<int>(probe_.values.size()); }
  bool acted() const { return acted_; }
  // The moment acted at came once the commit had begun (past the source's check).
  bool afterCommit() const { return afterCommit_; }
  // At a statement, where the merge may hold a lock for that statement.
  bool atAStatement() const { return byStatement_; }

 private:
  void Act() {
    acted_ = true;
    afterCommit_ = committing_;
    action_();
  }
  int n_;
  std::function<void()> action_;
  bool byStatement_;
  Probe probe_;
  Hooks hooks_;
  int seen_ = 0;
  bool acted_ = false, committing_ = false, afterCommit_ = false;
};

// How many moments of a run a test acts at: few, or when thorough, every one.
int Sampled(int few) { return Thorough() ? INT_MAX / 2 : few; }

// How many moments a run of c has.
int CountMoments(const OpCase& c, Journal journal) {
  Stores s(c.type, journal);
  auto merger = NewMerger(c.type);
  Moments m(c, merger.get(), -1, [] {});
  s.Run(*merger, c.op);
  return m.seen();
}

// At most this many moments of a run, spread over it.
std::vector<int> SomeMoments(const OpCase& c, Journal journal, int most) {
  const int all = CountMoments(c, journal);
  std::vector<int> out;
  if (all > 2 && most == 1) return {all / 2};
  if (all > 2 && most == 2) return {all / 2, all - 1};  // the middle, and the last
  for (int i = 0; i < std::min(all, most); ++i) out.push_back(all <= most ? i : i * (all - 1) / (most - 1));
  return out;
}

// ---------------------------------------------------------------------------
// Checkpoints meanwhile

// Another program checkpoints the destination's and the source's files in
// each mode at moments of the merge: the checkpoint succeeds or is busy
// within its own timeout (never held past it), and the merge succeeds with
// the merged content; a checkpoint after it loses nothing.
TEST_P(Concurrent, CheckpointsOfEitherSideDuringTheMerge) {
  if (journal() != Journal::kWal) GTEST_SKIP() << "a rollback-journal file has nothing to checkpoint";
  if (!InSample()) GTEST_SKIP() << "set CORVANE_CONCURRENT_ALL to run it";
  const std::vector<int> moments = SomeMoments(op(), journal(), Sampled(1));
  const std::vector<int> all = {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_FULL, SQLITE_CHECKPOINT_RESTART,
                                SQLITE_CHECKPOINT_TRUNCATE};
  // Each mode in a run of its own, or all four one after the other.
  std::vector<std::vector<int>> runs = {all};
  if (Thorough()) runs = {{all[0]}, {all[1]}, {all[2]}, {all[3]}};
  for (const std::vector<int>& modes : runs) {
    for (int n : moments) {
      SCOPED_TRACE("checkpoint mode " + std::to_string(modes.front()) + (modes.size() > 1 ? " and on" : "") +
                   " at moment " + std::to_string(n));
      OtherProgram other;
      Stores s(op().type, journal());
      const auto listing = s.Listing();
      std::vector<std::string> files = s.destFiles();
      for (const std::string& f : SourceFiles(s)) files.push_back(f);
      for (size_t i = 0; i < files.size(); ++i) ASSERT_EQ(SQLITE_OK, other.Open(static_cast<int>(i), files[i], 100));
      auto merger = NewMerger(op().type);
      std::vector<std::string> said;
      Moments m(op(), merger.get(), n, [&] {
        for (int mode : modes) {
          for (size_t i = 0; i < files.size(); ++i) {
            const int rc = other.Checkpoint(static_cast<int>(i), mode);
            const std::string what = files[i] + ", mode " + std::to_string(mode) + ": ";
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) said.push_back(what + std::to_string(rc));
            if (other.lastSeconds() > 3) said.push_back(what + "held " + std::to_string(other.lastSeconds()) + " s");
          }
        }
      });
      double seconds = 0;
      const int rc = RunTimed(s, *merger, &seconds);
      EXPECT_TRUE(m.acted());
      EXPECT_EQ(std::vector<std::string>(), said);
      EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
      EXPECT_LT(seconds, kPastBusyTimeout);
      EXPECT_TRUE(SameRendering(merged().merged, s.Render(op().op)));
      for (size_t i = 0; i < s.destFiles().size(); ++i)
        EXPECT_EQ(SQLITE_OK, other.Checkpoint(static_cast<int>(i), SQLITE_CHECKPOINT_TRUNCATE));
      EXPECT_TRUE(SameRendering(merged().merged, s.Render(op().op))) << "after the checkpoint";
      EXPECT_EQ("ok", s.Integrity());
      EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
    }
  }
}

// ---------------------------------------------------------------------------
// The source written meanwhile

class EveryOperation : public Concurrent {};

// The app commits a row to a source file at moments of the merge. Rollback
// journal: a merge that read the source before that commit and would
// commit after it fails with 5, the destination as it was, and the next
// merge brings the row; one that opened the source after it merges the row.
// WAL: the merge reads the source as it was when it began (with the row
// only when it began after it), and the next merge brings the row. The
// writer is never held up past a moment.
//
// The app may also switch a rollback-journal source to WAL mode before it
// writes (an upgrade of the app): the same holds.
TEST_P(EveryOperation, TheSourceWrittenDuringTheMerge) {
  if (!InSample()) GTEST_SKIP() << "set CORVANE_CONCURRENT_ALL to run it";
  const std::vector<int> moments = SomeMoments(op(), journal(), Sampled(1));
  Stores probe(op().type, journal());
  for (size_t f = 0; f < SourceFiles(probe).size(); ++f) {
    const std::string& withRow = MergedWithSourceRow(op(), journal(), f);
    for (int n : moments) {
      for (bool toWal : {false, true}) {
        if (toWal && journal() == Journal::kWal) continue;
        SCOPED_TRACE("written to " + SourceFiles(probe)[f] + " at moment " + std::to_string(n) +
                     (toWal ? ", switched to WAL mode first" : ""));
        OtherProgram app;
        Stores s(op().type, journal());
        const std::string before = s.Render(op().op);
        const auto listing = s.Listing();
        const std::string source = SourceFiles(s)[f];
        ASSERT_EQ(SQLITE_OK, app.Open(0, source, 200));
        auto merger = NewMerger(op().type);
        bool opened = false;  // the merge had opened the source before the write
        Hooks hooks;
        const std::string real = RealPath(source);
        hooks.onOpen = [&](sqlite3*, const std::string& file) { opened = opened || file == real; };
        int written = -1;
        bool early = false;  // written before the merge had opened the source
        Moments m(op(), merger.get(), n, [&] {
          early = !opened;
          written = app.Exec(0, (toWal ? "pragma journal_mode=wal; " : "") + OtherRowFor(s, f).sql);
        });
        double seconds = 0;
        const int rc = RunTimed(s, *merger, &seconds);
        ASSERT_TRUE(m.acted());
        EXPECT_LT(seconds, kPastBusyTimeout);
        const std::string now = s.Render(op().op);
        if (written != SQLITE_OK) {
          // Only where the merge runs a statement on the source may it hold
          // the source's lock, and the writer then gives up in time.
          EXPECT_EQ(SQLITE_BUSY, written);
          EXPECT_TRUE(m.atAStatement() && journal() == Journal::kRollback)
              << "the writer was held up between two steps of the merge";
          EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
          EXPECT_TRUE(SameRendering(merged().merged, now));
        } else if (early || (m.atAStatement() && rc == MERGE_OK && now == withRow)) {
          // Before the merge took its moment of the source (a statement
          // moment may lie between the source's open and that).
          EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
          EXPECT_TRUE(SameRendering(withRow, now));
        } else if (journal() == Journal::kWal || m.afterCommit()) {
          EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
          EXPECT_TRUE(SameRendering(merged().merged, now));
        } else {
          EXPECT_EQ(SQLITE_BUSY, rc) << "a source written during the merge: " << merger->LastMergeError();
          EXPECT_TRUE(SameRendering(before, now));
          EXPECT_EQ(std::vector<std::string>(), NewBesideDestination(s, listing));
        }
        app.Close(0);
        if (written == SQLITE_OK) {
          const int next = s.Run(*NewMerger(op().type), op().op);
          EXPECT_TRUE(next == MERGE_OK || next == merged().againResult) << next;
          EXPECT_TRUE(SameRendering(withRow, s.Render(op().op))) << "the next merge";
        }
        EXPECT_EQ("ok", s.Integrity());
        EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
      }
    }
  }
}

// The app holds a rollback-journal source locked (a long write of its own,
// past the busy timeout) from a moment of the merge on, after the merge
// read some of it: whatever the merge still has to read, and its check of
// the source before the commit, wait the busy timeout and fail. The result
// is never 0, and the destination is as it was.
TEST_P(Concurrent, TheSourceHeldLockedFromAMomentOfTheMerge) {
  if (journal() != Journal::kRollback) GTEST_SKIP() << "a WAL source's writer locks out no reader";
  if (!Thorough()) GTEST_SKIP() << "waits the busy timeout: set CORVANE_CONCURRENT_ALL to run it";
  const std::vector<int> moments = SomeMoments(op(), journal(), Sampled(1));
  Stores probe(op().type, journal());
  for (size_t f = 0; f < SourceFiles(probe).size(); ++f) {
    for (int n : moments) {
      SCOPED_TRACE("locked: " + SourceFiles(probe)[f] + " from moment " + std::to_string(n));
      OtherProgram app;
      Stores s(op().type, journal());
      const std::string before = s.Render(op().op);
      const auto listing = s.Listing();
      const std::string source = SourceFiles(s)[f];
      ASSERT_EQ(SQLITE_OK, app.Open(0, source, 2000));
      auto merger = NewMerger(op().type);
      bool opened = false;
      Hooks hooks;
      const std::string real = RealPath(source);
      hooks.onOpen = [&](sqlite3*, const std::string& file) { opened = opened || file == real; };
      int locked = -1;
      bool early = false;
      Moments m(op(), merger.get(), n, [&] {
        early = !opened;
        if (early) return;
        locked = app.Exec(0, "begin exclusive");
      });
      double seconds = 0;
      const int rc = RunTimed(s, *merger, &seconds);
      if (locked == SQLITE_OK) {
        EXPECT_EQ(SQLITE_OK, app.Exec(0, "rollback"));
      }
      app.Close(0);
      ASSERT_TRUE(m.acted());
      if (early) continue;
      EXPECT_LT(seconds, 2 * kPastBusyTimeout) << "waited past the busy timeout";
      if (m.afterCommit()) {
        EXPECT_EQ(MERGE_OK, rc);
        continue;
      }
      if (locked != SQLITE_OK) {
        // At a statement the merge may hold the source itself: the app waits.
        EXPECT_TRUE(m.atAStatement()) << "the source was held between two steps: " << locked;
        EXPECT_EQ(MERGE_OK, rc);
        continue;
      }
      EXPECT_NE(MERGE_OK, rc) << "a source it could not read to the end";
      EXPECT_TRUE(SameRendering(before, s.Render(op().op)));
      EXPECT_EQ(listing, s.Listing());
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), op().op)) << "the next merge";
      EXPECT_TRUE(SameRendering(merged().merged, s.Render(op().op)));
    }
  }
}

// ---------------------------------------------------------------------------
// Two merges at once

// A gate the children wait at, opened for all at once.
class Gate {
 public:
  Gate() {
    if (pipe(fds_) != 0) std::abort();
  }
  ~Gate() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Wait() {
    char c;
    while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  void Open(int children) {
    for (int i = 0; i < children; ++i) (void)!write(fds_[1], "g", 1);
  }

 private:
  int fds_[2];
};

// A merge in a child process: its result, or kBusy for SQLite's busy code
// and for a destination it could not stage because another held it.
constexpr int kBusy = -5;
int RunAndSayBusy(const Stores& s, Op op, const std::string& dest, const std::string& source) {
  auto merger = NewMerger(s.type());
  const int rc = s.Run(*merger, op, dest, source);
  const bool unstaged =
      (rc == MERGE_ERR_PARAM || rc == MERGE_ERR_NO_WORKING_COPY) && merger->LastWorkingCopyResult() == SQLITE_BUSY;
  return rc == SQLITE_BUSY || unstaged ? kBusy : rc;
}

// What merging sources one after the other into a fresh copy of the pair gives.
std::string MergedInTurn(const OpCase& c, Journal journal, const std::vector<int>& order) {
  Stores s(c.type, journal);
  const std::string second = s.CopySource("-2");
  corvane_test::ExecSql(s.FilesOf(second).back(), s.WriterSql());
  const int again = ExpectedOutcome(c.type, c.op, journal).againResult;
  for (int i : order) {
    const int rc = s.Run(*NewMerger(c.type), c.op, s.dest(), i == 0 ? s.source() : second);
    EXPECT_TRUE(rc == MERGE_OK || (rc == again && i == order.back())) << rc;
  }
  return s.Render(c.op);
}

// Two processes merge two different sources into one destination at the
// same moment: one waits for the other's commit (or gives the busy code
// with nothing written); the destination then holds what the two merges in
// one order or the other give: the rows of both, none twice.
TEST_P(Concurrent, TwoProcessesMergeIntoOneDestinationAtOnce) {
  if (!InSample()) GTEST_SKIP() << "set CORVANE_CONCURRENT_ALL to run it";
  const std::string oneThenOther = MergedInTurn(op(), journal(), {0, 1});
  const std::string otherThenOne = MergedInTurn(op(), journal(), {1, 0});
  const std::string otherAlone = MergedInTurn(op(), journal(), {1});
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Stores s(op().type, journal());
    const std::string second = s.CopySource("-2");
    corvane_test::ExecSql(s.FilesOf(second).back(), s.WriterSql());
    const auto listing = s.Listing();
    Gate gate;
    const OpCase c = op();
    Forked a([&] {
      gate.Wait();
      return RunAndSayBusy(s, c.op, s.dest(), s.source());
    });
    Forked b([&] {
      gate.Wait();
      return RunAndSayBusy(s, c.op, s.dest(), second);
    });
    gate.Open(2);
    const int ra = a.Wait(30), rb = b.Wait(30);
    EXPECT_LT(std::max(a.seconds(), b.seconds()), kPastBusyTimeout);
    const std::string now = s.Render(c.op);
    if (ra == kBusy || rb == kBusy) {
      // The other one held the destination past the busy timeout (a
      // loaded machine): only it merged.
      EXPECT_NE(ra, rb);
      EXPECT_TRUE(SameRendering(ra == kBusy ? otherAlone : merged().merged, now));
      continue;
    }
    // A finer merge that waited for the other finds its rows there.
    EXPECT_TRUE((ra == MERGE_OK && rb == MERGE_OK) || (ra == MERGE_OK && rb == merged().againResult) ||
                (rb == MERGE_OK && ra == merged().againResult))
        << ra << ", " << rb;
    EXPECT_TRUE(now == oneThenOther || now == otherThenOne)
        << SameRendering(oneThenOther, now).message() << SameRendering(otherThenOne, now).message();
    EXPECT_EQ("ok", s.Integrity());
    EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  }
}

// A merge of A into B while another process merges B into A (whole merges):
// each either succeeds or gives the busy code with its destination as it
// was, nobody waits past the busy timeout, and each file ends as a merge
// of the other's old or merged content gives.
TEST_P(Concurrent, AMergeOfAIntoBWhileBIsMergedIntoA) {
  if (op().op != Op::kWhole) GTEST_SKIP() << "a finer merge chooses from one side only";
  // The outcomes one after the other, and at once from each other's old content.
  struct Outcomes {
    std::vector<std::string> a, b;  // the renderings each file may end with
  } may;
  for (int order = 0; order < 3; ++order) {
    Stores s(op().type, journal());
    const std::string a = s.source(), b = s.dest();
    const std::string a0 = s.CopySource("-old");
    auto renderA = [&] {
      std::string out;
      for (const std::string& r : s.RenderPaths(s.FilesOf(a))) out += r;
      return out;
    };
    if (order == 0) {  // B gets A, then A gets the merged B
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, b, a));
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, a, b));
    } else if (order == 1) {
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, a, b));
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, b, a));
    } else {  // each from the other's old content
      const std::string b0 = s.CopyDestination("old-");
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, b, a0));
      EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), Op::kWhole, a, b0));
    }
    may.a.push_back(renderA());
    may.b.push_back(s.Render());
  }
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Stores s(op().type, journal());
    const std::string a = s.source(), b = s.dest();
    const std::string b0 = s.Render();
    std::string a0;
    for (const std::string& r : s.RenderPaths(s.FilesOf(a))) a0 += r;
    const auto listing = s.Listing();
    Gate gate;
    Forked intoB([&] {
      gate.Wait();
      return RunAndSayBusy(s, Op::kWhole, b, a);
    });
    Forked intoA([&] {
      gate.Wait();
      return RunAndSayBusy(s, Op::kWhole, a, b);
    });
    gate.Open(2);
    const int rb = intoB.Wait(30), ra = intoA.Wait(30);
    EXPECT_LT(std::max(intoA.seconds(), intoB.seconds()), kPastBusyTimeout);
    EXPECT_TRUE(ra == MERGE_OK || ra == kBusy) << ra;
    EXPECT_TRUE(rb == MERGE_OK || rb == kBusy) << rb;
    std::string nowA;
    for (const std::string& r : s.RenderPaths(s.FilesOf(a))) nowA += r;
    const std::string nowB = s.Render();
    if (ra != MERGE_OK) {
      EXPECT_EQ(a0, nowA) << "A changed after result " << ra;
    }
    if (rb != MERGE_OK) {
      EXPECT_EQ(b0, nowB) << "B changed after result " << rb;
    }
    if (ra == MERGE_OK) {
      EXPECT_NE(may.a.end(), std::find(may.a.begin(), may.a.end(), nowA)) << "A: no merge gives this";
    }
    if (rb == MERGE_OK) {
      EXPECT_NE(may.b.end(), std::find(may.b.begin(), may.b.end(), nowB)) << "B: no merge gives this";
    }
    EXPECT_EQ("ok", s.Integrity());
    EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  }
}

// Every operation that can run twice: the next merge must bring the row.
INSTANTIATE_TEST_SUITE_P(EveryMerger, EveryOperation,
                         testing::Combine(testing::ValuesIn(RepeatableOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(EveryMerger, Concurrent,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

}  // namespace
