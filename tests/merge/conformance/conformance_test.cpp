// What every merger promises, whatever app it merges, held to the same test
// for each operation of each merger (MergeFactory types 1, 3, 4 and 5) on a
// pair of real-schema stores, in both journal modes: a stop at each stop
// point and an exception from the host's callback leave the destination as
// it was with nothing beside it; a full disk at any step leaves it old or, if
// the merge still fit, merged; bad paths get a failure and touch nothing;
// merging twice, or a destination into itself (also through a symbolic or a
// hard link), changes nothing.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "merge/messages/CMergeMessage.h"
#include "merge/whatsapp/CMergeWhatsApp.h"
#include "support/conformance_stores.h"

using namespace conformance;
using corvane_test::FileSizeLimit;

namespace fs = std::filesystem;

namespace {

using Param = std::tuple<OpCase, Journal>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param));
}

// The reports a run stopped at its n-th report gives.
std::vector<int> ReportsUntil(const OpCase& c, size_t n) {
  std::vector<int> out(c.progress.begin(), c.progress.begin() + n + 1);
  auto later = c.seenAfter.find(c.progress[n]);
  if (later != c.seenAfter.end()) out.insert(out.end(), later->second.begin(), later->second.end());
  return out;
}

class Stepped : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  Journal journal() const { return std::get<1>(GetParam()); }
  const Outcome& expected() const { return ExpectedOutcome(op().type, op().op, journal()); }
};

// An uninterrupted run reports the operation's values in order and merges.
TEST_P(Stepped, ReportsItsProgressAndMerges) {
  Stores s(op().type, journal());
  auto merger = NewMerger(op().type);
  Probe probe;
  probe.Attach(merger.get());
  EXPECT_EQ(MERGE_OK, s.Run(*merger, op().op));
  EXPECT_EQ(op().progress, probe.values);
  EXPECT_NE(expected().merged, Stores(op().type, journal()).Render(op().op))
      << "the pair gives nothing to merge";
  EXPECT_TRUE(SameRendering(expected().merged, s.Render(op().op)));
}

// A stop asked for at each report: ended with 10005 once the stop is tested,
// the destination as it was to the byte and nothing beside it; one after the
// commit is passed over.
TEST_P(Stepped, AStopAtEachStopPointLeavesTheDestinationAsItWas) {
  for (size_t n = 0; n < op().progress.size(); ++n) {
    const int value = op().progress[n];
    SCOPED_TRACE("stop at " + std::to_string(value));
    Stores s(op().type, journal());
    const std::string before = s.Render(op().op);
    const auto listing = s.Listing();
    const auto files = FilesUnder(s.dir().path());
    auto merger = NewMerger(op().type);
    Probe probe;
    probe.Attach(merger.get());
    probe.at = static_cast<int>(n);
    probe.action = [&] { merger->stopMerge(); };
    const int rc = s.Run(*merger, op().op);
    if (value >= op().ignoredFrom) {
      EXPECT_EQ(MERGE_OK, rc);
      EXPECT_EQ(op().progress, probe.values);
      EXPECT_TRUE(SameRendering(expected().merged, s.Render(op().op)));
    } else {
      EXPECT_EQ(MERGE_ERR_ABORTED, rc);
      EXPECT_EQ(ReportsUntil(op(), n), probe.values);
      EXPECT_TRUE(SameRendering(before, s.Render(op().op)));
      // Not a byte of any file changed, and nothing was left beside them.
      EXPECT_EQ(std::vector<std::string>(), ChangedFiles(files, FilesUnder(s.dir().path())));
    }
    EXPECT_EQ(listing, s.Listing());
  }
}

// An exception thrown by the host's callback at each report does not leave
// the library; the merge fails with the destination as it was (or, thrown
// after the commit, merged) and nothing beside it.
TEST_P(Stepped, AnExceptionFromTheCallbackStaysInsideAndChangesNothing) {
  for (size_t n = 0; n < op().progress.size(); ++n) {
    const int value = op().progress[n];
    SCOPED_TRACE("thrown at " + std::to_string(value));
    Stores s(op().type, journal());
    const std::string before = s.Render(op().op);
    const auto listing = s.Listing();
    auto merger = NewMerger(op().type);
    Probe probe;
    probe.Attach(merger.get());
    probe.at = static_cast<int>(n);
    probe.action = [] { throw std::runtime_error("thrown by the host's callback"); };
    int rc = MERGE_OK;
    EXPECT_NO_THROW(rc = s.Run(*merger, op().op));
    // Thrown after the last stop test, the merge may still commit.
    if (value < op().ignoredFrom) {
      EXPECT_NE(MERGE_OK, rc);
      EXPECT_NE("", merger->LastMergeError()) << "a failure without its reason";
    }
    EXPECT_TRUE(SameRendering(rc == MERGE_OK ? expected().merged : before, s.Render(op().op)));
    EXPECT_EQ(listing, s.Listing());
    EXPECT_EQ("ok", s.Integrity());
  }
}

// One merger, as a host keeps it, ended at each report in turn by a stop or
// by an exception from its callback: each time its lock is let go at once,
// and the same merger's next run, with the callback quiet, ends as a first
// (or, after a commit, a second) run does, telling of no earlier failure.
TEST_P(Stepped, OneMergerEndedAtEachReportMergesNextTime) {
  auto merger = NewMerger(op().type);
  Probe probe;
  probe.Attach(merger.get());
  for (size_t n = 0; n < op().progress.size(); ++n) {
    for (bool stop : {true, false}) {
      SCOPED_TRACE(std::string(stop ? "stopped" : "thrown") + " at " + std::to_string(op().progress[n]));
      Stores s(op().type, journal());
      probe.values.clear();
      probe.at = static_cast<int>(n);
      if (stop) probe.action = [&] { merger->stopMerge(); };
      else probe.action = [] { throw std::runtime_error("thrown by the host's callback"); };
      const int rc = s.Run(*merger, op().op);
      for (const std::string& f : s.destFiles())
        EXPECT_EQ(SQLITE_OK, ExecOther(f, "begin immediate; rollback;", 0)) << "a lock left on " << f;
      probe.action = nullptr;
      const int next = s.Run(*merger, op().op);
      EXPECT_EQ(rc == MERGE_OK ? expected().againResult : expected().firstResult, next) << merger->LastMergeError();
      if (next == MERGE_OK) {
        EXPECT_EQ("", merger->LastMergeError());
      }
      EXPECT_TRUE(SameRendering(expected().merged, s.Render(op().op)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStoppableOperation, Stepped,
                         testing::Combine(testing::ValuesIn(SteppedOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

class FullDisk : public Stepped {};

// No file may grow past a few pages (as on a full disk), from each report on
// (or from the start, for a merge that reports nothing), and no larger than
// the destination is then: the merge fails with the destination as it was
// and nothing beside it, or, where it still fit, succeeds merged. After a
// failure the next merge succeeds.
TEST_P(FullDisk, AFullDiskAtAnyStepLeavesTheDestinationOldOrMerged) {
  const size_t points = std::max<size_t>(1, op().progress.size());
  int failures = 0;
  for (size_t n = 0; n < points; ++n) {
    for (bool tight : {true, false}) {
      SCOPED_TRACE(std::string(tight ? "a few pages" : "the destination's size") + " from report " +
                   std::to_string(n));
      Stores s(op().type, journal());
      const std::string before = s.Render(op().op);
      const auto listing = s.Listing();
      auto merger = NewMerger(op().type);
      std::unique_ptr<FileSizeLimit> limit;
      auto full = [&] {
        uintmax_t size = 0;
        for (const std::string& f : s.destFiles()) size = std::max(size, fs::file_size(f));
        limit = std::make_unique<FileSizeLimit>(tight ? 16 * 1024 : size);
      };
      Probe probe;
      probe.Attach(merger.get());
      probe.at = static_cast<int>(n);
      probe.action = full;
      if (op().progress.empty()) full();
      const int rc = s.Run(*merger, op().op);
      limit.reset();
      EXPECT_EQ("ok", s.Integrity());
      if (rc == MERGE_OK) {
        EXPECT_TRUE(SameRendering(expected().merged, s.Render(op().op)));
        EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
        continue;
      }
      ++failures;
      EXPECT_TRUE(SameRendering(before, s.Render(op().op)));
      EXPECT_EQ(listing, s.Listing());
      if (tight) {
        EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), op().op)) << "the next merge";
        EXPECT_TRUE(SameRendering(expected().merged, s.Render(op().op)));
        EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
      }
    }
  }
  EXPECT_GT(failures, 0) << "no limit made the merge fail";
}

// The merge of the same source a second time changes nothing, and so does a
// destination merged into itself, named as it is, through a symbolic link or
// through a hard link: each answers as the second merge did, at once (no
// wait for a lock the merge holds itself), and leaves nothing beside.
class Again : public Stepped {};

TEST_P(Again, MergingTwiceOrIntoItselfChangesNothing) {
  Stores s(op().type, journal());
  ASSERT_EQ(MERGE_OK, s.Run(*NewMerger(op().type), op().op));
  const std::string merged = s.Render(op().op);
  const auto listing = s.Listing();
  const int again = s.Run(*NewMerger(op().type), op().op);
  EXPECT_TRUE(SameRendering(merged, s.Render(op().op))) << "merging twice";
  EXPECT_EQ(listing, s.Listing());

  // The destination's files under other names: as they are, by symbolic
  // links, by hard links.
  auto named = [&](const std::string& how) {
    if (how == "itself") return s.dest();
    std::vector<std::string> names;
    fs::create_directories(s.dir().file(how));
    for (const std::string& f : s.destFiles()) {
      const std::string name = s.dir().file(how + "/" + fs::path(f).filename().string());
      if (how == "symlink") fs::create_symlink(f, name);
      else fs::create_hard_link(f, name);
      names.push_back(name);
    }
    return names.size() == 1 ? names.front() : names.front() + "^#^#" + names.back();
  };
  for (const std::string how : {"itself", "symlink", "hardlink"}) {
    SCOPED_TRACE("the source is the destination " + how);
    const std::string source = named(how);
    const auto listingNow = s.Listing();
    const auto start = std::chrono::steady_clock::now();
    const int rc = s.Run(*NewMerger(op().type), op().op, s.dest(), source);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (how == "hardlink" && journal() == Journal::kWal && rc != MERGE_OK) {
      // A WAL file of two names (each with its own -wal) is refused before
      // anything is written.
    } else {
      EXPECT_EQ(again, rc);
    }
    EXPECT_LT(seconds, 4.0) << "waited for its own lock";
    EXPECT_TRUE(SameRendering(merged, s.Render(op().op)));
    EXPECT_EQ(listingNow, s.Listing());
    EXPECT_EQ("ok", s.Integrity());
    if (how != "itself") fs::remove_all(s.dir().file(how));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FullDisk,
                         testing::Combine(testing::ValuesIn(AllOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

INSTANTIATE_TEST_SUITE_P(EveryRepeatableOperation, Again,
                         testing::Combine(testing::ValuesIn(RepeatableOperations()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

// One merger kept for operation after operation, as a host keeps it: one
// stopped, one into a file that is not a database, one into a FIFO, then
// the real merge into two destinations in turn. Each ends as it would on a
// merger of its own, and none tells of an earlier one's failure (its
// cause, its reason, its refused rows).
class Reused : public testing::TestWithParam<OpCase> {};

TEST_P(Reused, EachOperationOfOneMergerEndsAsOnAFreshOne) {
  const OpCase& c = GetParam();
  Stores s(c.type, Journal::kRollback);
  const std::string before = s.Render(c.op);
  auto merger = NewMerger(c.type);
  Probe probe;
  probe.Attach(merger.get());
  // The bad file in place of the destination (of its message half, for a pair).
  auto inPlaceOfDest = [&](const std::string& path) {
    const size_t sep = s.dest().find("^#^#");
    return sep == std::string::npos ? path : path + s.dest().substr(sep);
  };
  if (!c.progress.empty()) {
    probe.at = 0;
    probe.action = [&] { merger->stopMerge(); };
    EXPECT_EQ(MERGE_ERR_ABORTED, s.Run(*merger, c.op));
    EXPECT_TRUE(SameRendering(before, s.Render(c.op)));
    probe.action = nullptr;
  }

  const std::string text = s.dir().file("notes.txt");
  std::ofstream(text) << "these are notes, not a database; nothing here is SQLite at all.\n";
  EXPECT_NE(MERGE_OK, s.Run(*merger, c.op, inPlaceOfDest(text), s.source()));
  const std::string fifo = s.dir().file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_NE(MERGE_OK, s.Run(*merger, c.op, inPlaceOfDest(fifo), s.source()));
  for (const std::string& note : {merger->LastWorkingCopyError(), merger->LastMergeError()})
    EXPECT_EQ(std::string::npos, note.find("notes.txt")) << "an earlier operation's reason: " << note;
  EXPECT_NE(SQLITE_NOTADB, merger->LastWorkingCopyResult()) << merger->LastWorkingCopyError();

  const std::string second = s.CopyDestination("second-");
  for (const std::string& dest : {s.dest(), second}) {
    SCOPED_TRACE("into " + dest);
    probe.values.clear();
    EXPECT_EQ(ExpectedOutcome(c.type, c.op, Journal::kRollback).firstResult,
              s.Run(*merger, c.op, dest, s.source()));
    EXPECT_EQ(c.progress, probe.values);
    EXPECT_EQ("", merger->LastMergeError());
    EXPECT_EQ(0, merger->LastWorkingCopyResult());
    EXPECT_EQ("", merger->LastWorkingCopyError());
  }
  EXPECT_TRUE(SameRenderings(ExpectedOutcome(c.type, c.op, Journal::kRollback).mergedFiles,
                             s.RenderPaths(s.FilesOf(second), c.op)));
  EXPECT_TRUE(SameRendering(ExpectedOutcome(c.type, c.op, Journal::kRollback).merged, s.Render(c.op)));
}

INSTANTIATE_TEST_SUITE_P(EveryRepeatableOperation, Reused, testing::ValuesIn(RepeatableOperations()),
                         [](const testing::TestParamInfo<OpCase>& info) { return CaseName(info.param); });

// MergeData on the host's working copy (WhatsApp, iOS Messages) stopped at
// each report: the copy as it was, and the next MergeData on it, put back,
// ends as one merge in place does.
class OnWorkingCopy : public Stepped {};

TEST_P(OnWorkingCopy, AStoppedMergeDataLeavesTheCopyAsItWasForTheNext) {
  for (size_t n = 0; n < op().progress.size(); ++n) {
    SCOPED_TRACE("stop at " + std::to_string(op().progress[n]));
    Stores s(op().type, journal());
    const fs::path dest(s.dest());
    const std::string copy = (dest.parent_path() / "temp" / dest.filename()).string();
    auto merger = NewMerger(op().type);
    auto* whatsApp = dynamic_cast<CMergeWhatsApp*>(merger.get());
    auto* messages = dynamic_cast<CMergeMessage*>(merger.get());
    ASSERT_TRUE(whatsApp || messages);
    auto mergeData = [&] { return whatsApp ? whatsApp->MergeData() : messages->MergeData(); };
    merger->SetSourceDBFilePath(s.source());
    merger->CreateDestDBtempPath(s.dest());
    ASSERT_EQ(0, merger->LastWorkingCopyResult()) << merger->LastWorkingCopyError();
    const std::vector<std::string> before = s.RenderPaths({copy});
    Probe probe;
    probe.Attach(merger.get());
    probe.at = static_cast<int>(n);
    probe.action = [&] { merger->stopMerge(); };
    if (mergeData() != MERGE_OK) {
      EXPECT_TRUE(SameRenderings(before, s.RenderPaths({copy})));
      probe.action = nullptr;
      EXPECT_EQ(MERGE_OK, mergeData()) << merger->LastMergeError();
    }
    merger->CoverDestDB(s.dest());
    EXPECT_EQ(0, merger->LastCoverResult()) << merger->LastWorkingCopyError();
    merger->RemoveDestDBtempPath();
    EXPECT_TRUE(SameRendering(expected().merged, s.Render()));
  }
}

std::vector<OpCase> WholeMergesOnWorkingCopies() {
  std::vector<OpCase> out;
  for (const OpCase& c : WholeMerges())
    if (c.type == MERGE_TYPE_WHATSAPP || c.type == MERGE_TYPE_MESSAGES) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(HostCopies, OnWorkingCopy,
                         testing::Combine(testing::ValuesIn(WholeMergesOnWorkingCopies()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

// A read-only place for the tests: as root (who may write any file whatever
// its mode) an immutable file and a read-only bind mount, else plain modes.
bool MakeFileReadOnly(const std::string& path, bool readOnly) {
  if (geteuid() != 0) return chmod(path.c_str(), readOnly ? 0444 : 0644) == 0;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = readOnly ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& folder) : folder_(folder) {
    if (geteuid() != 0) {
      ok_ = chmod(folder.c_str(), 0555) == 0;
    } else {
      mounted_ = mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
      ok_ = mounted_ &&
            mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (geteuid() != 0) chmod(folder_.c_str(), 0755);
  }
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false, mounted_ = false;
};

// The same files named as a host may name them: relative to the current
// folder, through a linked folder whose name has spaces and bytes that are
// not UTF-8, and each file through a symbolic link in a folder of its own.
// Each merges as the files themselves do, and leaves nothing beside them.
class OtherNames : public testing::TestWithParam<OpCase> {};

TEST_P(OtherNames, MergeAsTheFilesTheyName) {
  const OpCase& c = GetParam();
  const Outcome& expected = ExpectedOutcome(c.type, c.op, Journal::kRollback);
  // Each file of an argument (one, or a "^#^#" pair) renamed by rename.
  auto each = [](const std::string& arg, const std::function<std::string(const std::string&)>& rename) {
    const size_t sep = arg.find("^#^#");
    if (sep == std::string::npos) return rename(arg);
    return rename(arg.substr(0, sep)) + "^#^#" + rename(arg.substr(sep + 4));
  };
  for (const std::string how : {"relative", "linked folder", "linked files"}) {
    SCOPED_TRACE(how);
    Stores s(c.type, Journal::kRollback);
    const std::string folder = s.dir().path();
    const fs::path oddFolder = fs::path(folder).parent_path() / ("my backups \xe9\xff " + fs::path(folder).filename().string());
    std::function<std::string(const std::string&)> rename;
    if (how == "relative") {
      rename = [&](const std::string& f) { return fs::relative(f, folder).string(); };
    } else if (how == "linked folder") {
      fs::create_directory_symlink(folder, oddFolder);
      rename = [&](const std::string& f) { return (oddFolder / fs::relative(f, folder)).string(); };
    } else {
      fs::create_directories(s.dir().file("links"));
      rename = [&](const std::string& f) {
        const std::string link = s.dir().file("links/" + fs::relative(f, folder).parent_path().filename().string() +
                                              "-" + fs::path(f).filename().string());
        fs::create_symlink(f, link);
        return link;
      };
    }
    const std::string dest = each(s.dest(), rename), source = each(s.source(), rename);
    const auto listing = s.Listing();
    const fs::path cwd = fs::current_path();
    if (how == "relative") fs::current_path(folder);
    auto merger = NewMerger(c.type);
    const int rc = s.Run(*merger, c.op, dest, source);
    fs::current_path(cwd);
    if (how == "linked folder") fs::remove(oddFolder);
    EXPECT_EQ(expected.firstResult, rc) << merger->LastMergeError();
    EXPECT_TRUE(SameRendering(expected.merged, s.Render(c.op)));
    EXPECT_EQ(listing, s.Listing());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, OtherNames, testing::ValuesIn(AllOperations()),
                         [](const testing::TestParamInfo<OpCase>& info) { return CaseName(info.param); });

class BadPaths : public testing::TestWithParam<OpCase> {};

// An empty or missing path, a folder, a file that is not a database, a
// database of another app, the side's own file named as a folder (a trailing
// "/", which names no file), a read-only destination file or folder, on
// either side and (for a WeChat pair) in either half: a failure, and no file
// created, changed or removed (the destination, the source and the bad
// file included); the reason is told (LastMergeError).
TEST_P(BadPaths, AreRefusedAndTouchNothing) {
  const OpCase& c = GetParam();
  enum Bad { kEmpty, kMissing, kMissingFolder, kFolder, kText, kOtherApp, kAsFolder };
  const std::pair<Bad, const char*> bad[] = {
      {kEmpty, "empty"},        {kMissing, "missing"},          {kMissingFolder, "in a missing folder"},
      {kFolder, "a folder"},    {kText, "not a database"},      {kOtherApp, "another app's database"},
      {kAsFolder, "its own file with a trailing slash"}};
  // The bad path, made in s's folder; own is the file it stands in for.
  auto make = [](const Stores& s, Bad b, const std::string& own) -> std::string {
    switch (b) {
      case kAsFolder: return own + "/";
      case kEmpty: return "";
      case kMissing: return s.dir().file("none.db");
      case kMissingFolder: return s.dir().file("absent/none.db");
      case kFolder: fs::create_directories(s.dir().file("folder")); return s.dir().file("folder");
      case kText: {
        const std::string text = s.dir().file("notes.txt");
        std::ofstream(text) << "these are notes, not a database; nothing here is SQLite at all.\n";
        return text;
      }
      case kOtherApp: {
        const std::string other = s.dir().file("other.db");
        corvane_test::ExecSql(other, "create table notes(id integer primary key, body text);"
                                     "insert into notes(body) values ('another program''s data');");
        return other;
      }
    }
    return "";
  };
  // The bad path in place of the one file of a side, or of each half of a pair.
  auto variants = [](const std::string& arg, const std::string& path) {
    const size_t sep = arg.find("^#^#");
    if (sep == std::string::npos || path.empty()) return std::vector<std::string>{path};
    return std::vector<std::string>{path + arg.substr(sep), arg.substr(0, sep + 4) + path};
  };
  // The file of one half of a side's argument.
  auto halfOf = [](const std::string& arg, size_t half) {
    const size_t sep = arg.find("^#^#");
    if (sep == std::string::npos) return arg;
    return half == 0 ? arg.substr(0, sep) : arg.substr(sep + 4);
  };
  for (const auto& b : bad) {
    for (bool asDest : {true, false}) {
      for (size_t half = 0; half < 2; ++half) {
        Stores s(c.type, Journal::kRollback);
        const std::string path = make(s, b.first, halfOf(asDest ? s.dest() : s.source(), half));
        const std::vector<std::string> args = variants(asDest ? s.dest() : s.source(), path);
        if (half >= args.size()) continue;
        // Half of a WeChat source pair may be any database: a message file
        // with no conversation, or a contact file with no contact, brings
        // nothing and stands for an older app's.
        if (!asDest && args.size() == 2 && b.first == kOtherApp) continue;
        SCOPED_TRACE(std::string(asDest ? "destination " : "source ") + b.second + ": " + args[half]);
        const auto files = FilesUnder(s.dir().path());
        auto merger = NewMerger(c.type);
        const int rc = asDest ? s.Run(*merger, c.op, args[half], s.source())
                              : s.Run(*merger, c.op, s.dest(), args[half]);
        EXPECT_NE(MERGE_OK, rc);
        EXPECT_NE("", merger->LastMergeError()) << "a failure without a reason";
        EXPECT_EQ(std::vector<std::string>(), ChangedFiles(files, FilesUnder(s.dir().path())));
      }
    }
  }

  // A read-only destination: each of its files, then its folder.
  for (size_t i = 0; i < Stores(c.type, Journal::kRollback).destFiles().size(); ++i) {
    Stores s(c.type, Journal::kRollback);
    SCOPED_TRACE("read-only " + s.destFiles()[i]);
    const auto files = FilesUnder(s.dir().path());
    ASSERT_TRUE(MakeFileReadOnly(s.destFiles()[i], true)) << "cannot make a file read-only here";
    const int rc = s.Run(*NewMerger(c.type), c.op);
    MakeFileReadOnly(s.destFiles()[i], false);
    EXPECT_NE(MERGE_OK, rc);
    EXPECT_EQ(std::vector<std::string>(), ChangedFiles(files, FilesUnder(s.dir().path())));
  }
  Stores s(c.type, Journal::kRollback);
  SCOPED_TRACE("read-only folder " + s.destFolder());
  const auto files = FilesUnder(s.dir().path());
  int rc = MERGE_OK;
  {
    ReadOnlyFolder readOnly(s.destFolder());
    if (!readOnly.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
    rc = s.Run(*NewMerger(c.type), c.op);
  }
  EXPECT_NE(MERGE_OK, rc);
  EXPECT_EQ(std::vector<std::string>(), ChangedFiles(files, FilesUnder(s.dir().path())));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, BadPaths, testing::ValuesIn(AllOperations()),
                         [](const testing::TestParamInfo<OpCase>& info) { return CaseName(info.param); });

}  // namespace
