// Sources where they are found: on read-only media (a WAL database whose
// -shm cannot be made beside it), and under names SQLite would otherwise read
// as URIs ("file:...").
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "merge/db/CSQLiteDB.h"
#include "support/read_only_folder.h"
#include "messages_gen.h"
#include "support/test_support.h"
#include "whatsapp_gen.h"

namespace fs = std::filesystem;

namespace corvane_test {
namespace {

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using corvane_test::kSessionTable;

// A WAL database whose last rows are only in its -wal, and no -shm beside
// it: as a backup copied off a phone (or an app killed) leaves it.
void MakeWalSource(const std::string& path, const std::string& setup, const std::string& pending) {
  const std::string live = path + ".live";
  ASSERT_TRUE(ExecSql(live, setup));
  ASSERT_TRUE(CopyWithPendingWal(live, path, pending));
  fs::remove(live);
}

// A source on read-only media is read through a private copy of the
// database and its -wal (so rows only in the -wal arrive), removed when the
// source is closed; the media is only read.
TEST(SourceOnReadOnlyMedia, IsReadWithTheRowsOfItsWal) {
  TempDir dir;
  const std::string media = dir.file("media"), scratch = dir.file("scratch");
  fs::create_directory(media);
  fs::create_directory(scratch);
  const std::string source = media + "/session.db";
  MakeWalSource(source, std::string(kSessionTable) +
                            "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);",
                "insert into SessionAbstract values ('b', 2, 0, 0, 0, 'only in the wal', null);");
  ASSERT_FALSE(HasFatalFailure());
  const std::string dest = dir.file("dest.db");
  ASSERT_TRUE(ExecSql(dest, std::string(kSessionTable)));
  const auto mediaBefore = Listing(media);
  const std::string walBefore = ReadFile(source + "-wal");

  WithReadOnlyFolder(media, [&]() -> std::string {
    setenv("TMPDIR", scratch.c_str(), 1);
    std::string wrong;
    CSQLiteDB db;
    int rc = db.OpenReadOnlyDB(source.c_str());
    if (rc != SQLITE_OK) return "open gave " + std::to_string(rc);
    CSQLiteStatement st;
    if (st.Prepare(db, "select group_concat(UsrName) from SessionAbstract") != SQLITE_OK ||
        st.Step() != SQLITE_ROW || st.ColumnString(0) != "a,b") {
      wrong += "rows: " + st.ColumnString(0) + "\n";
    }
    st.Finalize();
    if (db.DoSQLexec("delete from SessionAbstract") == SQLITE_OK) wrong += "the copy took a write\n";
    db.CloseDB();
    if (!Listing(scratch).empty()) wrong += "the private copy stayed\n";

    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
    rc = merger->MergeAllData(dest, source);
    if (rc != MERGE_OK) wrong += "merge gave " + std::to_string(rc) + "\n";
    if (!Listing(scratch).empty()) wrong += "the merge's private copy stayed\n";
    return wrong;
  });
  EXPECT_EQ(DumpQuery(dest, "select UsrName, ConStrRes1 from SessionAbstract order by UsrName"),
            "UsrName='a'|ConStrRes1='a'\nUsrName='b'|ConStrRes1='only in the wal'\n");
  EXPECT_EQ(Listing(media), mediaBefore);
  EXPECT_EQ(ReadFile(source + "-wal"), walBefore);
}

// Given by a symbolic link from elsewhere, the source on read-only media
// still arrives whole: its -wal is the one beside the file the link names.
TEST(SourceOnReadOnlyMedia, IsReadThroughASymbolicLinkWithTheRowsOfItsWal) {
  TempDir dir;
  const std::string media = dir.file("media");
  fs::create_directory(media);
  const std::string source = media + "/session.db", link = dir.file("link.db");
  MakeWalSource(source, std::string(kSessionTable) +
                            "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);",
                "insert into SessionAbstract values ('b', 2, 0, 0, 0, 'only in the wal', null);");
  ASSERT_FALSE(HasFatalFailure());
  fs::create_symlink(source, link);
  const std::string dest = dir.file("dest.db");
  ASSERT_TRUE(ExecSql(dest, std::string(kSessionTable)));
  WithReadOnlyFolder(media, [&]() -> std::string {
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
    const int rc = merger->MergeAllData(dest, link);
    return rc == MERGE_OK ? "" : "merge gave " + std::to_string(rc);
  });
  EXPECT_EQ(DumpQuery(dest, "select UsrName, ConStrRes1 from SessionAbstract order by UsrName"),
            "UsrName='a'|ConStrRes1='a'\nUsrName='b'|ConStrRes1='only in the wal'\n");
}

// A source copied while its app was mid-transaction holds changes that never
// committed, and the hot journal that undoes them: a read-only connection
// cannot roll it back, and a copy without the journal would show those
// changes (in a tree they leave out of order). The merge never takes them.
TEST(SourceWithHotJournal, NeverGivesTheDestinationWhatDidNotCommit) {
  TempDir dir;
  const std::string live = dir.file("live.db"), source = dir.file("session.db");
  ASSERT_TRUE(corvane_test::SessionListWithHotJournal(live, source, 2000, "committed"));
  const std::string dest = dir.file("dest.db");
  ASSERT_TRUE(ExecSql(dest, kSessionTable));
  const std::string sourceBefore = ReadFile(source) + ReadFile(source + "-journal");

  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  const int rc = merger->MergeAllData(dest, source);
  const std::string held =
      DumpQuery(dest, "select ConStrRes1, count(*) as n from SessionAbstract group by 1");
  // Either what committed, or nothing at all with the merge's failure said.
  if (rc == MERGE_OK) {
    EXPECT_EQ(held, "ConStrRes1='committed'|n=2000\n");
  } else {
    EXPECT_EQ(held, "");
  }
  EXPECT_EQ(ReadFile(source) + ReadFile(source + "-journal"), sourceBefore);
}

// A source whose path is longer than SQLite opens (512 bytes) is read
// through a private copy all the same, whatever its journal mode.
TEST(SourcePaths, APathLongerThanSQLiteTakesIsReadThroughACopy) {
  TempDir dir;
  std::string folder = dir.path();
  while (folder.size() < 600) folder += "/" + std::string(60, 'f');
  fs::create_directories(folder);
  const std::string source = folder + "/session.db", dest = dir.file("dest.db");
  ASSERT_TRUE(ExecSql(dir.file("short.db"),
                      std::string(kSessionTable) +
                          "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);"));
  fs::copy_file(dir.file("short.db"), source);
  ASSERT_TRUE(ExecSql(dest, kSessionTable));
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  EXPECT_EQ(merger->MergeAllData(dest, source), MERGE_OK) << merger->LastMergeError();
  EXPECT_EQ(QueryInt(dest, "select count(*) from SessionAbstract"), 1);
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"session.db"});
}

// Paths are file names: one that begins with "file:" names that file, in the
// current folder, and is never read as a URI (which would open, or create,
// another file).
TEST(SourcePaths, ANameBeginningWithFileIsAFileName) {
  TempDir dir;
  ASSERT_TRUE(ExecSql(dir.file("file:src.db"), std::string(kSessionTable) +
                                                  "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);"));
  ASSERT_TRUE(ExecSql(dir.file("file:dst.db"), kSessionTable));
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  const int rc = merger->MergeAllData("file:dst.db", "file:src.db");
  CSQLiteDB db;
  const int opened = db.OpenReadOnlyDB("file:src.db?mode=memory");
  db.CloseDB();
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(rc, MERGE_OK);
  EXPECT_EQ(opened, SQLITE_CANTOPEN);  // no such file: not a database in memory
  EXPECT_EQ(QueryInt(dir.file("file:dst.db"), "select count(*) from SessionAbstract"), 1);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"file:dst.db", "file:src.db"}));
}

// Only a WeChat side is a pair of paths: for the mergers of one file, a
// path that holds "^#^#" names that one file, whatever the text before the
// mark names (here a folder).
TEST(SourcePaths, APathHoldingThePairMarkNamesOneFile) {
  for (int type : {MERGE_TYPE_WHATSAPP, MERGE_TYPE_MESSAGES}) {
    SCOPED_TRACE(type);
    TempDir dir;
    fs::create_directories(dir.file("backup"));
    const std::string dest = dir.file("backup^#^#dest.sqlite"), source = dir.file("backup^#^#source.sqlite");
    const std::string made =
        type == MERGE_TYPE_WHATSAPP
            ? corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(), dest, source)
            : corvane_storegen::GenerateMessagesPair(corvane_storegen::MessagesGenParams::Small(), dest, source);
    ASSERT_EQ(made, "");
    const std::string before = DumpDatabase(dest);
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(type));
    EXPECT_EQ(merger->MergeAllData(dest, source), MERGE_OK) << merger->LastMergeError();
    EXPECT_TRUE(DumpDatabase(dest) != before) << "nothing was merged";
  }
}

}  // namespace
}  // namespace corvane_test
