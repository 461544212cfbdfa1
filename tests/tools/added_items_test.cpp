// What the host counts in a destination, for every kind, on databases in
// the apps' real schemas, and the line that says what a merge added.
#include "added_items.h"

#include <sqlite3.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "merge/wechat/WeChatNames.h"
#include "messages_schema.h"
#include "read_only_db.h"
#include "support/test_support.h"
#include "wechat_schema.h"
#include "whatsapp_gen.h"

using namespace corvane_host;
using namespace corvane_test;

namespace {

using corvane_test::kSessionTable;

std::vector<Row> Texts(std::initializer_list<const char*> values) {
  std::vector<Row> rows;
  for (const char* v : values) rows.push_back({std::string(v)});
  return rows;
}

// WeChat's pair: MM.sqlite with two conversations (three messages) beside
// tables whose names only look like conversation tables, and a contact
// database with two Friend rows.
std::string MakeWeChat(const TempDir& dir) {
  const std::string mm = dir.file("MM.sqlite"), contacts = dir.file("WCDB_Contact.sqlite");
  const std::string alice = "Chat_" + CalculateMD5("wxid_alice");
  const std::string bob = "Chat_" + CalculateMD5("wxid_bob");
  // (SQLite's names ignore case, so the upper-case one is another contact's.)
  std::string upper = "Chat_" + CalculateMD5("wxid_upper");
  for (size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  std::string sql = corvane_storegen::WeChatMessageSchemaSql();
  sql += corvane_storegen::WeChatConversationTableSql(alice);
  sql += corvane_storegen::WeChatAlphabeticalConversationTableSql(bob);
  for (const std::string& decoy : {upper, alice.substr(0, 36), alice + "0", "x" + alice,
                                   "ChatExt2_" + CalculateMD5("wxid_alice")}) {
    sql += corvane_storegen::WeChatConversationTableSql(decoy);
    sql += "insert into \"" + decoy + "\"(MesSvrID, CreateTime) values (9, 9);";
  }
  sql += "insert into " + alice + "(MesSvrID, CreateTime, Message) values (1, 10, 'hi'), (2, 20, 'yo');";
  sql += "insert into " + bob + "(MesSvrID, CreateTime, Message) values (3, 30, 'hey');";
  EXPECT_TRUE(ExecSql(mm, sql));
  EXPECT_TRUE(ExecSql(contacts, corvane_storegen::WeChatContactSchemaSql()));
  EXPECT_TRUE(InsertRows(contacts, "Friend", {"userName"}, Texts({"wxid_alice", "wxid_bob"})));
  return mm + "^#^#" + contacts;
}

TEST(GainCount, EveryKindOnItsRealSchema) {
  const struct {
    const char* kind;
    std::function<std::string(const TempDir&)> make;  // the destination, as the merger takes it
    Tally expected;
  } cases[] = {
      {"messages",
       [](const TempDir& dir) {
         const std::string db = dir.file("sms.db");
         EXPECT_TRUE(ExecSql(db, corvane_storegen::SmsSchemaTablesSql(
                                     corvane_storegen::SmsSchema::kIos13)));
         EXPECT_TRUE(InsertRows(db, "message", {"guid"}, Texts({"m1", "m2", "m3"})));
         EXPECT_TRUE(InsertRows(db, "chat", {"guid"}, Texts({"c1", "c2"})));
         EXPECT_TRUE(InsertRows(db, "handle", {"id", "service"}, {{std::string("+1"), std::string("SMS")}}));
         EXPECT_TRUE(InsertRows(db, "attachment", {"guid", "original_guid"},
                                {{std::string("a1"), std::string("a1")}}));
         return db;
       },
       {3, 2, 1, 1}},
      {"whatsapp",
       [](const TempDir& dir) {
         const std::string db = dir.file("ChatStorage.sqlite");
         EXPECT_TRUE(ExecSql(db, corvane_storegen::WhatsAppSchemaTablesSql()));
         EXPECT_TRUE(InsertRows(db, "ZWAMESSAGE", {"ZSTANZAID"}, Texts({"s1", "s2"})));
         EXPECT_TRUE(InsertRows(db, "ZWACHATSESSION", {"ZCONTACTJID"}, Texts({"j1"})));
         EXPECT_TRUE(InsertRows(db, "ZWAPROFILEPUSHNAME", {"ZJID"}, Texts({"j1", "j2"})));
         return db;
       },
       {2, 1, 0, 0, 0, 0, 0, 0, 2}},
      {"wechat", MakeWeChat, {3, 2, 2}},
      {"wechat-sessions",
       [](const TempDir& dir) {
         const std::string db = dir.file("session.db");
         EXPECT_TRUE(ExecSql(db, std::string(kSessionTable) +
                                     "insert into SessionAbstract(UsrName) values ('a'), ('b');"));
         return db;
       },
       {2}},
      // SQLite's names ignore case: a table named in other letters is the same.
      {"wechat-sessions",
       [](const TempDir& dir) {
         const std::string db = dir.file("session.db");
         std::string table = kSessionTable;
         table.replace(table.find("SessionAbstract"), 15, "sessionabstract");
         EXPECT_TRUE(ExecSql(db, table + "insert into sessionabstract(UsrName) values ('a');"));
         return db;
       },
       {1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string destination = c.make(dir);
    std::string error;
    const std::optional<Tally> tally = CountDestination(*FindKind(c.kind), destination, error);
    ASSERT_TRUE(tally.has_value()) << c.kind << ": " << error;
    EXPECT_EQ(*tally, c.expected) << c.kind;
  }
}

// Counting reads only: it creates nothing, leaves no side file beside a WAL
// database, and a destination it cannot read gives a reason.
TEST(GainCount, ReadsOnlyAndSaysWhyItCannot) {
  TempDir dir;
  const std::string wal = dir.file("wal/session.db");
  std::filesystem::create_directory(dir.file("wal"));
  ASSERT_TRUE(ExecSql(wal, std::string("pragma journal_mode=wal;") + kSessionTable +
                               "insert into SessionAbstract(UsrName) values ('a');"));
  const std::string bytes = ReadFile(wal);
  std::string error;
  const std::optional<Tally> tally = CountDestination(*FindKind("wechat-sessions"), wal, error);
  ASSERT_TRUE(tally.has_value()) << error;
  EXPECT_EQ(*tally, Tally{1});
  EXPECT_EQ(ReadFile(wal), bytes);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("wal"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"session.db"});

  ASSERT_TRUE(ExecSql(dir.file("empty.db"), "create table t(x);"));
  std::ofstream(dir.file("text.db")) << "not a database, just some text that is long enough";
  const struct {
    const char* kind;
    std::string destination;
    const char* says;
  } cases[] = {
      {"wechat-sessions", dir.file("missing.db"), "unable to open"},
      {"wechat-sessions", dir.file("text.db"), "file is not a database"},
      {"wechat", dir.file("empty.db"), "fewer databases"},  // one path where two belong
      {"wechat", dir.file("empty.db") + "^#^#" + dir.file("missing.db"), "missing.db: unable"},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(CountDestination(*FindKind(c.kind), c.destination, error).has_value())
        << c.destination;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_FALSE(FileExists(dir.file("missing.db")));
  // A database of another kind holds none of the items: nothing to add.
  EXPECT_EQ(CountDestination(*FindKind("messages"), dir.file("empty.db"), error),
            (Tally{0, 0, 0, 0}));
}

// A program that opens the database while the host counts, and commits once
// the count is done, keeps its commit: the side files it holds are not
// removed under it. (It ends without a checkpoint, as a killed one does.)
TEST(GainCount, AnotherProgramsCommitAfterTheCountSurvives) {
  TempDir dir;
  const std::string path = dir.file("session.db");
  ASSERT_TRUE(ExecSql(path, std::string("pragma journal_mode=wal;") + kSessionTable +
                                "insert into SessionAbstract(UsrName) values ('a');"));
  sqlite3* writer = nullptr;
  {
    ReadOnlyDatabase counted(path);
    std::vector<std::string> rows;
    std::string error;
    ASSERT_TRUE(counted.Texts("select count(*) from SessionAbstract", nullptr, rows, error)) << error;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(writer, "select count(*) from SessionAbstract", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(sqlite3_exec(writer, "insert into SessionAbstract(UsrName) values ('b')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(QueryInt(path, "select count(*) from SessionAbstract"), 2);
}

TEST(GainDescribe, CountsInWords) {
  const struct {
    const char* kind;
    Tally before, after;
    const char* says;
  } cases[] = {
      {"wechat", {5, 1, 1}, {20005, 13, 4}, "added 20,000 messages, 12 conversations, 3 contacts"},
      {"wechat", {0, 0, 0}, {1, 1, 1}, "added 1 message, 1 conversation, 1 contact"},
      {"wechat-sessions", {7}, {7}, "added 0 sessions"},
      // WhatsApp's last five items are shown only when they changed.
      {"whatsapp",
       {10, 2, 0, 0, 0, 0, 0, 0, 0},
       {1234577, 3, 0, 1, 0, 2, 0, 0, 0},
       "added 1,234,567 messages, 1 chat, 0 group members, 1 media item, 2 message infos"},
      {"messages", {10, 5, 3, 2}, {10, 4, 3, 0}, "added 0 messages, 0 contacts; lost 1 chat, "
                                                 "2 attachments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeGain(*FindKind(c.kind), c.before, c.after), c.says);
  }
  const struct {
    long long n;
    const char* text;
  } numbers[] = {{0, "0"},         {999, "999"},       {1000, "1,000"},
                 {123456, "123,456"}, {-1000, "-1,000"}, {LLONG_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : numbers) EXPECT_EQ(GroupDigits(c.n), c.text);
}

// A stand-in merger that changes the destination with plain SQL and returns
// a chosen code, so the host's report can be checked for a kind whatever
// merger this build has.
class WritingMerger : public CMergeBase {
 public:
  WritingMerger(std::string sql, std::string path, int result)
      : sql_(std::move(sql)), path_(std::move(path)), result_(result) {}
  int MergeAllData(std::string, std::string) override {
    ExecSql(path_, sql_);
    return result_;
  }

 private:
  std::string sql_, path_;
  int result_;
};

TEST(GainRun, TheOutcomeEndsWithWhatTheDestinationGained) {
  const std::string carol = "Chat_" + CalculateMD5("wxid_carol");
  std::string manyRows = corvane_storegen::WeChatConversationTableSql(carol) +
                         "with recursive n(i) as (select 1 union all select i + 1 from n"
                         " where i < 1500) insert into " + carol +
                         "(MesSvrID, CreateTime) select i, i from n;";
  const struct {
    std::string sql;
    bool onContacts;
    int result;
    const char* second;  // the line after the outcome
  } cases[] = {
      {manyRows, false, MERGE_OK, "wechat: added 1,500 messages, 1 conversation, 0 contacts\n"},
      {"insert into Friend(userName) values ('wxid_carol');", true, MERGE_OK,
       "wechat: added 0 messages, 0 conversations, 1 contact\n"},
      // Reported as found even after a merge that says it failed.
      {"delete from Friend;", true, 19, "wechat: added 0 messages, 0 conversations; lost 2 contacts\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string destination = MakeWeChat(dir);
    WritingMerger merger(c.sql, dir.file(c.onContacts ? "WCDB_Contact.sqlite" : "MM.sqlite"),
                         c.result);
    FILE* none = std::fopen("/dev/null", "w");
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    RunMerge(*FindKind("wechat"), destination, "/s^#^#/s", ProgressStyle::None, none, out,
             out, &merger);
    std::fclose(out);
    std::fclose(none);
    const std::string said(text, size);
    std::free(text);
    EXPECT_EQ(said.substr(said.find('\n') + 1), c.second) << said;
  }
}

}  // namespace
