// Finding the account owner's conversation through the backup manifest
// beside the source: the path rules, the first-row test, and that the
// manifest is only ever read (a missing one is not created, a WAL one leaves
// no side file).
#include "merge/wechat/WeChatOwner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "merge/db/CSQLiteDB.h"
#include "merge/wechat/wechat_stores.h"

using namespace corvane::wechat;
using namespace corvane_test;
using wechat_test::Msg;

namespace {

// Thirty-two lower-case hex digits. The tests use it both as the account folder under Documents
// and as the suffix of the Chat_ table, and the owner is found only when the two agree.
const std::string kAccount = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Runs the search as a caller would and returns the md5s it found. Without rc, a nonzero result
// code fails the test, so each plain call also asserts success; a test that expects an error must
// pass rc and check the code itself.
std::vector<std::string> Owners(const wechat_test::Side& side, int* rc = nullptr) {
  CSQLiteDB messages;
  EXPECT_EQ(messages.OpenReadOnlyDB(side.messages.c_str()), 0);
  CSQLiteDB manifest;
  std::vector<std::string> md5s;
  // The manifest handle goes in unopened. The code is kept as a plain int, so both databases can
  // be closed before returning; callers go on to list, delete or rewrite the files.
  const int result = FindOwnerConversations(side.messages, messages, &manifest, &md5s).code;
  manifest.CloseDB();
  messages.CloseDB();
  if (rc != nullptr) *rc = result;
  else EXPECT_EQ(result, 0);
  return md5s;
}

// The first parent_path drops the file name and the second the folder around it, so
// /backups/0a1b/3a/3a5b7c gives /backups/0a1b.
std::string BackupFolder(const wechat_test::Side& side) {
  return std::filesystem::path(side.messages).parent_path().parent_path().string();
}

// Paths relative to the folder, subfolders included. A set makes two listings comparable, since
// directory iteration has no fixed order. It shows files that appear or vanish, not changed
// contents.
std::set<std::string> FilesUnder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    names.insert(std::filesystem::relative(e.path(), folder).string());
  return names;
}

}  // namespace

// Both kinds of slash separate folders, and the result uses forward slashes. Two separators are
// needed: /3a/3a5b7c still reaches the root, while 3a/3a5b7c has no second folder to climb from
// and gives an empty path.
TEST(WeChatOwner, TheManifestLiesTwoFoldersAboveTheMessageDatabase) {
  struct Case {
    const char* path;
    const char* manifest;
  } cases[] = {
      {"/backups/0a1b/3a/3a5b7c", "/backups/0a1b/Manifest.db"},
      {"C:\\backups\\0a1b\\3a\\3a5b7c", "C:/backups/0a1b/Manifest.db"},
      {"/backups/0a1b/3a\\3a5b7c", "/backups/0a1b/Manifest.db"},
      {"/3a/3a5b7c", "/Manifest.db"},
      {"3a/3a5b7c", ""},
      {"3a5b7c", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ManifestPathFor(c.path), c.manifest) << c.path;
}

// The whole path must match, case included, with 32 lower-case hex digits as the folder. The near
// misses each break one part: a -wal suffix, db for DB, an extra folder, another root, or 31 and
// 33 digits.
TEST(WeChatOwner, OnlyTheExactContactDatabasePathNamesAnAccount) {
  struct Case {
    std::string relativePath;
    std::string account;
  } cases[] = {
      {"Documents/" + kAccount + "/DB/WCDB_Contact.sqlite", kAccount},
      {"Documents/" + kAccount + "/DB/WCDB_Contact.sqlite-wal", ""},
      {"Documents/" + kAccount + "/db/WCDB_Contact.sqlite", ""},
      {"Documents/" + kAccount + "/DB/Old/WCDB_Contact.sqlite", ""},
      {"Library/" + kAccount + "/DB/WCDB_Contact.sqlite", ""},
      {"Documents/A1B2C3D4E5F60718293A4B5C6D7E8F90/DB/WCDB_Contact.sqlite", ""},
      {"Documents/" + kAccount.substr(1) + "/DB/WCDB_Contact.sqlite", ""},
      {"Documents/" + kAccount + "0/DB/WCDB_Contact.sqlite", ""},
      {"Documents/x/DB/WCDB_Contact.sqlite", ""},  // shorter than any real one
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountFolderOf(c.relativePath), c.account) << c.relativePath;
}

// The first row alone decides: a MesSvrID of 0 or NULL there means no owner, even if a later row
// has 9. The value may exceed 32 bits or be stored as text; 1 << 40 and "1099511627776" are the
// same number.
TEST(WeChatOwner, TheAccountsTableCountsWhenItsFirstMessageWentThroughTheServer) {
  struct Case {
    const char* what;
    std::vector<Msg> messages;
    bool owner;
    // The app's own index of the table on MesSvrID: the first message is
    // still the first in the table, not the lowest id.
    bool indexed = false;
  } cases[] = {
      {"first MesSvrID 7", {{int64_t{7}, int64_t{1}, "a"}}, true},
      {"first MesSvrID above 2^31", {{int64_t{1} << 40, int64_t{1}, "a"}}, true},
      {"first MesSvrID above 2^31 as text", {{std::string("1099511627776"), int64_t{1}, "a"}}, true},
      {"first 0, later 9", {{int64_t{0}, int64_t{1}, "a"}, {int64_t{9}, int64_t{2}, "b"}}, false},
      {"first NULL", {{nullptr, int64_t{1}, "a"}, {int64_t{9}, int64_t{2}, "b"}}, false},
      {"empty table", {}, false},
      {"indexed, first 7, later 0", {{int64_t{7}, int64_t{1}, "a"}, {int64_t{0}, int64_t{2}, "b"}}, true, true},
      {"indexed, first 7, later NULL", {{int64_t{7}, int64_t{1}, "a"}, {nullptr, int64_t{2}, "b"}}, true, true},
      {"indexed, first 0, later 9", {{int64_t{0}, int64_t{1}, "a"}, {int64_t{9}, int64_t{2}, "b"}}, false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    wechat_test::Side side = wechat_test::MakeBackupSide(dir, "backup", kAccount);
    side.AddTable("Chat_" + kAccount, c.messages);
    // SQLite may answer a query that needs just MesSvrID from this index, in value order. NULL and
    // 0 sort before 7, so a search without an explicit row order could see the later message first
    // and miss the owner.
    if (c.indexed) {
      ASSERT_TRUE(ExecSql(side.messages,
                          "create index Chat_" + kAccount + "_Index on Chat_" + kAccount + " (MesSvrID)"));
    }
    EXPECT_EQ(Owners(side), c.owner ? std::vector<std::string>{kAccount} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(WeChatOwner, NoOwnerWithoutItsTableOrOutsideABackupAndNothingIsCreated) {
  TempDir dir;
  wechat_test::Side side = wechat_test::MakeBackupSide(dir, "backup", kAccount);
  EXPECT_TRUE(Owners(side).empty());  // the manifest names the account, the table is missing

  // With the table added the same side has an owner, which proves that the empty results below
  // come from the manifest alone.
  side.AddTable("Chat_" + kAccount, {{int64_t{7}, int64_t{1}, "a"}});
  ASSERT_EQ(Owners(side).size(), 1u);
  std::filesystem::remove(BackupFolder(side) + "/Manifest.db");
  // Taken after the removal, so a Manifest.db created by merely opening it would show up as an
  // extra name.
  const std::set<std::string> before = FilesUnder(dir.path());
  EXPECT_TRUE(Owners(side).empty());
  EXPECT_EQ(FilesUnder(dir.path()), before);

  // A manifest without a Files table lists nothing.
  ASSERT_TRUE(ExecSql(BackupFolder(side) + "/Manifest.db", "create table Properties (key text)"));
  // Owners is called without rc, so the missing Files table must yield an empty list with code 0,
  // not an SQL error.
  EXPECT_TRUE(Owners(side).empty());
}

TEST(WeChatOwner, RepeatedManifestRowsGiveOneOwnerAndOtherAppsDoNotCount) {
  TempDir dir;
  wechat_test::Side side = wechat_test::MakeBackupSide(dir, "backup", kAccount);
  side.AddTable("Chat_" + kAccount, {{int64_t{7}, int64_t{1}, "a"}});
  const std::string other = "ffffffffffffffffffffffffffffffff";
  // This table would qualify by its first message, which leaves the domain of its manifest row as
  // the reason it is not an owner.
  side.AddTable("Chat_" + other, {{int64_t{7}, int64_t{1}, "a"}});
  const std::string manifest = BackupFolder(side) + "/Manifest.db";
  // The side's manifest already lists the account, so f1 repeats it under a second fileID; the
  // result must still hold it once.
  ASSERT_TRUE(InsertRows(manifest, "Files", {"fileID", "domain", "relativePath"},
                         {{std::string("f1"), std::string("AppDomain-com.tencent.xin"),
                           "Documents/" + kAccount + "/DB/WCDB_Contact.sqlite"},
                          {std::string("f2"), std::string("AppDomain-com.example.other"),
                           "Documents/" + other + "/DB/WCDB_Contact.sqlite"}}));
  EXPECT_EQ(Owners(side), std::vector<std::string>{kAccount});
}

TEST(WeChatOwner, AManifestThatIsNoDatabaseIsAnErrorAndAWalOneLeavesNothingBehind) {
  TempDir dir;
  wechat_test::Side side = wechat_test::MakeBackupSide(dir, "backup", kAccount);
  side.AddTable("Chat_" + kAccount, {{int64_t{7}, int64_t{1}, "a"}});
  const std::string manifest = BackupFolder(side) + "/Manifest.db";

  // WAL mode is recorded in the database file and so outlasts this connection. An ordinary later
  // reader would create -wal and -shm files beside the manifest.
  ASSERT_TRUE(ExecSql(manifest, "pragma journal_mode = wal"));
  const std::set<std::string> before = FilesUnder(dir.path());
  EXPECT_EQ(Owners(side).size(), 1u);
  EXPECT_EQ(FilesUnder(dir.path()), before);

  std::filesystem::remove(manifest);
  { std::ofstream(manifest) << "this is not a database, but it is long enough to be read as one"; }
  // Passing rc turns off the zero check inside Owners. An unreadable manifest must be told apart
  // from one that lists no account, though both give an empty list.
  int rc = 0;
  EXPECT_TRUE(Owners(side, &rc).empty());
  EXPECT_EQ(rc, 26);  // SQLITE_NOTADB
}

// The message database named another way than by its full path in the
// backup: relative to the current folder (the backup's own, or the file's),
// or through a symbolic link that lies elsewhere. Its owner is the same.
TEST(WeChatOwner, IsFoundWhateverNameTheMessageDatabaseIsGiven) {
  TempDir dir;
  wechat_test::Side side = wechat_test::MakeBackupSide(dir, "backup", kAccount);
  side.AddTable("Chat_" + kAccount, {{int64_t{7}, int64_t{1}, "a"}});
  const std::filesystem::path file(side.messages);
  const std::string elsewhere = dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere + "/links");
  // Climbing two folders from the link's own name leads to elsewhere, which has no Manifest.db, so
  // the link must be resolved before the path rule applies.
  std::filesystem::create_symlink(file, elsewhere + "/links/MM.sqlite");
  struct Case {
    const char* what;
    // An empty cwd leaves the current folder alone. The relative names have too few folders for
    // ManifestPathFor, which gives an empty path for 3a/3a5b7c, so they must be made absolute
    // first.
    std::string cwd, path;
  } cases[] = {
      {"relative to the backup", BackupFolder(side), file.parent_path().filename() / file.filename()},
      {"relative to its folder", file.parent_path(), file.filename()},
      {"through a link elsewhere", "", elsewhere + "/links/MM.sqlite"},
  };
  // The current folder belongs to the whole process. It is saved here and restored after each
  // search, before the next case and before the temporary folder goes away.
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const Case& c : cases) {
    if (!c.cwd.empty()) std::filesystem::current_path(c.cwd);
    wechat_test::Side named = side;
    named.messages = c.path;
    const std::vector<std::string> owners = Owners(named);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(owners, std::vector<std::string>{kAccount}) << c.what;
  }
}
