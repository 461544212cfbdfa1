// The WeChat message and contact merger (MergeFactory(4)) end to end on real
// SQLite files in the app's schemas: what arrives and what does not, merging
// twice, the layouts it meets, the owner's conversation, and that every
// refusal, stop and failure leaves both destination files as they were with
// nothing beside them.
#include "merge/wechat/CWechat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "corvane/Corvane.h"
#include "merge/wechat/wechat_stores.h"

using namespace corvane_test;
using wechat_test::FilesUnder;
using wechat_test::Line;
using wechat_test::Msg;
using wechat_test::Side;
using wechat_test::TableOf;

namespace {

// The owner's account folder (the MD5 of the owner's user name).
const std::string kAccount = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kOwnerTable = "Chat_" + kAccount;

// A destination in a folder of its own, and a source inside an iOS backup
// whose manifest names the owner's account.
struct Pair {
  TempDir dir;
  Side dst = wechat_test::MakeSide(dir, "dst");
  Side src = wechat_test::MakeBackupSide(dir, "backup", kAccount);
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_WECHAT)};

  int Merge() { return merger->MergeAllData(dst.Pair(), src.Pair()); }
  std::map<std::string, std::string> Files() const { return FilesUnder(dir.path()); }
};

const Msg kHello{int64_t{1001}, int64_t{1700000000}, std::string("hello")};
const Msg kLocal{int64_t{0}, int64_t{1700000100}, std::string("you recalled a message"),
                 int64_t{10000}, int64_t{1}};

}  // namespace

TEST(WeChatMerge, AddsNewContactsConversationsAndMessagesAndNothingTwice) {
  Pair p;
  p.dst.AddContact("wxid_alice");
  p.dst.AddContact("wxid_bob");
  p.dst.AddMessages("wxid_alice", {kHello, kLocal});
  p.src.AddContact("wxid_alice", "alice in the newer backup");
  p.src.AddContact("wxid_bob");
  p.src.AddContact("wxid_carol", "carol");
  // Alice: the old two, one later message, and one that never went through
  // the server in the same second as the old local one, with another text.
  p.src.AddMessages("wxid_alice",
                    {kHello, kLocal, {int64_t{1003}, int64_t{1700000200}, std::string("later")},
                     {int64_t{0}, int64_t{1700000100}, std::string("another notice"),
                      int64_t{10000}, int64_t{1}}});
  // Carol, new: 64-bit values, a zero byte in a text, a NULL Des.
  const std::string zero("a\0b", 3);
  p.src.AddMessages("wxid_carol", {{int64_t{1} << 62, int64_t{1} << 33, zero, int64_t{1}, nullptr},
                                   {int64_t{7}, int64_t{1700000300}, std::string("second")}});
  // The owner's own conversation, which no Friend row names.
  p.src.AddTable(kOwnerTable, {{int64_t{5}, int64_t{1700000400}, std::string("note to self")}});
  // Bob, whose contact the destination has but not his table yet.
  p.src.AddMessages("wxid_bob", {{int64_t{8}, int64_t{1700000600}, std::string("bob here")}});
  // A stranger's table (no contact) is not merged.
  p.src.AddMessages("wxid_stranger", {{int64_t{9}, int64_t{1700000500}, std::string("hi?")}});
  const std::string aliceAndBob = DumpQuery(p.dst.contacts, "select * from Friend");

  testing::internal::CaptureStdout();
  ASSERT_EQ(p.Merge(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ID not NUll\n");  // Bob's contact

  EXPECT_EQ(p.dst.Messages("wxid_alice"),
            Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                Line(1, "0", 1700000100, "'you recalled a message'", 2, 1, 10000, "1") +
                Line(1, "1003", 1700000200, "'later'", 2, 1, 1, "0") +
                Line(1, "0", 1700000100, "'another notice'", 2, 1, 10000, "1"));
  EXPECT_EQ(p.dst.Messages("wxid_carol"),
            Line(1, "4611686018427387904", int64_t{1} << 33, "'" + zero + "'", 2, 1, 1, "NULL") +
                Line(1, "7", 1700000300, "'second'", 2, 1, 1, "0"));
  EXPECT_EQ(p.dst.Table(kOwnerTable), Line(1, "5", 1700000400, "'note to self'", 2, 1, 1, "0"));
  std::string tables;
  EXPECT_EQ(p.dst.Messages("wxid_bob"), Line(1, "8", 1700000600, "'bob here'", 2, 1, 1, "0"));
  for (const std::string& t : std::set<std::string>{kOwnerTable, TableOf("wxid_alice"), TableOf("wxid_bob"),
                                                    TableOf("wxid_carol")})
    tables += "name='" + t + "'\n";
  EXPECT_EQ(p.dst.ConversationTables(), tables);  // not the stranger's
  // Carol's contact arrives whole, by column name; Alice's keeps the
  // destination's values, the source's other remark notwithstanding.
  EXPECT_EQ(DumpQuery(p.dst.contacts, "select * from Friend where userName = 'wxid_carol'"),
            DumpQuery(p.src.contacts, "select * from Friend where userName = 'wxid_carol'"));
  EXPECT_EQ(DumpQuery(p.dst.contacts, "select * from Friend where userName <> 'wxid_carol'"),
            aliceAndBob);
  // A table the merge makes has the app's own definition.
  EXPECT_EQ(DumpQuery(p.dst.messages, "select sql from sqlite_master where name = '" +
                                          TableOf("wxid_carol") + "'"),
            "sql='" + std::string("CREATE TABLE \"") + TableOf("wxid_carol") +
                "\" ( TableVer INTEGER DEFAULT 0, " + std::string(20, '\t') +
                " MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT, " + std::string(20, '\t') +
                " MesSvrID INTEGER DEFAULT 0 ," + std::string(20, '\t') +
                " CreateTime INTEGER  DEFAULT 0, " + std::string(20, '\t') + " Message TEXT, " +
                std::string(20, '\t') + " Status INTEGER DEFAULT 0, " + std::string(20, '\t') +
                " ImgStatus INTEGER DEFAULT 0, " + std::string(20, '\t') +
                " Type INTEGER DEFAULT 0, " + std::string(20, '\t') + " Des INTEGER )'\n");

  // The same again finds nothing new: result 0, and not a byte changes.
  const auto files = p.Files();
  EXPECT_EQ(p.Merge(), 0);
  EXPECT_EQ(p.Files(), files);
}

// Friend in the 2021 app's 14 columns or a later one's 16 in another order,
// on either side, and the source's conversation in the newer alphabetical
// layout: everything is matched by column name.
TEST(WeChatMerge, ContactsAndMessagesAreCopiedByColumnNameInEveryLayout) {
  for (const char* dstFriend : {static_cast<const char*>(nullptr), wechat_test::kFriend16Sql}) {
    for (const char* srcFriend : {static_cast<const char*>(nullptr), wechat_test::kFriend16Sql}) {
      SCOPED_TRACE(std::string(dstFriend ? "16" : "14") + " -> " + (srcFriend ? "16" : "14"));
      TempDir dir;
      Side dst = wechat_test::MakeSide(dir, "dst", dstFriend);
      Side src = wechat_test::MakeSide(dir, "src", srcFriend);
      dst.AddContact("wxid_alice");
      dst.AddMessages("wxid_alice", {kHello});
      src.AddContact("wxid_alice");
      src.AddContact("wxid_dave", "dave");
      src.AddMessages("wxid_alice", {kHello, {int64_t{1002}, int64_t{1700000010}, std::string("b")}},
                      /*alphabetical=*/true);
      src.AddMessages("wxid_dave", {{int64_t{3}, int64_t{1700000020}, std::string("c")}}, true);
      std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
      ASSERT_EQ(m->MergeAllData(dst.Pair(), src.Pair()), 0);
      EXPECT_EQ(dst.Messages("wxid_alice"), Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                                                Line(1, "1002", 1700000010, "'b'", 2, 1, 1, "0"));
      EXPECT_EQ(dst.Messages("wxid_dave"), Line(1, "3", 1700000020, "'c'", 2, 1, 1, "0"));
      const std::string columns =
          "select userName, type, certificationFlag, imgStatus, encodeUserName, dbContactLocal,"
          " dbContactOther, dbContactRemark, dbContactHeadImage, dbContactProfile,"
          " dbContactSocial, dbContactChatRoom, dbContactBrand, _packed_DBContactTable"
          " from Friend where userName = 'wxid_dave'";
      EXPECT_EQ(DumpQuery(dst.contacts, columns), DumpQuery(src.contacts, columns));
      EXPECT_NE(DumpQuery(dst.contacts, columns), "");
    }
  }
}

// A side in UTF-16 (a valid SQLite file, if not the app's own choice) holds
// the same texts: a message without a server id that the destination has is
// not added again by any merge, and one chosen by its text is found.
TEST(WeChatMerge, TextsMatchWhateverEachFilesEncoding) {
  const struct Case {
    const char* dst;
    const char* src;
  } cases[] = {{"UTF-16le", nullptr}, {nullptr, "UTF-16be"}, {"UTF-16be", "UTF-16le"}};
  const std::string kText = "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd";
  const Msg kNotice{int64_t{0}, int64_t{1700000100}, kText, int64_t{10000}, int64_t{1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dst ? c.dst : "UTF-8") + " <- " + (c.src ? c.src : "UTF-8"));
    TempDir dir;
    Side dst = wechat_test::MakeSide(dir, "dst", nullptr, c.dst);
    Side src = wechat_test::MakeSide(dir, "src", nullptr, c.src);
    src.AddContact("wxid_alice");
    src.AddContact("wxid_bob");
    src.AddMessages("wxid_alice", {kHello, kNotice});
    src.AddMessages("wxid_bob", {kNotice});
    std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
    ASSERT_EQ(m->MergeAllData(dst.Pair(), src.Pair()), 0);
    const std::string alice = Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                              Line(1, "0", 1700000100, "'" + kText + "'", 2, 1, 10000, "1");
    EXPECT_EQ(dst.Messages("wxid_alice"), alice);
    const auto files = FilesUnder(dir.path());
    EXPECT_EQ(m->MergeAllData(dst.Pair(), src.Pair()), 0);
    EXPECT_EQ(m->MergeChatSession(dst.Pair(), src.Pair(), "wxid_alice", ""), 0);
    EXPECT_EQ(m->MergeMessage(dst.Pair(), src.Pair(), "wxid_alice", kText), 0);
    std::string user = "wxid_alice", text = kText, table = TableOf("wxid_alice");
    int64_t createTime = 1700000100;
    int32_t type = 10000, des = 1;
    const MessageFieldMap fields = {{"usrName", &user[0]}, {"Message", &text[0]}, {"MD5", &table[0]},
                                    {"CreateTime", &createTime}, {"Type", &type}, {"Des", &des}};
    EXPECT_EQ(m->MergeMessageData(dst.Pair(), src.Pair(), fields), 0);
    EXPECT_EQ(dst.Messages("wxid_alice"), alice);
    EXPECT_EQ(FilesUnder(dir.path()), files);

    // Chosen by its text, the notice reaches a conversation that lacks it.
    ExecSql(dst.messages, "delete from \"" + TableOf("wxid_bob") + "\"");
    ASSERT_EQ(m->MergeMessage(dst.Pair(), src.Pair(), "wxid_bob", kText), 0);
    EXPECT_EQ(dst.Messages("wxid_bob"),
              Line(1, "0", 1700000100, "'" + kText + "'", 2, 1, 10000, "1"));
  }
}

// A key column holding something other than an integer (a real, a text that
// only begins with a number, a blob, a number out of range, NULL) counts as
// the integer SQLite's CAST makes of it, on either side: such a message is
// not added again, whether the merge reads every key or looks them up.
TEST(WeChatMerge, KeyValuesThatAreNoIntegersCountAsSQLiteCastsThem) {
  const char* const odd[] = {"1700000000.7", "-1700000000.9", "'1700000000abc'", "x'3137303030'", "'abc'",
                             "1e30", "-1e30", "'99999999999999999999'", "''", "x''", "NULL"};
  TempDir dir;
  Side dst = wechat_test::MakeSide(dir, "dst");
  Side src = wechat_test::MakeSide(dir, "src");
  std::vector<std::string> users;
  for (const char* column : {"CreateTime", "MesSvrID", "Des", "Type"}) {
    for (const bool oddInSource : {false, true}) {
      const std::string user = std::string("wxid_") + column + (oddInSource ? "_source" : "_destination");
      users.push_back(user);
      for (const Side* side : {&dst, &src}) {
        side->AddContact(user);
        side->AddMessages(user, {});
      }
      // Each case its own value of another key column, so no row can pass
      // for another case's.
      const std::string other = std::string(column) == "Des" ? "Type" : "Des";
      for (size_t i = 0; i < sizeof odd / sizeof *odd; ++i) {
        for (const Side* side : {&dst, &src}) {
          const std::string value = (side == &src) == oddInSource
                                        ? odd[i]
                                        : "ifnull(cast(" + std::string(odd[i]) + " as integer), 0)";
          ASSERT_TRUE(ExecSql(side->messages,
                              "insert into \"" + TableOf(user) + "\" (TableVer, MesSvrID, CreateTime, Message,"
                              " Status, ImgStatus, Type, Des) select 1, 1001, 1700000000, 'same', 2, 1, 1, 0;"
                              "update \"" + TableOf(user) + "\" set " + column + " = " + value + ", " + other +
                              " = " + std::to_string(100 + i) + " where MesLocalID = last_insert_rowid()"));
        }
      }
      src.AddMessages(user, {{int64_t{1001}, int64_t{1700000000}, std::string("new"), int64_t{1}, int64_t{999}}});
    }
  }
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
  const auto files = FilesUnder(dir.path());
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    EXPECT_EQ(m->MergeMessage(dst.Pair(), src.Pair(), user, "same"), 0);
  }
  EXPECT_EQ(FilesUnder(dir.path()), files);
  std::map<std::string, std::string> before;
  for (const std::string& user : users) before[user] = dst.Messages(user);
  ASSERT_EQ(m->MergeAllData(dst.Pair(), src.Pair()), 0);
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    EXPECT_EQ(dst.Messages(user), before[user] + Line(1, "1001", 1700000000, "'new'", 2, 1, 1, "999"));
  }
}

// The owner's table in the destination without any message still receives
// the owner's messages; one with messages keeps them and gets only the new.
TEST(WeChatMerge, TheOwnersConversationArrivesInAnEmptyOrAnOlderTable) {
  for (bool older : {false, true}) {
    Pair p;
    p.dst.AddTable(kOwnerTable, older ? std::vector<Msg>{kHello} : std::vector<Msg>{});
    p.src.AddTable(kOwnerTable, {kHello, {int64_t{1005}, int64_t{1700000050}, std::string("new")}});
    ASSERT_EQ(p.Merge(), 0);
    EXPECT_EQ(p.dst.Table(kOwnerTable), Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                                            Line(1, "1005", 1700000050, "'new'", 2, 1, 1, "0"));
    EXPECT_EQ(QueryInt(p.dst.contacts, "select count(*) from Friend"), 0);  // the owner has none
  }
}

// A destination's own ON CONFLICT REPLACE clause never deletes one of its
// rows to make room for a source row that is new by the merge's rule: the
// new row is refused instead, by the whole merge and by MergeMessageData.
TEST(WeChatMerge, AConflictClauseThatWouldReplaceADestinationRowRefusesTheNewOne) {
  Pair p;
  const std::string alice = TableOf("wxid_alice");
  ExecSql(p.dst.messages, "create table \"" + alice + "\" (TableVer integer default 1, MesLocalID integer"
                          " primary key autoincrement, MesSvrID bigint unique on conflict replace, CreateTime"
                          " integer, Message text, Status integer, ImgStatus integer, Type integer, Des integer);");
  p.dst.AddContact("wxid_alice");
  p.dst.AddMessages("wxid_alice", {kHello, kLocal});
  p.src.AddContact("wxid_alice");
  // The same server id at another time: another message by the merge's rule.
  p.src.AddMessages("wxid_alice", {kHello, {int64_t{1001}, int64_t{1700000999}, std::string("clash")},
                                   {int64_t{1002}, int64_t{1700001000}, std::string("new")}});
  const std::string before = p.dst.Messages("wxid_alice");
  ASSERT_EQ(p.Merge(), 0) << p.merger->LastMergeError();
  EXPECT_EQ(p.dst.Messages("wxid_alice"), before + Line(1, "1002", 1700001000, "'new'", 2, 1, 1, "0"));
  EXPECT_EQ(p.merger->LastRefusedRows(), (std::map<std::string, long long>{{alice, 1}}));

  // A message the host describes has no server id, as the local one there.
  std::string user = "wxid_alice", text = "from the host", table = alice;
  int64_t createTime = 1700002000;
  int32_t type = 1, des = 0;
  const MessageFieldMap fields = {{"usrName", &user[0]}, {"Message", &text[0]}, {"MD5", &table[0]},
                                  {"CreateTime", &createTime}, {"Type", &type}, {"Des", &des}};
  const auto files = p.Files();
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), fields), MERGE_ERR_ABORTED);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.Files(), files);
}

// A destination table whose Friend row is gone is the source conversation's
// partner all the same: its messages are not inserted twice, and the
// contact comes back.
TEST(WeChatMerge, ADestinationTableWithoutItsContactIsMatchedByItsName) {
  Pair p;
  p.dst.AddMessages("wxid_alice", {kHello, kLocal});
  p.src.AddContact("wxid_alice");
  p.src.AddMessages("wxid_alice", {kHello, kLocal, {int64_t{1004}, int64_t{1700000300}, std::string("x")}});
  ASSERT_EQ(p.Merge(), 0);
  EXPECT_EQ(p.dst.Messages("wxid_alice"),
            Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                Line(1, "0", 1700000100, "'you recalled a message'", 2, 1, 10000, "1") +
                Line(1, "1004", 1700000300, "'x'", 2, 1, 1, "0"));
  EXPECT_EQ(p.dst.Friends(), p.src.Friends());
}

// A user name stored as a blob (Friend's text column keeps a blob as it is)
// is that user all the same, on either side and for every merge: the
// contact arrives with its conversation, never a conversation without it,
// and a contact the destination holds as a blob is not added again.
TEST(WeChatMerge, AUserNameStoredAsABlobIsThatUser) {
  const std::string asBlob = "insert into Friend (userName, type) values (cast('wxid_bob' as blob), 3)";
  const Msg bob{int64_t{2001}, int64_t{1700000700}, std::string("bob")};
  const Msg later{int64_t{2002}, int64_t{1700000800}, std::string("later")};
  struct Case {
    const char* name;
    bool sourceBlob;  // else the destination's contact is the blob
    bool chatSession;
  };
  for (const Case& c : {Case{"the source's, whole merge", true, false},
                        Case{"the source's, conversation merge", true, true},
                        Case{"the destination's, whole merge", false, false},
                        Case{"the destination's, conversation merge", false, true}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.sourceBlob) {
      ASSERT_TRUE(ExecSql(p.src.contacts, asBlob));
    } else {
      ASSERT_TRUE(ExecSql(p.dst.contacts, asBlob));
      p.dst.AddMessages("wxid_bob", {bob});
      p.src.AddContact("wxid_bob");
    }
    p.src.AddMessages("wxid_bob", {bob, later});
    const auto merge = [&] {
      return c.chatSession ? p.merger->MergeChatSession(p.dst.Pair(), p.src.Pair(), "wxid_bob", "")
                           : p.Merge();
    };
    ASSERT_EQ(merge(), 0) << p.merger->LastMergeError();
    EXPECT_EQ(p.dst.Messages("wxid_bob"), Line(1, "2001", 1700000700, "'bob'", 2, 1, 1, "0") +
                                              Line(1, "2002", 1700000800, "'later'", 2, 1, 1, "0"));
    // One row for Bob, the one stored as a blob.
    EXPECT_EQ(DumpQuery(p.dst.contacts, "select typeof(userName), cast(userName as text) from Friend"),
              "typeof(userName)='blob'|cast(userName as text)='wxid_bob'\n");
    const auto files = p.Files();
    EXPECT_EQ(merge(), 0);
    EXPECT_EQ(p.Files(), files);
  }
}

// Refusals before anything is opened, and sources that cannot be opened:
// the destination stays byte for byte and nothing is created anywhere.
TEST(WeChatMerge, BadPathPairsAndMissingFilesAreRefusedAndTouchNothing) {
  Pair p;
  p.dst.AddContact("wxid_alice");
  p.src.AddContact("wxid_alice");
  p.src.AddMessages("wxid_alice", {kHello});
  const std::string missing = p.dir.file("none/MM.sqlite");
  struct Case {
    std::string destination, source;
    int result;
  } cases[] = {
      {"", p.src.Pair(), MERGE_ERR_PARAM},
      {p.dst.Pair(), "", MERGE_ERR_PARAM},
      {p.dst.messages, p.src.Pair(), MERGE_ERR_PARAM},                  // no separator
      {p.dst.Pair(), p.src.messages, MERGE_ERR_PARAM},
      {p.dst.messages + "^#^#", p.src.Pair(), MERGE_ERR_PARAM},         // an empty half
      {"^#^#" + p.dst.contacts, p.src.Pair(), MERGE_ERR_PARAM},
      {p.dst.Pair(), p.src.messages + "^#^#", MERGE_ERR_PARAM},
      {missing + "^#^#" + p.dst.contacts, p.src.Pair(), MERGE_ERR_PARAM},  // no working copy
      {p.dst.Pair(), missing + "^#^#" + p.src.contacts, MERGE_ERR_OPEN_SOURCE},
      {p.dst.Pair(), p.src.messages + "^#^#" + missing, MERGE_ERR_OPEN_SOURCE},
  };
  const auto files = p.Files();
  for (const Case& c : cases) {
    EXPECT_EQ(p.merger->MergeAllData(c.destination, c.source), c.result)
        << c.destination << " " << c.source;
    EXPECT_EQ(p.Files(), files) << c.destination << " " << c.source;
  }
  EXPECT_EQ(p.merger->MergeChatSession(p.dst.Pair(), p.src.Pair(), "", ""), MERGE_ERR_PARAM);
  EXPECT_EQ(p.merger->MergeChatSession(missing + "^#^#" + p.dst.contacts, p.src.Pair(),
                                       "wxid_alice", ""),
            MERGE_ERR_NO_WORKING_COPY);
  EXPECT_EQ(p.Files(), files);
}

// A pair splits at its first "^#^#": the contacts' path may hold one itself,
// even where the text before it names a folder.
TEST(WeChatMerge, AContactsPathHoldingTheSeparatorIsOneFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("dst/a"));
  std::filesystem::create_directories(dir.file("dst/a^#^#b"));
  std::filesystem::create_directories(dir.file("src/a^#^#b"));
  Side dst = wechat_test::MakeSideAt(dir.file("dst"), "MM.sqlite", "a^#^#b/WCDB_Contact.sqlite");
  Side src = wechat_test::MakeSideAt(dir.file("src"), "MM.sqlite", "a^#^#b/WCDB_Contact.sqlite");
  src.AddContact("wxid_alice");
  src.AddMessages("wxid_alice", {kHello});
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
  ASSERT_EQ(m->MergeAllData(dst.Pair(), src.Pair()), 0) << m->LastMergeError();
  EXPECT_EQ(dst.Messages("wxid_alice"), Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0"));
  EXPECT_EQ(dst.Friends(), src.Friends());
}

namespace {

// Stops the merge once the progress reached a value, and records what came.
struct Stopper {
  CMergeBase* merger;
  int at;
  std::vector<int> seen;
  static void Call(int percent, void* context) {
    auto* self = static_cast<Stopper*>(context);
    self->seen.push_back(percent);
    if (percent == self->at) self->merger->stopMerge();
  }
};

Pair& Filled(Pair& p) {
  p.dst.AddContact("wxid_alice");
  p.dst.AddMessages("wxid_alice", {kHello});
  p.src.AddContact("wxid_alice");
  p.src.AddContact("wxid_carol");
  p.src.AddMessages("wxid_alice", {kHello, {int64_t{1002}, int64_t{1700000010}, std::string("b")}});
  p.src.AddMessages("wxid_carol", {{int64_t{3}, int64_t{1700000020}, std::string("c")}});
  p.src.AddTable(kOwnerTable, {{int64_t{5}, int64_t{1700000400}, std::string("note")}});
  return p;
}

}  // namespace

// The messages commit first and the contacts second: when the messages
// cannot be written (a full disk), neither file changes.
TEST(WeChatMerge, AFullDiskAtTheCommitLeavesBothFilesAsTheyWere) {
  Pair p;
  Filled(p);
  p.src.AddMessages("wxid_carol", {{int64_t{4}, int64_t{1700000030}, std::string(1500000, 'x')}});
  const std::string messages = DumpDatabase(p.dst.messages), contacts = DumpDatabase(p.dst.contacts);
  struct Limiter {
    std::unique_ptr<FileSizeLimit> limit;
    static void Call(int percent, void* context) {
      // Once everything is written in the transactions, just before they
      // commit.
      if (percent == 90) static_cast<Limiter*>(context)->limit = std::make_unique<FileSizeLimit>(1024 * 1024);
    }
  } limiter;
  p.merger->setCallBack(&Limiter::Call, &limiter);
  testing::internal::CaptureStdout();
  const int rc = p.Merge();
  const std::string said = testing::internal::GetCapturedStdout();
  limiter.limit.reset();
  EXPECT_NE(said.find("committing"), std::string::npos) << said;
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, MERGE_ERR_ABORTED);
  EXPECT_EQ(DumpDatabase(p.dst.messages), messages);
  EXPECT_EQ(DumpDatabase(p.dst.contacts), contacts);
  EXPECT_EQ(DumpQuery(p.dst.messages, "pragma integrity_check"), "integrity_check='ok'\n");
  EXPECT_FALSE(FileExists(p.dir.file("dst/temp")));
}

// Another program reading either file when the merge commits: without WAL
// the commit waits for it up to the busy timeout, then fails with the busy
// code with nothing written to either file, and says which files the commit
// was (the contacts commit within the messages' commit, so the reader may be
// on either); in WAL mode a reader holds up nothing.
TEST(WeChatMerge, AReaderPastTheBusyTimeoutFailsTheCommitWithNothingWritten) {
  struct Case {
    const char* journal;
    bool onContacts;
  };
  for (const Case& c : {Case{"delete", false}, Case{"delete", true}, Case{"wal", false}, Case{"wal", true}}) {
    SCOPED_TRACE(std::string(c.journal) + (c.onContacts ? ", reader on the contacts" : ", reader on the messages"));
    Pair p;
    Filled(p);
    for (const std::string& f : {p.dst.messages, p.dst.contacts})
      ASSERT_TRUE(ExecSql(f, std::string("pragma journal_mode = ") + c.journal));
    const auto files = p.Files();
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open((c.onContacts ? p.dst.contacts : p.dst.messages).c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "select name from sqlite_master", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // its read lock, held until the statement ends
    testing::internal::CaptureStdout();
    const int rc = p.Merge();
    testing::internal::GetCapturedStdout();
    sqlite3_finalize(st);
    sqlite3_close(reader);
    if (std::string(c.journal) == "wal") {
      EXPECT_EQ(rc, 0) << p.merger->LastMergeError();
      continue;
    }
    EXPECT_EQ(rc, SQLITE_BUSY);
    EXPECT_EQ(p.Files(), files);
    EXPECT_EQ(p.merger->LastMergeError(), "committing " + p.dst.messages + " and " + p.dst.contacts +
                                              " together: another program kept reading one of them past the busy "
                                              "timeout");
  }
}

// A source pair in rollback-journal mode that the app commits to while the
// merge reads it: the merge fails with 5 before either destination file
// commits, says so of the source, and the next merge brings what was added.
TEST(WeChatMerge, ASourceWrittenDuringTheMergeFailsItWithNothingWritten) {
  for (const char* destJournal : {"delete", "wal"}) {
    SCOPED_TRACE(std::string("destination in ") + destJournal + " mode");
    Pair p;
    Filled(p);
    for (const std::string& f : {p.dst.messages, p.dst.contacts})
      ASSERT_TRUE(ExecSql(f, std::string("pragma journal_mode = ") + destJournal));
    struct Writer {
      std::string contacts;
      bool done = false;
      static void Call(int percent, void* context) {
        auto* w = static_cast<Writer*>(context);
        if (percent < 40 || w->done) return;  // the sources are open and partly read
        w->done = ExecSql(w->contacts, "insert into Friend(userName, type) values('wxid_late', 3);");
      }
    } writer{p.src.contacts};
    p.merger->setCallBack(&Writer::Call, &writer);
    const std::string messages = DumpDatabase(p.dst.messages), contacts = DumpDatabase(p.dst.contacts);
    testing::internal::CaptureStdout();
    const int rc = p.Merge();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(writer.done);
    EXPECT_EQ(rc, SQLITE_BUSY);
    EXPECT_NE(p.merger->LastMergeError().find("wrote to the source"), std::string::npos) << p.merger->LastMergeError();
    EXPECT_EQ(DumpDatabase(p.dst.messages), messages);
    EXPECT_EQ(DumpDatabase(p.dst.contacts), contacts);
    p.merger->setCallBack(nullptr, nullptr);
    EXPECT_EQ(p.Merge(), 0) << p.merger->LastMergeError();
    EXPECT_NE(DumpDatabase(p.dst.messages), messages);
  }
}

// Another program holding the source pair's messages write-locked (rollback
// journal) when the merge checks its sources before committing: the check
// waits out the busy timeout and fails the merge with 5, nothing written,
// and says it was reading the source, not committing the destination.
TEST(WeChatMerge, ASourceLockedByAWriterAtTheCommitIsToldAsTheSource) {
  Pair p;
  Filled(p);
  struct Locker {
    std::string messages;
    sqlite3* writer = nullptr;
    static void Call(int percent, void* context) {
      auto* l = static_cast<Locker*>(context);
      if (percent != 90 || l->writer) return;  // everything read, just before the commit
      if (sqlite3_open(l->messages.c_str(), &l->writer) == SQLITE_OK)
        sqlite3_exec(l->writer, "begin exclusive", nullptr, nullptr, nullptr);
    }
  } locker{p.src.messages};
  p.merger->setCallBack(&Locker::Call, &locker);
  const std::string messages = DumpDatabase(p.dst.messages), contacts = DumpDatabase(p.dst.contacts);
  testing::internal::CaptureStdout();
  const int rc = p.Merge();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(locker.writer, nullptr);
  EXPECT_EQ(sqlite3_get_autocommit(locker.writer), 0);  // the lock was held
  sqlite3_exec(locker.writer, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(locker.writer);
  EXPECT_EQ(rc & 0xFF, SQLITE_BUSY);
  const std::string why = p.merger->LastMergeError();
  EXPECT_NE(why.find(p.src.messages), std::string::npos) << why;
  EXPECT_EQ(why.find("committing"), std::string::npos) << why;
  EXPECT_EQ(DumpDatabase(p.dst.messages), messages);
  EXPECT_EQ(DumpDatabase(p.dst.contacts), contacts);
}

// The two files commit one after the other (the messages first). A kill or
// a failure between the two commits leaves the messages merged and the
// contacts old; the next merge of the same pair ends where one uninterrupted
// merge ends. In both journal modes.
TEST(WeChatMerge, TheNextMergeCompletesWhatAStopBetweenTheTwoCommitsLeft) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    Pair whole, split;
    Filled(whole);
    Filled(split);
    for (Pair* p : {&whole, &split})
      for (const std::string& f : {p->dst.messages, p->dst.contacts})
        ASSERT_TRUE(ExecSql(f, std::string("pragma journal_mode = ") + mode));
    ASSERT_EQ(whole.Merge(), 0);
    // The state between the commits: the messages as merged, the contacts
    // as they were.
    const std::string oldContacts = split.dir.file("old-contacts.sqlite");
    std::filesystem::copy_file(split.dst.contacts, oldContacts);
    ASSERT_EQ(split.Merge(), 0);
    std::filesystem::remove(split.dst.contacts);
    std::filesystem::rename(oldContacts, split.dst.contacts);
    ASSERT_NE(split.dst.Friends(), whole.dst.Friends());

    ASSERT_EQ(split.Merge(), 0);
    EXPECT_EQ(split.dst.Friends(), whole.dst.Friends());
    EXPECT_EQ(DumpDatabase(split.dst.messages), DumpDatabase(whole.dst.messages));
    EXPECT_EQ(DumpDatabase(split.dst.contacts), DumpDatabase(whole.dst.contacts));
    EXPECT_EQ(FilesUnder(split.dir.file("dst")).size(), 2u);
  }
}

// One conversation by its contact's user name: its contact, table and new
// messages, and nothing of the other conversations.
TEST(WeChatMerge, MergeChatSessionMergesTheOneConversation) {
  Pair p;
  Filled(p);
  ProgressRecorder progress;
  progress.Attach(p.merger.get());
  ASSERT_EQ(p.merger->MergeChatSession(p.dst.Pair(), p.src.Pair(), "wxid_carol", "ignored"), 0);
  EXPECT_EQ(p.dst.Messages("wxid_carol"), Line(1, "3", 1700000020, "'c'", 2, 1, 1, "0"));
  EXPECT_EQ(p.dst.Messages("wxid_alice"), Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0"));
  EXPECT_EQ(QueryInt(p.dst.messages, "select count(*) from sqlite_master where name = '" + kOwnerTable + "'"), 0);
  EXPECT_EQ(QueryInt(p.dst.contacts, "select count(*) from Friend where userName = 'wxid_carol'"), 1);
  EXPECT_EQ(progress.values,
            (std::vector<int>{5, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90}));

  // A user the source has no conversation with: nothing to add, result 0.
  const auto files = p.Files();
  EXPECT_EQ(p.merger->MergeChatSession(p.dst.Pair(), p.src.Pair(), "wxid_nobody", ""), 0);
  EXPECT_EQ(p.Files(), files);
}

// A query that cannot run must not read as "a row was found" (1 is also
// SQLITE_ERROR) nor as "no row": a contact would then be taken for one the
// destination holds and silently left out.
TEST(WeChatMerge, ALookupThatCannotRunIsAFailureNotAnAnswer) {
  TempDir dir;
  Side side = wechat_test::MakeSide(dir, "dst");
  side.AddContact("wxid_alice");
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(side.contacts.c_str()), SQLITE_OK);
  CWechat merger;
  int64_t value = -7;
  EXPECT_EQ(merger.Sql_SelectID("SELECT 1 FROM Friend WHERE userName = ?", {SQLParam("wxid_alice")},
                                value, db),
            1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(merger.Sql_SelectID("SELECT 1 FROM Friend WHERE userName = ?", {SQLParam("wxid_bob")},
                                value, db),
            0);
  for (const char* broken : {"SELECT 1 FROM NoSuchTable", "SELECT nosuchcolumn FROM Friend"}) {
    value = -7;
    const int rc = merger.Sql_SelectID(broken, {}, value, db);
    EXPECT_NE(rc, 1) << broken;
    EXPECT_NE(rc, 0) << broken;
    EXPECT_EQ(value, -7) << broken;
  }
  db.CloseDB();
}

namespace {

// Overwrites the first page of table and of each of its indexes in the
// database at path with bytes no b-tree page starts with: the schema still
// reads, the table's rows do not.
void CorruptTable(const std::string& path, const std::string& table) {
  const int64_t pageSize = QueryInt(path, "pragma page_size");
  const int64_t trees = QueryInt(path, "select count(*) from sqlite_master where tbl_name = '" + table + "'");
  ASSERT_GT(trees, 0);
  for (int64_t i = 0; i < trees; ++i) {
    const int64_t root = QueryInt(path, "select rootpage from sqlite_master where tbl_name = '" + table +
                                            "' order by rootpage limit 1 offset " + std::to_string(i));
    ASSERT_GT(root, 1);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>((root - 1) * pageSize), SEEK_SET), 0);
    const std::string garbage(static_cast<size_t>(pageSize), '\xff');
    ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
    std::fclose(f);
  }
}

}  // namespace

TEST(WeChatMerge, AReadOfTheSourceThatFailsSaysWhichReadOfWhichFile) {
  struct Case {
    const char* name;
    bool contacts;  // else the conversation table
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the contacts' Friend", true, "reading the source's contacts"},
      {"a conversation table", false, "reading " + TableOf("wxid_alice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.dst.AddContact("wxid_alice");
    p.src.AddContact("wxid_alice");
    p.src.AddMessages("wxid_alice", {kHello});
    const std::string file = c.contacts ? p.src.contacts : p.src.messages;
    CorruptTable(file, c.contacts ? "Friend" : TableOf("wxid_alice"));
    const auto before = FilesUnder(p.dir.file("dst"));
    EXPECT_EQ(p.Merge(), MERGE_ERR_ABORTED);
    const std::string& why = p.merger->LastMergeError();
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    EXPECT_NE(why.find(file), std::string::npos) << why;
    EXPECT_TRUE(FilesUnder(p.dir.file("dst")) == before);
  }
}

// A write the destination cannot take ends the merge with 10005, and
// LastMergeError says which write of which file failed and SQLite's reason:
// a table to make whose name an index holds, and triggers that roll the
// contacts' or the messages' copy back. Both files stay as they were.
TEST(WeChatMerge, AWriteThatFailsSaysWhatFailed) {
  const std::string carol = TableOf("wxid_carol"), alice = TableOf("wxid_alice");
  struct Case {
    const char* name;
    std::function<void(const Side& dst)> spoil;
    std::vector<std::string> said;  // each in LastMergeError
    bool inContacts;                // the file named: else the messages'
  };
  const std::vector<Case> cases = {
      {"an index holds the new table's name",
       [&](const Side& d) { ExecSql(d.messages, "create index \"" + carol + "\" on \"" + alice + "\"(CreateTime)"); },
       {"making the conversation table " + carol, "already"}, false},
      {"a trigger rolls the contacts back",
       [](const Side& d) {
         ExecSql(d.contacts, "create trigger no_contacts before insert on Friend "
                             "begin select raise(rollback, 'no new contacts here'); end;");
       },
       {"Friend", "no new contacts here"}, true},
      {"a trigger rolls the messages back",
       [&](const Side& d) {
         ExecSql(d.messages, "create trigger no_messages before insert on \"" + alice +
                                 "\" begin select raise(rollback, 'no new messages here'); end;");
       },
       {alice, "no new messages here"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.dst.AddContact("wxid_alice");
    p.dst.AddMessages("wxid_alice", {kHello});
    p.src.AddContact("wxid_alice");
    p.src.AddContact("wxid_carol");
    p.src.AddMessages("wxid_alice", {kHello, {int64_t{1002}, int64_t{1700000100}, std::string("new")}});
    p.src.AddMessages("wxid_carol", {{int64_t{7}, int64_t{1700000300}, std::string("from carol")}});
    c.spoil(p.dst);
    const auto before = FilesUnder(p.dir.file("dst"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.Merge(), MERGE_ERR_ABORTED);
    testing::internal::GetCapturedStdout();
    const std::string& why = p.merger->LastMergeError();
    for (const std::string& said : c.said) EXPECT_NE(why.find(said), std::string::npos) << said << " in " << why;
    EXPECT_NE(why.find(c.inContacts ? p.dst.contacts : p.dst.messages), std::string::npos) << why;
    EXPECT_TRUE(FilesUnder(p.dir.file("dst")) == before);
  }
}

// A stop at any point is told as a stop, not as a failed read or write of
// the step it ended; a row the destination refused before it was refused by
// a merge that did not happen, so none is told of.
TEST(WeChatMerge, AStopIsToldAsAStop) {
  for (int at = 5; at <= 90; at += 5) {
    SCOPED_TRACE(at);
    Pair p;
    Filled(p);
    ExecSql(p.dst.messages, "create trigger no_b before insert on \"" + TableOf("wxid_alice") +
                                "\" when new.Message = 'b' begin select raise(ignore); end;");
    Stopper stopper{p.merger.get(), at, {}};
    p.merger->setCallBack(&Stopper::Call, &stopper);
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.Merge(), MERGE_ERR_ABORTED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.merger->LastMergeError(), "stopped by the host");
    EXPECT_TRUE(p.merger->LastRefusedRows().empty());
  }
}

// In WAL mode the keys of the next conversations are read ahead through a
// second connection to the destination: it must see each table as the
// merge's own connection does. Messages that only the -wal holds (another
// program committed them, nothing checkpointed yet) are there for it, and
// a table the merge itself makes is not: the pair merges as the same pair
// in rollback-journal mode does, where nothing is read ahead.
TEST(WeChatMerge, KeysReadAheadInWalModeAreTheOnesTheMergeSees) {
  auto fill = [](Pair& p) {
    for (int u = 0; u < 24; ++u) {
      const std::string user = "wxid_user" + std::to_string(u);
      std::vector<Msg> old, newer;
      for (int m = 0; m < 30; ++m) {
        const Msg msg{int64_t{100000 * u + m}, int64_t{1700000000 + m}, "m" + std::to_string(m)};
        if (m < 20) old.push_back(msg);
        newer.push_back(msg);
      }
      newer.push_back({int64_t{0}, int64_t{1700009999}, std::string("local")});
      if (u % 6 != 5) {  // every sixth conversation is new to the destination
        p.dst.AddContact(user);
        p.dst.AddMessages(user, old);
      }
      p.src.AddContact(user);
      p.src.AddMessages(user, newer);
    }
  };
  // Messages 20..29 of every other conversation, as the app commits them.
  auto later = [](int u) {
    std::string sql;
    for (int m = 20; m < 30; ++m)
      sql += "insert into \"" + TableOf("wxid_user" + std::to_string(u)) + "\" (MesSvrID, CreateTime, Message, Type, "
             "Des, Status, ImgStatus, TableVer) values (" + std::to_string(100000 * u + m) + ", " +
             std::to_string(1700000000 + m) + ", 'm" + std::to_string(m) + "', 1, 0, 2, 1, 1);";
    return sql;
  };
  Pair inWal, inJournal;
  fill(inWal);
  fill(inJournal);
  for (const std::string& f : {inWal.dst.messages, inWal.dst.contacts})
    ASSERT_TRUE(ExecSql(f, "pragma journal_mode = wal"));
  // The app's connection keeps the -wal from being checkpointed into the file.
  sqlite3* app = nullptr;
  ASSERT_EQ(sqlite3_open(inWal.dst.messages.c_str(), &app), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(app, "pragma wal_autocheckpoint = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string sql = "begin;", other;
  for (int u = 0; u < 24; u += 2)
    if (u % 6 != 5) sql += later(u);
  ASSERT_EQ(sqlite3_exec(app, (sql + "commit;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (int u = 0; u < 24; u += 2)
    if (u % 6 != 5) other += later(u);
  ASSERT_TRUE(ExecSql(inJournal.dst.messages, "begin;" + other + "commit;"));
  ASSERT_GT(std::filesystem::file_size(inWal.dst.messages + "-wal"), 0u);

  testing::internal::CaptureStdout();
  const int walRc = inWal.Merge();
  const int journalRc = inJournal.Merge();
  testing::internal::GetCapturedStdout();
  sqlite3_close(app);
  ASSERT_EQ(walRc, 0) << inWal.merger->LastMergeError();
  ASSERT_EQ(journalRc, 0) << inJournal.merger->LastMergeError();
  EXPECT_EQ(inWal.dst.ConversationTables(), inJournal.dst.ConversationTables());
  EXPECT_EQ(inWal.dst.Friends(), inJournal.dst.Friends());
  for (int u = 0; u < 24; ++u) {
    SCOPED_TRACE(u);
    const std::string user = "wxid_user" + std::to_string(u);
    EXPECT_EQ(inWal.dst.Messages(user), inJournal.dst.Messages(user));
    EXPECT_EQ(inWal.dst.Messages(user), inWal.src.Messages(user));  // each message once
  }
}
