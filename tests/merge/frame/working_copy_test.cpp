// The working copy: made through SQLite (rows only in -wal arrive), put back
// in one transaction (stale side files are not replayed, a failure keeps the
// old content), and removed without touching what the merger did not make.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "corvane/Corvane.h"
#include "merge/frame/WorkingCopy.h"
#include "merge/wechat/CWechat.h"
#include "merge/wechat/wechat_stores.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvane_test::DumpDatabase;
using corvane_test::DumpTable;
using corvane_test::ExecSql;
using corvane_test::FileExists;
using corvane_test::QueryInt;
using corvane_test::ReadFile;
using corvane_test::FileSizeLimit;
using corvane_test::TempDir;

namespace {

// The base merger with its working-copy members in reach.
class Merger : public CMergeBase {
 public:
  using CMergeBase::destDBtempFolder;
  using CMergeBase::destDBtempPath;
};

// What a host does with the three operations: make the copy (none:
// MERGE_ERR_PARAM), merge into it, put it back only after a merge that
// succeeded (a failed copy back is the result), remove it on every way out.
int MergeThroughCopy(Merger& merger, const std::string& destination,
                     const std::function<int(const std::string& copy)>& merge) {
  merger.CreateDestDBtempPath(destination);
  if (merger.destDBtempPath.empty()) return MERGE_ERR_PARAM;
  struct RemoveOnExit {
    Merger& merger;
    ~RemoveOnExit() { merger.RemoveDestDBtempPath(); }
  } removeOnExit{merger};
  int result = merge(merger.destDBtempPath);
  if (result == MERGE_OK) {
    merger.CoverDestDB(destination);
    result = merger.LastCoverResult();
  }
  return result;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string IntegrityCheck(const std::string& db) {
  return corvane_test::DumpQuery(db, "pragma integrity_check");
}

// SQL appending count rows (ids from first) with a text and a 300-byte blob.
std::string InsertSeries(const std::string& table, int first, int count) {
  return "with recursive n(i) as (select " + std::to_string(first) +
         " union all select i+1 from n where i<" + std::to_string(first + count - 1) +
         ") insert into " + table + "(id, v, b) select i, 'row ' || i, randomblob(300) from n;";
}

// A database in WAL mode whose last `pending` rows sit only in its -wal, as
// an app that was killed leaves it: the writer's files are copied while it
// still holds them, so nothing was checkpointed into the main file.
void MakeWalOnlyRows(const TempDir& dir, const std::string& path, const std::string& table,
                     int committed, int pending) {
  const std::string live = dir.file("live-" + table + ".db");
  ASSERT_TRUE(ExecSql(live, "pragma journal_mode=wal; create table " + table +
                                "(id integer primary key, v text, b blob);" +
                                InsertSeries(table, 1, committed)));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &writer), SQLITE_OK);
  const std::string pendingSql = "pragma wal_autocheckpoint=0; begin;" +
                                 InsertSeries(table, committed + 1, pending) + "commit;";
  ASSERT_EQ(sqlite3_exec(writer, pendingSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(live + suffix, path + suffix, fs::copy_options::overwrite_existing);
  }
  sqlite3_close(writer);
}

TEST(WorkingCopy, HoldsRowsThatAreOnlyInTheWal) {
  TempDir dir;
  const std::string dest = dir.file("ChatStorage.sqlite");
  MakeWalOnlyRows(dir, dest, "t", 3, 500);
  ASSERT_FALSE(HasFatalFailure());
  // The main file alone lacks the pending rows: a plain file copy loses them.
  fs::create_directory(dir.file("alone"));
  fs::copy_file(dest, dir.file("alone/main.db"));
  ASSERT_EQ(QueryInt(dir.file("alone/main.db"), "select count(*) from t"), 3);

  Merger merger;
  merger.CreateDestDBtempPath(dest);
  ASSERT_EQ(merger.destDBtempPath, dir.file("temp/ChatStorage.sqlite"));
  EXPECT_EQ(merger.destDBtempFolder, dir.file("temp/"));
  EXPECT_EQ(QueryInt(merger.destDBtempPath, "select count(*) from t"), 503);
  EXPECT_EQ(IntegrityCheck(merger.destDBtempPath), "integrity_check='ok'\n");
  // The destination keeps its content (closing the last connection to it
  // may have moved its -wal into the main file, as SQLite does).
  EXPECT_EQ(DumpTable(dest, "t"), DumpTable(merger.destDBtempPath, "t"));

  merger.RemoveDestDBtempPath();
  EXPECT_FALSE(fs::exists(dir.file("temp")));
  EXPECT_TRUE(merger.destDBtempPath.empty());
  EXPECT_TRUE(merger.destDBtempFolder.empty());
}

TEST(WorkingCopy, CopyBackIgnoresAStaleWalBesideTheDestination) {
  TempDir dir;
  const std::string dest = dir.file("sms.db");
  ASSERT_TRUE(ExecSql(dest, "pragma journal_mode=wal; create table message(id integer primary key, "
                            "text text); insert into message(text) values ('old 1'), ('old 2');"));
  Merger merger;
  merger.CreateDestDBtempPath(dest);
  ASSERT_FALSE(merger.destDBtempPath.empty());
  ASSERT_TRUE(ExecSql(merger.destDBtempPath,
                      "insert into message(text) values ('merged 3'), ('merged 4');"
                      "create table extra(x); insert into extra values (1);"));

  // A -wal of another database, left beside the destination: replayed, its
  // frames would overwrite the merged pages.
  const std::string other = dir.file("other.db");
  MakeWalOnlyRows(dir, other, "intruder", 1, 200);
  ASSERT_FALSE(HasFatalFailure());
  fs::copy_file(other + "-wal", dest + "-wal", fs::copy_options::overwrite_existing);
  fs::remove(dest + "-shm");

  merger.CoverDestDB(dest);
  EXPECT_EQ(merger.LastCoverResult(), 0);
  merger.RemoveDestDBtempPath();

  EXPECT_EQ(IntegrityCheck(dest), "integrity_check='ok'\n");
  EXPECT_EQ(DumpTable(dest, "message"),
            "id=1|text='old 1'\nid=2|text='old 2'\nid=3|text='merged 3'\nid=4|text='merged 4'\n");
  EXPECT_EQ(QueryInt(dest, "select count(*) from extra"), 1);
  EXPECT_EQ(QueryInt(dest, "select count(*) from sqlite_master where name='intruder'"), 0);
}

TEST(WorkingCopy, FailedCopyBackKeepsTheOldContentAndIsReported) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string dest = dir.file("store.db");
    ASSERT_TRUE(ExecSql(dest, std::string("pragma journal_mode=") + mode +
                                  "; create table t(id integer primary key, b blob);"
                                  "insert into t(b) values (x'01'), (x'02');"));
    const std::string before = DumpTable(dest, "t");
    Merger merger;
    merger.CreateDestDBtempPath(dest);
    ASSERT_FALSE(merger.destDBtempPath.empty());
    ASSERT_TRUE(ExecSql(merger.destDBtempPath,
                        "with recursive n(i) as (select 1 union all select i+1 from n where i<400) "
                        "insert into t(b) select randomblob(1000) from n"));
    {
      FileSizeLimit limit(64 * 1024);
      merger.CoverDestDB(dest);
    }
    EXPECT_NE(merger.LastCoverResult(), 0);
    EXPECT_EQ(IntegrityCheck(dest), "integrity_check='ok'\n");
    EXPECT_EQ(DumpTable(dest, "t"), before);
    merger.RemoveDestDBtempPath();
  }
}

TEST(WorkingCopy, FailedCopyLeavesNoFolderBehind) {
  TempDir dir;
  const std::string dest = dir.file("big.db");
  ASSERT_TRUE(ExecSql(dest, "create table t(b blob);"
                            "with recursive n(i) as (select 1 union all select i+1 from n where i<300) "
                            "insert into t select randomblob(1000) from n"));
  Merger merger;
  {
    FileSizeLimit limit(32 * 1024);
    merger.CreateDestDBtempPath(dest);
  }
  EXPECT_TRUE(merger.destDBtempPath.empty());
  // The size limit gives EFBIG, which SQLite reports as a write error.
  const int cause = merger.LastWorkingCopyResult();
  EXPECT_TRUE((cause & 0xFF) == SQLITE_FULL || (cause & 0xFF) == SQLITE_IOERR)
      << cause << ": " << merger.LastWorkingCopyError();
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"big.db"});
}

TEST(WorkingCopy, KeepsWhatTheMergerDidNotMake) {
  TempDir dir;
  const std::string dest = dir.file("ChatStorage.sqlite");
  ASSERT_TRUE(ExecSql(dest, "create table t(x); insert into t values (1);"));
  fs::create_directory(dir.file("temp"));
  WriteFile(dir.file("temp/keep.txt"), "the user's own");

  Merger merger;
  merger.CreateDestDBtempPath(dest);
  ASSERT_EQ(merger.destDBtempPath, dir.file("temp/ChatStorage.sqlite"));
  merger.RemoveDestDBtempPath();
  EXPECT_EQ(Listing(dir.file("temp")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(dir.file("temp/keep.txt")), "the user's own");

  // A file already at the copy's place (or a side file of one) is never
  // overwritten: no working copy, nothing touched.
  for (const char* name : {"ChatStorage.sqlite", "ChatStorage.sqlite-wal",
                           "ChatStorage.sqlite-shm", "ChatStorage.sqlite-journal"}) {
    SCOPED_TRACE(name);
    const std::string standing = dir.file(std::string("temp/") + name);
    WriteFile(standing, "not ours");
    int calls = 0;
    EXPECT_EQ(MergeThroughCopy(merger, dest,
                                             [&calls](const std::string&) {
                                               ++calls;
                                               return 0;
                                             }),
              MERGE_ERR_PARAM);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(merger.destDBtempPath.empty());
    merger.RemoveDestDBtempPath();
    EXPECT_EQ(ReadFile(standing), "not ours");
    fs::remove(standing);
  }
  EXPECT_EQ(Listing(dir.file("temp")), std::vector<std::string>{"keep.txt"});
}

TEST(WorkingCopy, BadDestinationsGiveNoCopyAndCreateNothing) {
  TempDir dir;
  WriteFile(dir.file("notes.txt"), "this is not a database, just some text long enough");
  fs::create_directory(dir.file("folder.db"));
  ASSERT_TRUE(ExecSql(dir.file("blocked.db"), "create table t(x)"));
  WriteFile(dir.file("temp"), "a file where the copy's folder would go");
  ASSERT_EQ(mkfifo(dir.file("pipe.db").c_str(), 0644), 0);  // opening it would block
  // Each name of a WAL database has its own -wal: commits through the other
  // name would be missing from the copy.
  fs::create_directory(dir.file("linked"));
  ASSERT_TRUE(ExecSql(dir.file("linked/a.db"), "pragma journal_mode=wal; create table t(x)"));
  fs::create_hard_link(dir.file("linked/a.db"), dir.file("linked/b.db"));
  // Each keeps its cause: the merger returns 10001, the host names why.
  const struct {
    std::string dest;
    int cause;
  } cases[] = {
      {"", MERGE_ERR_PARAM},
      {"b.db", MERGE_ERR_PARAM},
      {dir.file("missing.db"), SQLITE_CANTOPEN},
      {dir.file("notes.txt"), SQLITE_NOTADB},
      {dir.file("folder.db"), SQLITE_CANTOPEN},
      {dir.path() + "/", MERGE_ERR_PARAM},
      {dir.file("blocked.db"), MERGE_ERR_PARAM},
      {dir.file("pipe.db"), SQLITE_CANTOPEN},
      {dir.file("linked/a.db"), SQLITE_CANTOPEN},
  };
  const auto before = Listing(dir.path());
  for (const auto& c : cases) {
    const std::string& dest = c.dest;
    SCOPED_TRACE(dest);
    Merger merger;
    merger.CreateDestDBtempPath(dest);
    EXPECT_EQ(merger.LastWorkingCopyResult(), c.cause) << merger.LastWorkingCopyError();
    EXPECT_FALSE(merger.LastWorkingCopyError().empty());
    EXPECT_TRUE(merger.destDBtempPath.empty());
    EXPECT_TRUE(merger.destDBtempFolder.empty());
    EXPECT_EQ(MergeThroughCopy(merger, dest, [](const std::string&) { return 0; }),
              MERGE_ERR_PARAM);
    EXPECT_EQ(Listing(dir.path()), before);
    EXPECT_EQ(Listing(dir.file("linked")), (std::vector<std::string>{"a.db", "b.db"}));
  }
  EXPECT_EQ(ReadFile(dir.file("notes.txt")), "this is not a database, just some text long enough");
  EXPECT_FALSE(FileExists("temp"));  // never relative to the current folder
}

TEST(WorkingCopy, ASecondFailedCopyForgetsTheFirst) {
  TempDir dir;
  const std::string dest = dir.file("a.db");
  ASSERT_TRUE(ExecSql(dest, "create table t(x);"));
  Merger merger;
  merger.CreateDestDBtempPath(dest);
  ASSERT_FALSE(merger.destDBtempPath.empty());
  merger.CreateDestDBtempPath(dir.file("missing.db"));
  EXPECT_TRUE(merger.destDBtempPath.empty());
  EXPECT_TRUE(merger.destDBtempFolder.empty());
  EXPECT_FALSE(fs::exists(dir.file("temp")));  // the first copy was ours: removed

  // Nothing to put back, or a destination that vanished: reported, not made.
  merger.CoverDestDB(dest);
  EXPECT_EQ(merger.LastCoverResult(), MERGE_ERR_FAILED);
  merger.CreateDestDBtempPath(dest);
  ASSERT_FALSE(merger.destDBtempPath.empty());
  fs::remove(dest);
  merger.CoverDestDB(dest);
  EXPECT_EQ(merger.LastCoverResult(), SQLITE_CANTOPEN);
  EXPECT_FALSE(FileExists(dest));
}

TEST(WorkingCopy, ADeletedMergerRemovesItsCopy) {
  TempDir dir;
  const std::string dest = dir.file("a.db");
  ASSERT_TRUE(ExecSql(dest, "create table t(x);"));
  {
    Merger merger;
    merger.CreateDestDBtempPath(dest);
    ASSERT_TRUE(FileExists(merger.destDBtempPath));
  }
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"a.db"});
}

TEST(WorkingCopy, PathsBesideTheDestination) {
  struct Case {
    const char* destination;
    const char* folder;
    const char* file;
  };
  const Case cases[] = {
      {"/Users/me/db/ChatStorage.sqlite", "/Users/me/db/temp/", "/Users/me/db/temp/ChatStorage.sqlite"},
      {"/x.db", "/temp/", "/temp/x.db"},  // the root's temp, not one in the current folder
      {"C:\\data\\sms.db", "C:/data/temp/", "C:/data/temp/sms.db"},
      {"rel/a.db", "rel/temp/", "rel/temp/a.db"},
  };
  for (const Case& c : cases) {
    std::string folder, file;
    ASSERT_TRUE(corvane::WorkingCopyPaths(c.destination, &folder, &file)) << c.destination;
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(file, c.file);
  }
  std::string folder, file;
  EXPECT_FALSE(corvane::WorkingCopyPaths("x.db", &folder, &file));
  EXPECT_FALSE(corvane::WorkingCopyPaths("/a/", &folder, &file));
}

TEST(WorkingCopy, AFailedMergeLeavesNoSideFilesBesideAWalDestination) {
  TempDir dir;
  const std::string dest = dir.file("d.db");
  ASSERT_TRUE(ExecSql(dest, "pragma journal_mode=wal; create table t(x); insert into t values ('old');"));
  ASSERT_EQ(Listing(dir.path()), std::vector<std::string>{"d.db"});
  Merger merger;
  EXPECT_EQ(MergeThroughCopy(merger, dest, [](const std::string&) { return SQLITE_FULL; }),
            SQLITE_FULL);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"d.db"});

  // No copy made (a file stands at its place): nothing appears beside the
  // destination either.
  fs::create_directory(dir.file("temp"));
  WriteFile(dir.file("temp/d.db"), "mine");
  EXPECT_EQ(MergeThroughCopy(merger, dest, [](const std::string&) { return MERGE_OK; }),
            MERGE_ERR_PARAM);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"d.db", "temp"}));
  EXPECT_EQ(DumpTable(dest, "t"), "x='old'\n");
}

// A real WAL-mode chat store: the copy holds every table with every row.
TEST(WorkingCopy, RealChatStoreArrivesWhole) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  const std::string dest =
      corvane_test::CopyFixture("whatsapp/ChatStorage-ios15.sqlite", dir, "ChatStorage.sqlite");
  const std::string expected = corvane_test::DumpDatabase(dest);
  ASSERT_NE(expected.find("== ZWAMESSAGE"), std::string::npos);
  Merger merger;
  merger.CreateDestDBtempPath(dest);
  ASSERT_FALSE(merger.destDBtempPath.empty());
  EXPECT_EQ(QueryInt(merger.destDBtempPath, "select count(*) from ZWAMESSAGE"), 32);
  EXPECT_EQ(corvane_test::DumpDatabase(merger.destDBtempPath), expected);
  merger.CoverDestDB(dest);
  EXPECT_EQ(merger.LastCoverResult(), 0);
  merger.RemoveDestDBtempPath();
  EXPECT_EQ(corvane_test::DumpDatabase(dest), expected);
  EXPECT_EQ(IntegrityCheck(dest), "integrity_check='ok'\n");
}

// A destination in rollback-journal mode whose writer was killed mid-write
// keeps a hot -journal: the next merge lets SQLite roll it back and merges
// into the content the destination had before that write.
TEST(WorkingCopy, AHotJournalBesideTheDestinationIsRolledBack) {
  TempDir dir;
  const std::string live = dir.file("live.db");
  ASSERT_TRUE(ExecSql(live, "pragma journal_mode=delete; create table t(id integer primary key, v text, b blob);" +
                                InsertSeries("t", 1, 300)));
  const char* const rows =
      "select count(*) as n, sum(v like 'row %') as old, sum(length(b)) as bytes, max(id) as top from t";
  const std::string before = corvane_test::DumpQuery(live, rows);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &writer), SQLITE_OK);
  // A tiny cache makes the change spill into the database file before commit.
  ASSERT_EQ(sqlite3_exec(writer, "pragma cache_size=2; begin; update t set v = 'half', b = randomblob(400);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string dest = dir.file("sms.db");
  fs::copy_file(live, dest);
  fs::copy_file(live + "-journal", dest + "-journal");
  sqlite3_close(writer);
  ASSERT_NE(ReadFile(dest), ReadFile(live)) << "the write did not reach the file";

  Merger merger;
  EXPECT_EQ(MergeThroughCopy(merger, dest,
                                           [](const std::string& copy) {
                                             ExecSql(copy, "insert into t(id, v) values (1000, 'merged')");
                                             return MERGE_OK;
                                           }),
            MERGE_OK);
  EXPECT_EQ(before, "n=300|old=300|bytes=90000|top=300\n");
  EXPECT_EQ(corvane_test::DumpQuery(dest, rows), "n=301|old=300|bytes=90000|top=1000\n");
  EXPECT_EQ(IntegrityCheck(dest), "integrity_check='ok'\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"live.db", "sms.db"}));
}

// A destination written with backslashes ("x\y\z.db" is read as x/y/z.db) has
// its copy in folders that may not exist: those the merge makes go with it.
TEST(WorkingCopy, FoldersMadeForTheCopyAreRemovedWithIt) {
  const struct {
    const char* name;
    const char* existing;  // a folder of the user's, or ""
  } cases[] = {
      {"a\\b.db", ""},
      {"x\\y\\z.db", ""},
      {"x\\y\\z.db", "x"},
  };
  for (const auto& c : cases) {
    for (int result : {int(MERGE_OK), SQLITE_FULL}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(result));
      TempDir dir;
      const std::string dest = dir.file(c.name);
      ASSERT_TRUE(ExecSql(dest, "create table t(v text);"));
      if (*c.existing) fs::create_directory(dir.file(c.existing));
      const auto before = Listing(dir.path());
      Merger merger;
      EXPECT_EQ(MergeThroughCopy(merger, dest,
                                               [&](const std::string& copy) {
                                                 EXPECT_TRUE(FileExists(copy));
                                                 ExecSql(copy, "insert into t values ('merged')");
                                                 return result;
                                               }),
                result);
      EXPECT_EQ(Listing(dir.path()), before);
      if (*c.existing) {
        EXPECT_TRUE(Listing(dir.file(c.existing)).empty());
      }
      EXPECT_EQ(QueryInt(dest, "select count(*) from t"), result == MERGE_OK ? 1 : 0);
    }
  }
}

// Two databases of one app side by side share the copies' folder: each is
// put back on its own, and removed in the reverse order of their making the
// folder goes with the last. A second copy of a file whose copy lives is
// refused and leaves the first alone.
TEST(WorkingCopy, TwoCopiesInOneFolder) {
  TempDir dir;
  const std::string one = dir.file("MM.sqlite"), two = dir.file("WCDB_Contact.sqlite");
  for (const std::string& dest : {one, two}) {
    ASSERT_TRUE(ExecSql(dest, "create table t(v text); insert into t values ('old');"));
  }
  corvane::WorkingCopy copyOne, copyTwo, again;
  ASSERT_EQ(corvane::MakeWorkingCopy(one, &copyOne).code, SQLITE_OK);
  ASSERT_EQ(corvane::MakeWorkingCopy(two, &copyTwo).code, SQLITE_OK);
  EXPECT_EQ(copyTwo.folder, copyOne.folder);
  EXPECT_EQ(copyOne.createdFolders, std::vector<std::string>{dir.file("temp")});
  EXPECT_TRUE(copyTwo.createdFolders.empty());
  const corvane::Status refused = corvane::MakeWorkingCopy(one, &again);
  EXPECT_EQ(refused.code, MERGE_ERR_PARAM);
  EXPECT_NE(refused.what.find(copyOne.file), std::string::npos) << refused.what;
  EXPECT_TRUE(again.file.empty());

  ASSERT_TRUE(ExecSql(copyOne.file, "insert into t values ('merged one')"));
  ASSERT_TRUE(ExecSql(copyTwo.file, "insert into t values ('merged two')"));
  EXPECT_EQ(corvane::CopyBackWorkingCopy(copyOne, copyOne.destination).code, SQLITE_OK);
  EXPECT_EQ(corvane::CopyBackWorkingCopy(copyTwo, copyTwo.destination).code, SQLITE_OK);
  corvane::RemoveWorkingCopy(copyTwo);
  corvane::RemoveWorkingCopy(copyOne);
  EXPECT_EQ(DumpTable(one, "t"), "v='old'\nv='merged one'\n");
  EXPECT_EQ(DumpTable(two, "t"), "v='old'\nv='merged two'\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"MM.sqlite", "WCDB_Contact.sqlite"}));
}

// A host that drives the WeChat pair's working copies itself: both files
// copied into "temp", merged there, put back by CoverDestDB() (the
// destination unchanged before it), and removed with the folder.
TEST(WorkingCopy, AHostDrivesTheWeChatPairThroughCopies) {
  TempDir dir;
  wechat_test::Side dst = wechat_test::MakeSide(dir, "dst");
  wechat_test::Side src = wechat_test::MakeSide(dir, "src");
  const wechat_test::Msg hello{int64_t{1001}, int64_t{1700000000}, std::string("hello")};
  dst.AddContact("wxid_alice");
  dst.AddMessages("wxid_alice", {hello});
  src.AddContact("wxid_alice");
  src.AddContact("wxid_dave", "dave");
  src.AddMessages("wxid_alice", {hello, {int64_t{1002}, int64_t{1700000010}, std::string("b")}});
  src.AddMessages("wxid_dave", {{int64_t{3}, int64_t{1700000020}, std::string("c")}});
  const std::string aliceBefore = dst.Messages("wxid_alice");
  const auto filesBefore = Listing(dir.file("dst"));

  CWechat merger;
  merger.SetSourceDBFilePath(src.Pair());
  merger.CreateDestDBtempPath(dst.Pair());
  ASSERT_EQ(merger.LastWorkingCopyResult(), 0) << merger.LastWorkingCopyError();
  EXPECT_TRUE(FileExists(dir.file("dst/temp/MM.sqlite")));
  EXPECT_TRUE(FileExists(dir.file("dst/temp/WCDB_Contact.sqlite")));
  ASSERT_EQ(merger.MergeData(CWechat::MERGE_KIND_ALL_DATA, "", ""), MERGE_OK);
  EXPECT_EQ(dst.Messages("wxid_alice"), aliceBefore);  // not put back yet
  merger.CoverDestDB();
  EXPECT_EQ(merger.LastCoverResult(), 0) << merger.LastWorkingCopyError();
  merger.RemoveDestDBtempPath();

  EXPECT_EQ(dst.Messages("wxid_alice"), src.Messages("wxid_alice"));
  EXPECT_EQ(dst.Messages("wxid_dave"), src.Messages("wxid_dave"));
  EXPECT_EQ(QueryInt(dst.contacts, "select count(*) from Friend where userName = 'wxid_dave'"), 1);
  EXPECT_EQ(Listing(dir.file("dst")), filesBefore);
}

// The interface's CoverDestDB, the one a host of the installed library
// calls, puts the pair's copies back over the pair it names. A text that is
// no pair puts nothing back and says so; so does a pair whose two paths name
// one file, which would be left holding the contacts, its messages gone.
// The right pair still can be put back afterwards.
TEST(WorkingCopy, TheInterfacePutsTheWeChatPairsCopiesBack) {
  TempDir dir;
  wechat_test::Side dst = wechat_test::MakeSide(dir, "dst");
  wechat_test::Side src = wechat_test::MakeSide(dir, "src");
  const std::string messagesBefore = DumpDatabase(dst.messages), contactsBefore = DumpDatabase(dst.contacts);
  src.AddContact("wxid_dave", "dave");
  src.AddMessages("wxid_dave", {{int64_t{3}, int64_t{1700000020}, std::string("c")}});
  CWechat merger;
  merger.SetSourceDBFilePath(src.Pair());
  merger.CreateDestDBtempPath(dst.Pair());
  ASSERT_EQ(merger.LastWorkingCopyResult(), 0) << merger.LastWorkingCopyError();
  ASSERT_EQ(merger.MergeData(CWechat::MERGE_KIND_ALL_DATA, "", ""), MERGE_OK) << merger.LastMergeError();
  const std::string otherSpelling = dir.file("dst/../dst/MM.sqlite");
  CIMergeBase& host = merger;
  for (const std::string& refused : {dst.messages, dst.messages + "^#^#" + dst.messages,
                                     dst.messages + "^#^#" + otherSpelling, dst.contacts + "^#^#" + dst.contacts}) {
    SCOPED_TRACE(refused);
    host.CoverDestDB(refused);
    EXPECT_EQ(merger.LastCoverResult(), MERGE_ERR_FAILED);
    EXPECT_NE(merger.LastWorkingCopyError(), "");
    EXPECT_EQ(DumpDatabase(dst.messages), messagesBefore);
    EXPECT_EQ(DumpDatabase(dst.contacts), contactsBefore);
  }
  host.CoverDestDB(dst.Pair());
  EXPECT_EQ(merger.LastCoverResult(), 0) << merger.LastWorkingCopyError();
  host.RemoveDestDBtempPath();

  EXPECT_EQ(dst.Messages("wxid_dave"), src.Messages("wxid_dave"));
  EXPECT_EQ(QueryInt(dst.contacts, "select count(*) from Friend where userName = 'wxid_dave'"), 1);
  EXPECT_FALSE(fs::exists(dir.file("dst/temp")));
}

// Two sources merged in a row into the same pair of copies: the second
// MergeData reads its own source's conversations, not the first one's again.
TEST(WorkingCopy, TheWeChatPairsCopiesTakeTwoSourcesInARow) {
  TempDir dir;
  wechat_test::Side dst = wechat_test::MakeSide(dir, "dst");
  wechat_test::Side first = wechat_test::MakeSide(dir, "first");
  wechat_test::Side second = wechat_test::MakeSide(dir, "second");
  dst.AddContact("wxid_alice");
  dst.AddMessages("wxid_alice", {{int64_t{1001}, int64_t{1700000000}, std::string("hello")}});
  first.AddContact("wxid_alice");
  first.AddMessages("wxid_alice", {{int64_t{1002}, int64_t{1700000010}, std::string("from the first")}});
  second.AddContact("wxid_bob", "bob");
  second.AddMessages("wxid_bob", {{int64_t{2001}, int64_t{1700000020}, std::string("from the second")}});

  CWechat merger;
  merger.CreateDestDBtempPath(dst.Pair());
  ASSERT_EQ(merger.LastWorkingCopyResult(), 0) << merger.LastWorkingCopyError();
  for (const wechat_test::Side* source : {&first, &second}) {
    merger.SetSourceDBFilePath(source->Pair());
    EXPECT_EQ(merger.MergeData(CWechat::MERGE_KIND_ALL_DATA, "", ""), MERGE_OK) << merger.LastMergeError();
  }
  merger.CoverDestDB();
  EXPECT_EQ(merger.LastCoverResult(), 0) << merger.LastWorkingCopyError();
  merger.RemoveDestDBtempPath();
  EXPECT_EQ(QueryInt(dst.messages, "select count(*) from " + wechat_test::TableOf("wxid_alice")), 2);
  EXPECT_EQ(dst.Messages("wxid_bob"), second.Messages("wxid_bob"));
  EXPECT_EQ(QueryInt(dst.contacts, "select count(*) from Friend"), 2);
}

// A second CreateDestDBtempPath that makes no copies (an empty or half
// pair) leaves none of the first: MergeData then has no copies to merge into.
TEST(WorkingCopy, TheWeChatPairsNextCopiesThatCannotBeMadeLeaveNoneOfTheLast) {
  for (const char* next : {"", "MM.sqlite"}) {
    SCOPED_TRACE(std::string("then \"") + next + "\"");
    TempDir dir;
    wechat_test::Side dst = wechat_test::MakeSide(dir, "dst");
    wechat_test::Side src = wechat_test::MakeSide(dir, "src");
    src.AddContact("wxid_alice");
    src.AddMessages("wxid_alice", {{int64_t{1}, int64_t{1700000000}, std::string("hello")}});
    CWechat merger;
    merger.SetSourceDBFilePath(src.Pair());
    merger.CreateDestDBtempPath(dst.Pair());
    ASSERT_TRUE(FileExists(dir.file("dst/temp/MM.sqlite")));
    merger.CreateDestDBtempPath(next);
    EXPECT_FALSE(fs::exists(dir.file("dst/temp")));
    EXPECT_NE(merger.LastWorkingCopyResult(), 0);
    EXPECT_NE(merger.MergeData(CWechat::MERGE_KIND_ALL_DATA, "", ""), MERGE_OK);
  }
}

// Mergers on several threads, each making the copy of its own destination in
// one folder at the same moment: each gets its copy (the "temp" folder one
// of them makes is there for the others too), and once all are removed no
// copy is left.
TEST(WorkingCopy, CopiesOfSeveralDestinationsInOneFolderAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  TempDir dir;
  int failures = 0;
  std::string why;
  for (int round = 0; round < kRounds && failures == 0; ++round) {
    const std::string folder = dir.file("r" + std::to_string(round));
    fs::create_directory(folder);
    std::vector<std::string> dests;
    for (int t = 0; t < kThreads; ++t) {
      dests.push_back(folder + "/d" + std::to_string(t) + ".db");
      ASSERT_TRUE(ExecSql(dests.back(), "create table t(v text); insert into t values ('x');"));
    }
    std::vector<std::unique_ptr<Merger>> mergers;
    for (int t = 0; t < kThreads; ++t) mergers.push_back(std::make_unique<Merger>());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        mergers[t]->CreateDestDBtempPath(dests[t]);
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      if (mergers[t]->destDBtempPath.empty()) {
        ++failures;
        why = mergers[t]->LastWorkingCopyError();
      }
    }
    mergers.clear();  // each removes its copy
    EXPECT_EQ(Listing(folder).size(), static_cast<size_t>(kThreads) + (fs::exists(folder + "/temp") ? 1 : 0));
    if (fs::exists(folder + "/temp")) {
      EXPECT_EQ(Listing(folder + "/temp"), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(failures, 0) << why;
}

// A relative destination whose name begins with "file:" is a file name: its
// copy and the copy back never go where SQLite would read a URI.
TEST(WorkingCopy, ADestinationNamedLikeAUriIsAFileName) {
  TempDir dir;
  fs::create_directory(dir.file("file:d"));
  ASSERT_TRUE(ExecSql(dir.file("file:d/store.db"), "create table t(v text);"));
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Merger merger;
  const int rc = MergeThroughCopy(merger, "file:d/store.db", [](const std::string& copy) {
    ExecSql("./" + copy, "insert into t values ('merged')");
    return MERGE_OK;
  });
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(rc, MERGE_OK);
  EXPECT_EQ(DumpTable(dir.file("file:d/store.db"), "t"), "v='merged'\n");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"file:d"});
  EXPECT_EQ(Listing(dir.file("file:d")), std::vector<std::string>{"store.db"});
}

}  // namespace
