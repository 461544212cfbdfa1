// The WeChat merger's single-message merges on real SQLite files in the app's
// schemas: MergeMessage (a conversation's messages chosen by their text) and
// MergeMessageData (one message the host describes), what arrives, what
// does not, repeating a call, the maps refused before anything is copied,
// and stops at every point.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/Corvane.h"
#include "merge/wechat/wechat_stores.h"

using namespace corvane_test;
using wechat_test::FilesUnder;
using wechat_test::Line;
using wechat_test::Msg;
using wechat_test::Side;
using wechat_test::TableOf;

namespace {

const std::vector<int> kAllProgress = {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                                       55, 60, 65, 70, 75, 80, 85, 90, 95, 100};

struct Pair {
  TempDir dir;
  Side dst = wechat_test::MakeSide(dir, "dst");
  Side src = wechat_test::MakeSide(dir, "src");
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_WECHAT)};

  int MergeMessage(const std::string& user, const std::string& text) {
    return merger->MergeMessage(dst.Pair(), src.Pair(), user, text);
  }
  std::map<std::string, std::string> Files() const { return FilesUnder(dir.path()); }
};

const Msg kHello{int64_t{1001}, int64_t{1700000000}, std::string("hello")};
// A message that never went through the server: known by its text too.
const Msg kDraft{int64_t{0}, int64_t{1700000100}, std::string("ok")};

// Alice's conversation on both sides; the source has more of it.
Pair& Filled(Pair& p) {
  p.dst.AddContact("wxid_alice");
  p.dst.AddMessages("wxid_alice", {kHello, kDraft});
  p.src.AddContact("wxid_alice");
  p.src.AddMessages("wxid_alice", {kHello, kDraft,
                                   {int64_t{1002}, int64_t{1700000200}, std::string("ok")},
                                   {int64_t{1003}, int64_t{1700000300}, std::string("later")},
                                   {int64_t{1004}, int64_t{1700000400}, std::string("Ok")}});
  return p;
}

const std::string kDstAlice = Line(1, "1001", 1700000000, "'hello'", 2, 1, 1, "0") +
                              Line(1, "0", 1700000100, "'ok'", 2, 1, 1, "0");

// The message MergeMessageData is given, and the map that describes it.
struct HostMessage {
  std::string user = "wxid_alice";
  std::string text = "sent from the host";
  std::string table = TableOf("wxid_alice");
  int64_t createTime = (int64_t{1} << 33) + 5;  // beyond 32 bits
  int32_t type = 1;
  int32_t des = 0;

  MessageFieldMap Map() {
    return {{"usrName", &user[0]}, {"Message", &text[0]}, {"MD5", &table[0]},
            {"CreateTime", &createTime}, {"Type", &type}, {"Des", &des}};
  }
};

}  // namespace

// Of the user's conversation only the messages with exactly the given text
// that the destination lacks arrive; asking again changes nothing.
TEST(WeChatSingleMessage, MergeMessageBringsOnlyTheNewMessagesWithThatText) {
  const struct Case {
    const char* user;
    const char* text;
    std::string arrives;  // appended to the destination's conversation
  } cases[] = {
      {"wxid_alice", "later", Line(1, "1003", 1700000300, "'later'", 2, 1, 1, "0")},
      {"wxid_alice", "hello", ""},  // there already
      // Two messages with it: the draft is there (same time, no server id,
      // same text), the other is new.
      {"wxid_alice", "ok", Line(1, "1002", 1700000200, "'ok'", 2, 1, 1, "0")},
      {"wxid_alice", "no such text", ""},
      {"wxid_nobody", "later", ""},  // no such conversation in the source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.text);
    Pair p;
    Filled(p);
    ProgressRecorder progress;
    progress.Attach(p.merger.get());
    const auto before = p.Files();
    ASSERT_EQ(p.MergeMessage(c.user, c.text), 0);
    EXPECT_EQ(progress.values, kAllProgress);
    EXPECT_EQ(p.dst.Messages("wxid_alice"), kDstAlice + c.arrives);
    if (c.arrives.empty()) {
      EXPECT_EQ(p.Files(), before);  // not a byte changed
    }
    EXPECT_FALSE(FileExists(p.dir.file("dst/temp")));
    const auto after = p.Files();
    EXPECT_EQ(p.MergeMessage(c.user, c.text), 0);
    EXPECT_EQ(p.Files(), after);
  }
}

// A conversation the destination lacks is made as the conversation merge
// makes it (its table, its contact), once one of its messages arrives; a
// table whose contact is gone gets it back the same way.
TEST(WeChatSingleMessage, MergeMessageMakesAConversationTheDestinationLacks) {
  const Msg hi{int64_t{3}, int64_t{1700000020}, std::string("hi")};
  const Msg bye{int64_t{4}, int64_t{1700000030}, std::string("bye")};
  enum Dest { kNothing, kEmptyTable, kTableWithTheMessage };
  for (Dest d : {kNothing, kEmptyTable, kTableWithTheMessage}) {
    SCOPED_TRACE(d);
    Pair p;
    Filled(p);
    p.src.AddContact("wxid_carol", "carol");
    p.src.AddMessages("wxid_carol", {hi, bye});
    if (d == kEmptyTable) p.dst.AddMessages("wxid_carol", {});
    if (d == kTableWithTheMessage) p.dst.AddMessages("wxid_carol", {hi});
    const auto before = p.Files();
    testing::internal::CaptureStdout();
    ASSERT_EQ(p.MergeMessage("wxid_carol", "hi"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.dst.Messages("wxid_carol"), Line(1, "3", 1700000020, "'hi'", 2, 1, 1, "0"));
    EXPECT_EQ(p.dst.Messages("wxid_alice"), kDstAlice);
    if (d == kTableWithTheMessage) {
      EXPECT_EQ(p.Files(), before);  // nothing arrived, so no contact either
      continue;
    }
    EXPECT_EQ(DumpQuery(p.dst.contacts, "select * from Friend where userName = 'wxid_carol'"),
              DumpQuery(p.src.contacts, "select * from Friend where userName = 'wxid_carol'"));
    EXPECT_EQ(QueryInt(p.dst.contacts, "select count(*) from Friend"), 2);
    if (d == kNothing) {
      EXPECT_EQ(DumpQuery(p.dst.messages,
                          "select sql from sqlite_master where name = '" + TableOf("wxid_carol") + "'"),
                "sql='CREATE TABLE \"" + TableOf("wxid_carol") + "\" ( TableVer INTEGER DEFAULT 0, " +
                    std::string(20, '\t') + " MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT, " +
                    std::string(20, '\t') + " MesSvrID INTEGER DEFAULT 0 ," + std::string(20, '\t') +
                    " CreateTime INTEGER  DEFAULT 0, " + std::string(20, '\t') + " Message TEXT, " +
                    std::string(20, '\t') + " Status INTEGER DEFAULT 0, " + std::string(20, '\t') +
                    " ImgStatus INTEGER DEFAULT 0, " + std::string(20, '\t') +
                    " Type INTEGER DEFAULT 0, " + std::string(20, '\t') + " Des INTEGER )'\n");
    }
    const auto after = p.Files();
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.MergeMessage("wxid_carol", "hi"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.Files(), after);
  }
}

// The host's message arrives with the values it describes, its time whole,
// its Status chosen by Des; a message the destination holds by the
// duplicate rule (stored values: a time stored as text, a NULL server id)
// does not arrive twice.
TEST(WeChatSingleMessage, MergeMessageDataAddsTheHostsMessageOnce) {
  Pair p;
  Filled(p);
  HostMessage received;  // Des 0: received, Status 2
  HostMessage sent;      // Des 1: sent, Status 4
  sent.des = 1;
  sent.type = 10000;
  sent.text = "and back";
  ProgressRecorder progress;
  progress.Attach(p.merger.get());
  ASSERT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), received.Map()), 0);
  EXPECT_EQ(progress.values, kAllProgress);
  ASSERT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), sent.Map()), 0);
  const std::string added = Line(1, "0", (int64_t{1} << 33) + 5, "'sent from the host'", 2, 1, 1, "0") +
                            Line(1, "0", (int64_t{1} << 33) + 5, "'and back'", 4, 1, 10000, "1");
  EXPECT_EQ(p.dst.Messages("wxid_alice"), kDstAlice + added);
  EXPECT_EQ(QueryInt(p.dst.messages, "select typeof(CreateTime) = 'integer' and typeof(Message) = 'text'"
                                     " from \"" + TableOf("wxid_alice") + "\" order by MesLocalID desc limit 1"),
            1);
  EXPECT_FALSE(FileExists(p.dir.file("dst/temp")));

  // The same maps again: nothing changes, and the answer is 0.
  const auto files = p.Files();
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), received.Map()), 0);
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), sent.Map()), 0);
  EXPECT_EQ(p.Files(), files);

  // A message the destination stored another way is the same message.
  ExecSql(p.dst.messages, "insert into \"" + TableOf("wxid_alice") +
                              "\" (TableVer, MesSvrID, CreateTime, Message, Status, ImgStatus, Type, Des)"
                              " values (1, NULL, '1700000500', 'stored as text', 2, 1, '1', 0)");
  HostMessage stored;
  stored.createTime = 1700000500;
  stored.text = "stored as text";
  const auto stored_files = p.Files();
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), stored.Map()), 0);
  EXPECT_EQ(p.Files(), stored_files);
  // Another text at that time is another message.
  stored.text = "another text";
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), stored.Map()), 0);
  EXPECT_EQ(QueryInt(p.dst.messages, "select count(*) from \"" + TableOf("wxid_alice") + "\""), 6);
}

// Maps refused before anything is copied (10001), a table the destination
// lacks (10005), and an empty text for a conversation one side lacks
// (nothing to merge: 10005): both files stay byte for byte, nothing beside.
TEST(WeChatSingleMessage, MergeMessageDataRefusesBadMapsAndTouchesNothing) {
  Pair p;
  Filled(p);
  HostMessage m;
  const auto files = p.Files();
  auto expect = [&](MessageFieldMap fields, int result, const std::string& what) {
    EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), std::move(fields)), result) << what;
    EXPECT_EQ(p.Files(), files) << what;
  };
  for (const char* key : {"usrName", "Message", "MD5", "CreateTime", "Type", "Des"}) {
    MessageFieldMap fields = m.Map();
    fields.erase(key);
    expect(fields, MERGE_ERR_PARAM, std::string("without ") + key);
    fields = m.Map();
    fields[key] = nullptr;
    expect(fields, MERGE_ERR_PARAM, std::string("null ") + key);
  }
  expect({}, MERGE_ERR_PARAM, "an empty map");
  const std::string md5 = CalculateMD5("wxid_alice");
  std::string upper = md5;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& table :
       {md5, "Chat_" + upper, "Chat_" + md5.substr(1), "Chat_" + md5 + "0", "chat_" + md5,
        "Chat_" + md5.substr(0, 30) + "\"; drop table Friend; --", std::string()}) {
    HostMessage bad;
    bad.table = table;
    expect(bad.Map(), MERGE_ERR_PARAM, "MD5 " + table);
  }
  HostMessage elsewhere;
  elsewhere.table = TableOf("wxid_nobody");
  testing::internal::CaptureStdout();
  expect(elsewhere.Map(), MERGE_ERR_ABORTED, "a table the destination lacks");
  testing::internal::GetCapturedStdout();
  HostMessage empty;
  empty.text.clear();
  empty.user = "wxid_nobody";
  expect(empty.Map(), MERGE_ERR_ABORTED, "an empty text, a conversation neither side has");
  EXPECT_EQ(p.merger->MergeMessageData("", p.src.Pair(), m.Map()), MERGE_ERR_PARAM);
  EXPECT_EQ(p.merger->MergeMessageData(p.dst.Pair(), p.src.messages, m.Map()), MERGE_ERR_PARAM);
  EXPECT_EQ(p.Files(), files);
}


// A single-message merge that cannot write ends with 10005 as before, and
// LastMergeError says what failed, where: the host's table missing from the
// destination, a message its trigger refuses, a table to make whose name an
// index holds. Both files stay as they were.
TEST(WeChatSingleMessage, AFailureSaysWhatFailed) {
  const std::string alice = TableOf("wxid_alice"), carol = TableOf("wxid_carol");
  struct Case {
    const char* name;
    std::function<void(Pair&)> spoil;
    std::function<int(Pair&)> run;
    std::vector<std::string> said;  // each in LastMergeError, with the messages' file
  };
  const std::vector<Case> cases = {
      {"the host's table is missing", [](Pair&) {},
       [](Pair& p) {
         HostMessage m;
         m.table = TableOf("wxid_nobody");
         return p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), m.Map());
       },
       {"has no table " + TableOf("wxid_nobody")}},
      {"a trigger refuses the host's message",
       [&](Pair& p) {
         ExecSql(p.dst.messages, "create trigger no_messages before insert on \"" + alice +
                                     "\" begin select raise(abort, 'no new messages here'); end;");
       },
       [](Pair& p) {
         HostMessage m;
         return p.merger->MergeMessageData(p.dst.Pair(), p.src.Pair(), m.Map());
       },
       {alice, "no new messages here"}},
      {"an index holds the name of the table to make",
       [&](Pair& p) {
         p.src.AddContact("wxid_carol");
         p.src.AddMessages("wxid_carol", {{int64_t{3}, int64_t{1700000020}, std::string("hi")}});
         ExecSql(p.dst.messages, "create index \"" + carol + "\" on \"" + alice + "\"(CreateTime)");
       },
       [](Pair& p) { return p.MergeMessage("wxid_carol", "hi"); },
       {"making the conversation table " + carol, "already"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Filled(p);
    c.spoil(p);
    const auto before = p.Files();
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.run(p), MERGE_ERR_ABORTED);
    testing::internal::GetCapturedStdout();
    const std::string& why = p.merger->LastMergeError();
    for (const std::string& said : c.said) EXPECT_NE(why.find(said), std::string::npos) << said << " in " << why;
    EXPECT_NE(why.find(p.dst.messages), std::string::npos) << why;
    EXPECT_EQ(p.Files(), before);
  }
}
