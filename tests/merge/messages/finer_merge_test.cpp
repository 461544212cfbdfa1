// The Messages merger's finer merges through the host interface on small
// stores in the real schemas: chosen messages and chats with what they bring
// along, the host's column checked and its value bound, a message the host
// builds, stops, failures that leave the destination as it was, and dates
// across generations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "corvane/Corvane.h"
#include "merge/messages/messages_test_util.h"

using namespace corvane_test;
using msg_test::SmsSchema;

namespace {

constexpr int64_t kNs = 1000000000;

std::unique_ptr<CMergeBase> Merger() { return std::unique_ptr<CMergeBase>(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES)); }

// Every message with its sender (id and service) and chats (guids), each
// chat's members, each message's attachments: what the store says, whatever
// its ROWIDs.
std::string Content(const std::string& db) {
  return DumpQuery(db,
                   "select m.guid, ifnull(h.id || ' ' || h.service, m.handle_id) as sender, "
                   "(select group_concat(guid, ' ') from (select c.guid from chat_message_join j join chat c on "
                   "c.ROWID = j.chat_id where j.message_id = m.ROWID order by 1)) as chats, "
                   "(select group_concat(guid, ' ') from (select a.guid from message_attachment_join j join "
                   "attachment a on a.ROWID = j.attachment_id where j.message_id = m.ROWID order by 1)) as "
                   "attachments from message m left join handle h on h.ROWID = m.handle_id order by m.guid") +
         DumpQuery(db,
                   "select c.guid, (select group_concat(x, ' ') from (select h.id || '/' || h.service as x from "
                   "chat_handle_join j join handle h on h.ROWID = j.handle_id where j.chat_id = c.ROWID order by "
                   "1)) as members from chat c order by c.guid") +
         DumpQuery(db, "select id, service from handle order by 1, 2");
}

std::string Checks(const std::string& db) {
  return DumpQuery(db, "pragma integrity_check") + DumpQuery(db, "pragma foreign_key_check");
}

// The source: Anna and Ben write in the group chat77, which has both as
// members; Anna has a one-to-one iMessage chat, +15550006 an SMS chat. B1
// stands in Anna's chat and in the group; G2 has two attachments. ROWIDs do
// not follow the dates.
void FillSource(const std::string& src, bool nanoseconds = true) {
  const int64_t unit = nanoseconds ? kNs : 1;
  msg_test::AddHandle(src, 4, "anna@example.com", "iMessage");
  msg_test::AddHandle(src, 5, "ben@example.com", "iMessage");
  msg_test::AddHandle(src, 6, "+15550006", "SMS");
  msg_test::AddChat(src, 8, "anna@example.com", "iMessage");
  msg_test::AddChat(src, 9, "chat77", "iMessage", true, std::string("chat77"));
  msg_test::AddChat(src, 10, "+15550006", "SMS");
  InsertRows(src, "chat_handle_join", {"chat_id", "handle_id"},
             {{int64_t{8}, int64_t{4}}, {int64_t{9}, int64_t{4}}, {int64_t{9}, int64_t{5}}, {int64_t{10}, int64_t{6}}});
  struct M {
    int64_t rowid;
    const char* guid;
    int64_t handle, seconds, chat;
  } messages[] = {{34, "G1", 4, 600000100, 9}, {31, "G2", 5, 600000200, 9}, {32, "G3", 0, 600000300, 9},
                  {30, "B1", 4, 600000050, 8}, {33, "S1", 6, 600000400, 10}};
  for (const M& m : messages) {
    msg_test::AddMessage(src, m.rowid, m.guid, m.handle, m.seconds * unit, std::string("text of ") + m.guid,
                         m.chat == 10 ? "SMS" : "iMessage");
    InsertRows(src, "chat_message_join", {"chat_id", "message_id"}, {{m.chat, m.rowid}});
  }
  ASSERT_TRUE(ExecSql(src, "update message set cache_roomnames = 'chat77' where guid like 'G%';"
                           "update message set is_from_me = 1 where guid = 'G3';"
                           "update message set cache_has_attachments = 1, date_read = date + 7 * " +
                               std::to_string(unit) + " where guid = 'G2';"
                               "insert into chat_message_join (chat_id, message_id) values (9, 30);"));
  if (nanoseconds) {
    ASSERT_TRUE(ExecSql(src, "update chat_message_join set message_date = (select date from message where ROWID = "
                             "message_id)"));
  }
  msg_test::AddAttachment(src, 2, "AT-A", "a.jpg");
  msg_test::AddAttachment(src, 3, "AT-B", "b.jpg");
  InsertRows(src, "message_attachment_join", {"message_id", "attachment_id"},
             {{int64_t{31}, int64_t{2}}, {int64_t{31}, int64_t{3}}});
}

// The destination knows Anna, her chat, and her message G1 (in no chat yet).
void FillDest(const std::string& dst) {
  msg_test::AddHandle(dst, 1, "anna@example.com", "iMessage");
  msg_test::AddChat(dst, 1, "anna@example.com", "iMessage");
  InsertRows(dst, "chat_handle_join", {"chat_id", "handle_id"}, {{int64_t{1}, int64_t{1}}});
  msg_test::AddMessage(dst, 1, "G1", 1, 600000100 * kNs, std::string("text of G1"), "iMessage");
  // Real stores check a chat on every insert (a function only the phone has).
  ASSERT_TRUE(ExecSql(dst, "CREATE TRIGGER verify_on_insert AFTER INSERT ON chat BEGIN SELECT verify_chat(NEW.guid); END"));
}

struct Pair {
  TempDir dir;
  std::string dst = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  std::string src = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  std::unique_ptr<CMergeBase> merger = Merger();
  ProgressRecorder progress;
  Pair() {
    FillSource(src);
    FillDest(dst);
  }
  bool NoWorkingCopy() const { return !FileExists(dir.file("temp")); }
};

const char* const kDestContent =
    "guid='G1'|sender='anna@example.com iMessage'|chats=NULL|attachments=NULL\n"
    "guid='iMessage;-;anna@example.com'|members='anna@example.com/iMessage'\n"
    "id='anna@example.com'|service='iMessage'\n";

}  // namespace

TEST(MessagesMergeMessage, AMessageBringsItsChatMembersSenderAndAttachments) {
  Pair p;
  p.progress.Attach(p.merger.get());
  // The group and Ben are new; the message stands in the group by its join row.
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "guid", "G2"));
  EXPECT_EQ(std::vector<int>{15}, p.progress.values);
  EXPECT_EQ("guid='G1'|sender='anna@example.com iMessage'|chats=NULL|attachments=NULL\n"
            "guid='G2'|sender='ben@example.com iMessage'|chats='iMessage;+;chat77'|attachments='AT-A AT-B'\n"
            "guid='iMessage;+;chat77'|members='anna@example.com/iMessage ben@example.com/iMessage'\n"
            "guid='iMessage;-;anna@example.com'|members='anna@example.com/iMessage'\n"
            "id='anna@example.com'|service='iMessage'\nid='ben@example.com'|service='iMessage'\n",
            Content(p.dst));
  EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");
  // The source's row whole, its join row's date with it.
  EXPECT_EQ("text='text of G2'|cache_roomnames='chat77'|cache_has_attachments=1|date=600000200000000000|"
            "date_read=600000207000000000|message_date=600000200000000000\n",
            DumpQuery(p.dst, "select text, cache_roomnames, cache_has_attachments, date, date_read, message_date "
                             "from message m join chat_message_join j on j.message_id = m.ROWID where guid = 'G2'"));
  EXPECT_TRUE(p.NoWorkingCopy());

  // The same choice again: nothing new, nothing written.
  const std::string once = ReadFile(p.dst);
  EXPECT_EQ(MERGE_ERR_MESSAGE_EXISTS, p.merger->MergeMessage(p.dst, p.src, "guid", "G2"));
  EXPECT_EQ(once, ReadFile(p.dst));
  EXPECT_TRUE(p.NoWorkingCopy());
}

TEST(MessagesMergeMessage, EveryChosenMessageJoinsEveryChatItsRowsName) {
  Pair p;
  // By a column that is not a key: B1 (in Anna's chat and the group) and G1,
  // which the destination has and which is not inserted again.
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "HANDLE_ID", "4"));
  EXPECT_EQ("guid='B1'|sender='anna@example.com iMessage'|chats='iMessage;+;chat77 iMessage;-;anna@example.com'|"
            "attachments=NULL\n"
            "guid='G1'|sender='anna@example.com iMessage'|chats=NULL|attachments=NULL\n"
            "guid='iMessage;+;chat77'|members='anna@example.com/iMessage ben@example.com/iMessage'\n"
            "guid='iMessage;-;anna@example.com'|members='anna@example.com/iMessage'\n"
            "id='anna@example.com'|service='iMessage'\nid='ben@example.com'|service='iMessage'\n",
            Content(p.dst));
  EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");
}

TEST(MessagesFinerMerges, BadChoicesAndFailuresChangeNothingAndLeaveNothing) {
  Pair p;
  const std::string before = ReadFile(p.dst);
  // This destination refuses a second message with a text it has.
  const std::string strict = p.dir.file("strict.db");
  ASSERT_TRUE(ExecSql(p.dst, "vacuum into '" + strict + "'"));
  ASSERT_TRUE(ExecSql(strict, "create unique index one_text on message(text);"
                              "update message set text = 'text of S1'"));
  const std::string strictBefore = ReadFile(strict);
  const struct {
    bool chats;
    std::string dst, src, column, value;
    int expected;
  } cases[] = {
      {false, p.dst, p.src, "no_such_column", "G2", MERGE_ERR_NOT_IN_SOURCE},
      {false, p.dst, p.src, "guid = guid or 1 = 1 --", "x", MERGE_ERR_NOT_IN_SOURCE},
      {false, p.dst, p.src, "guid", "G2' or '1' = '1", MERGE_ERR_NOT_IN_SOURCE},
      {false, p.dst, p.src, "guid", "NOPE", MERGE_ERR_NOT_IN_SOURCE},
      {false, p.dst, p.src, "guid", "G1", MERGE_ERR_MESSAGE_EXISTS},
      {false, p.dst, p.src, "", "G1", MERGE_ERR_PARAM},
      {false, p.dst, p.src, "guid", "", MERGE_ERR_PARAM},
      {false, p.dst, p.dir.file("no-such.db"), "guid", "G2", MERGE_ERR_PARAM},
      {false, strict, p.src, "guid", "S1", SQLITE_CONSTRAINT},
      {true, p.dst, p.src, "chat_identifier\" = chat_identifier or \"1", "x", MERGE_ERR_NOT_IN_SOURCE},
      {true, p.dst, p.src, "chat_identifier", "anna@example.com", MERGE_ERR_MESSAGE_EXISTS},
      {true, p.dst, p.src, "chat_identifier", "nobody", MERGE_ERR_NOT_IN_SOURCE},
      {true, p.dst, "", "chat_identifier", "chat77", MERGE_ERR_PARAM},
      {true, strict, p.src, "service_name", "SMS", SQLITE_CONSTRAINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.chats ? "chats by " : "messages by ") + c.column + " = " + c.value);
    const int rc = c.chats ? p.merger->MergeChatSession(c.dst, c.src, c.column, c.value)
                           : p.merger->MergeMessage(c.dst, c.src, c.column, c.value);
    EXPECT_EQ(c.expected, rc);
    EXPECT_EQ(before, ReadFile(p.dst));
    EXPECT_EQ(strictBefore, ReadFile(strict));
    EXPECT_TRUE(p.NoWorkingCopy());
    EXPECT_FALSE(FileExists(p.dir.file("no-such.db")));
  }
}

TEST(MessagesMergeChatSession, AGroupArrivesWithItsMembersMessagesSendersAndAttachments) {
  Pair p;
  p.progress.Attach(p.merger.get());
  ASSERT_EQ(MERGE_OK, p.merger->MergeChatSession(p.dst, p.src, "chat_identifier", "chat77"));
  EXPECT_EQ((std::vector<int>{5, 10, 15, 40, 75, 100}), p.progress.values);
  // G1, which the destination had, joins the group without a second row; B1
  // keeps its other chat, which the destination has.
  EXPECT_EQ("guid='B1'|sender='anna@example.com iMessage'|chats='iMessage;+;chat77 iMessage;-;anna@example.com'|"
            "attachments=NULL\n"
            "guid='G1'|sender='anna@example.com iMessage'|chats='iMessage;+;chat77'|attachments=NULL\n"
            "guid='G2'|sender='ben@example.com iMessage'|chats='iMessage;+;chat77'|attachments='AT-A AT-B'\n"
            "guid='G3'|sender=0|chats='iMessage;+;chat77'|attachments=NULL\n"
            "guid='iMessage;+;chat77'|members='anna@example.com/iMessage ben@example.com/iMessage'\n"
            "guid='iMessage;-;anna@example.com'|members='anna@example.com/iMessage'\n"
            "id='anna@example.com'|service='iMessage'\nid='ben@example.com'|service='iMessage'\n",
            Content(p.dst));
  // New messages take ROWIDs in date order.
  EXPECT_EQ("guid='G1'\nguid='B1'\nguid='G2'\nguid='G3'\n", DumpQuery(p.dst, "select guid from message order by ROWID"));
  EXPECT_EQ(4, QueryInt(p.dst, "select seq from sqlite_sequence where name = 'message'"));
  EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");

  // Again: every chosen chat is there.
  const std::string once = ReadFile(p.dst);
  p.progress.values.clear();
  EXPECT_EQ(MERGE_ERR_MESSAGE_EXISTS, p.merger->MergeChatSession(p.dst, p.src, "chat_identifier", "chat77"));
  EXPECT_EQ((std::vector<int>{5, 10}), p.progress.values);
  EXPECT_EQ(once, ReadFile(p.dst));
  EXPECT_TRUE(p.NoWorkingCopy());
}

namespace {

// The fields of one message as a host hands them: every pointer into the
// object itself, which therefore stays where it is.
struct HostFields {
  int32_t handle;
  int64_t date = 600000000;
  unsigned char fromMe = 1, read = 1;
  std::string text, service, roomName;
  MessageFieldMap map;
  HostFields(int32_t handleId, std::string messageText, std::string messageService = "",
             std::string room = "")
      : handle(handleId), text(std::move(messageText)), service(std::move(messageService)), roomName(std::move(room)) {
    map = {{"handle_id", &handle}, {"date", &date}, {"is_from_me", &fromMe}, {"is_read", &read},
           {"text", &text[0]}, {"ignored key", nullptr}};
    if (!service.empty()) map["service"] = &service[0];
    if (!roomName.empty()) map["cache_roomnames"] = &roomName[0];
  }
  HostFields(const HostFields&) = delete;
  HostFields& operator=(const HostFields&) = delete;
};

// The message with this text: its sender, chats and the fixed columns.
std::string HostMessageRow(const std::string& db, const std::string& text) {
  return DumpQuery(db,
                   "select ifnull(h.id || ' ' || h.service, m.handle_id) as sender, (select group_concat(c.guid, "
                   "' ') from chat_message_join j join chat c on c.ROWID = j.chat_id where j.message_id = m.ROWID) "
                   "as chats, m.service, m.date, m.version, m.account, m.account_guid, m.is_finished, "
                   "m.is_from_me, m.is_read, m.was_data_detected, m.subject, length(m.guid) as guid "
                   "from message m left join handle h on h.ROWID = m.handle_id where m.text = '" +
                       text + "'");
}

}  // namespace

TEST(MessagesMergeMessageData, AHostBuiltMessageFindsOrBringsItsChat) {
  const struct {
    int32_t handle;
    const char* service;
    const char* room;
    const char* expected;
  } cases[] = {
      // A handle the destination has, in a chat it has.
      {4, "iMessage", "",
       "sender='anna@example.com iMessage'|chats='iMessage;-;anna@example.com'|service='iMessage'"},
      // A handle only the source has: it comes with its chat and the chat's member.
      {6, "", "", "sender='+15550006 SMS'|chats='SMS;-;+15550006'|service='SMS'"},
      // A group message: its room's chat comes with its members.
      {0, "iMessage", "chat77", "sender=0|chats='iMessage;+;chat77'|service='iMessage'"},
      // A group message without a room: no chat.
      {0, "", "", "sender=0|chats=NULL|service='SMS'"},
      // A handle the source does not have: no handle, no chat.
      {99, "", "", "sender=0|chats=NULL|service='SMS'"},
      // Contacts the host made up: a chat and a handle made for them.
      {-7, "", "", "sender='contact_7 SMS'|chats='SMS;-;contact_7'|service='SMS'"},
      {INT32_MIN, "", "", "sender='contact_2147483648 SMS'|chats='SMS;-;contact_2147483648'|service='SMS'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("handle_id " + std::to_string(c.handle) + " room " + c.room);
    Pair p;
    p.progress.Attach(p.merger.get());
    HostFields fields(c.handle, "built", c.service, c.room);
    ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, fields.map));
    EXPECT_EQ((std::vector<int>{5, 15}), p.progress.values);
    EXPECT_EQ(std::string(c.expected) +
                  "|date=600000000000000000|version=10|account='E:'|account_guid=''|is_finished=1|"
                  "is_from_me=1|is_read=1|was_data_detected=1|subject=NULL|guid=36\n",
              HostMessageRow(p.dst, "built"));
    EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");
    EXPECT_TRUE(p.NoWorkingCopy());
  }
}

TEST(MessagesMergeMessageData, AMadeUpContactIsMadeOnceAndItsChatCarriesTheFixedValues) {
  Pair p;
  ASSERT_TRUE(ExecSql(p.dst, "update chat set service_name = 'SMS', account_id = 'DEST-SMS'"));
  HostFields first(-7, "first"), second(-7, "second");
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, first.map));
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, second.map));
  EXPECT_EQ("guid='SMS;-;contact_7'|style=45|state=3|service_name='SMS'|account_login='E:'|account_id='DEST-SMS'|"
            "group_id=36|members=1|messages=2\n",
            DumpQuery(p.dst, "select guid, style, state, service_name, account_login, account_id, length(group_id) as "
                             "group_id, (select count(*) from chat_handle_join where chat_id = c.ROWID) as members, "
                             "(select count(*) from chat_message_join where chat_id = c.ROWID) as messages from chat c "
                             "where chat_identifier = 'contact_7'"));
  EXPECT_EQ("id='contact_7'|country='cn'|service='SMS'\n",
            DumpQuery(p.dst, "select id, country, service from handle where id like 'contact%'"));
  // The destination's SMS account, on the message too.
  EXPECT_EQ("account_guid='DEST-SMS'\n", DumpQuery(p.dst, "select account_guid from message where text = 'second'"));
  EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");
}

// A source without chats (a backup trimmed to its handles and messages)
// serves only to find the handle: the chat is the destination's, or made up.
TEST(MessagesMergeMessageData, ASourceWithoutChatsStillGivesTheHandle) {
  const struct {
    int32_t handle;
    const char* room;
    const char* expected;
  } cases[] = {
      {4, "", "sender='anna@example.com iMessage'|chats='iMessage;-;anna@example.com'"},
      {6, "", "sender='+15550006 SMS'|chats=NULL"},
      {0, "anna@example.com", "sender=0|chats='iMessage;-;anna@example.com'"},
      {-7, "", "sender='contact_7 SMS'|chats='SMS;-;contact_7'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("handle_id " + std::to_string(c.handle));
    Pair p;
    ASSERT_TRUE(ExecSql(p.src, "drop table chat_message_join; drop table chat_handle_join; drop table chat;"));
    HostFields first(c.handle, "first", "iMessage", c.room), second(c.handle, "second", "iMessage", c.room);
    ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, first.map)) << p.merger->LastMergeError();
    ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, second.map)) << p.merger->LastMergeError();
    for (const char* text : {"first", "second"})
      EXPECT_EQ(std::string(c.expected) + "\n",
                DumpQuery(p.dst, "select ifnull(h.id || ' ' || h.service, m.handle_id) as sender, (select "
                                 "group_concat(c.guid, ' ') from chat_message_join j join chat c on c.ROWID = "
                                 "j.chat_id where j.message_id = m.ROWID) as chats from message m left join handle "
                                 "h on h.ROWID = m.handle_id where m.text = '" + std::string(text) + "'"));
    EXPECT_EQ(c.handle < 0 ? 1 : 0, QueryInt(p.dst, "select count(*) from chat where chat_identifier = 'contact_7'"));
    EXPECT_EQ(Checks(p.dst), "integrity_check='ok'\n");
    EXPECT_TRUE(p.NoWorkingCopy());
  }
}

TEST(MessagesMergeMessageData, AnIncompleteMapIsRefusedBeforeAnythingIsTouched) {
  Pair p;
  const std::string before = ReadFile(p.dst);
  for (const char* missing : {"date", "handle_id", "every key"}) {
    SCOPED_TRACE(missing);
    HostFields fields(4, "refused");
    if (std::string(missing) == "every key") fields.map.clear();
    else fields.map[missing] = nullptr;
    EXPECT_EQ(MERGE_ERR_PARAM, p.merger->MergeMessageData(p.dst, p.src, fields.map));
    EXPECT_EQ(before, ReadFile(p.dst));
    EXPECT_TRUE(p.NoWorkingCopy());
  }
  HostFields fields(4, "no source");
  EXPECT_EQ(SQLITE_CANTOPEN, p.merger->MergeMessageData(p.dst, p.dir.file("no-such.db"), fields.map));
  EXPECT_EQ(MERGE_ERR_PARAM, p.merger->MergeMessageData(p.dir.file("no-such.db"), p.src, fields.map));
  EXPECT_EQ(before, ReadFile(p.dst));
  EXPECT_TRUE(p.NoWorkingCopy());
  EXPECT_FALSE(FileExists(p.dir.file("no-such.db")));
}

TEST(MessagesFinerMerges, DatesTakeTheDestinationsUnit) {
  const struct {
    SmsSchema dest, source;
  } cases[] = {{SmsSchema::kIos13, SmsSchema::kIos10}, {SmsSchema::kIos9, SmsSchema::kIos13}};
  for (const auto& c : cases) {
    const bool destNs = c.dest == SmsSchema::kIos13;
    SCOPED_TRACE(destNs ? "iOS 10.2 into iOS 13" : "iOS 13 into iOS 9.2.1");
    TempDir dir;
    const std::string dst = msg_test::MakeStore(dir, "dest.db", c.dest);
    const std::string src = msg_test::MakeStore(dir, "source.db", c.source);
    FillSource(src, !destNs);
    std::unique_ptr<CMergeBase> merger = Merger();
    ASSERT_EQ(MERGE_OK, merger->MergeMessage(dst, src, "guid", "G2"));
    const std::string unit = destNs ? "000000000" : "";
    EXPECT_EQ("date=600000200" + unit + "|date_read=600000207" + unit + "\n",
              DumpQuery(dst, "select date, date_read from message where guid = 'G2'"));
    if (destNs) {  // the older source's join rows keep no date: their message's
      EXPECT_EQ("message_date=600000200" + unit + "\n", DumpQuery(dst, "select message_date from chat_message_join"));
    }

    // A host's date in either unit, and one of 10^9 seconds (the year 2032).
    HostFields seconds(0, "seconds"), nanoseconds(0, "nanoseconds"), late(0, "late");
    nanoseconds.date = 600000000 * kNs;
    late.date = 1000000000;
    for (HostFields* f : {&seconds, &nanoseconds, &late}) ASSERT_EQ(MERGE_OK, merger->MergeMessageData(dst, src, f->map));
    EXPECT_EQ(destNs ? "text='late'|date=1000000000000000000\ntext='nanoseconds'|date=600000000000000000\n"
                       "text='seconds'|date=600000000000000000\n"
                     : "text='late'|date=1000000000\ntext='nanoseconds'|date=600000000\ntext='seconds'|date=600000000\n",
              DumpQuery(dst, "select text, date from message where handle_id = 0 order by text"));
  }
}

TEST(MessagesGuid, GuidsAreNewRandomUpperCaseUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    char* guid = GUID_Generator();
    ASSERT_NE(nullptr, guid);
    const std::string text = guid;
    std::free(guid);
    ASSERT_EQ(36u, text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ('-', text[k]) << text;
      else
        EXPECT_NE(nullptr, std::strchr("0123456789ABCDEF", text[k])) << text;
    }
    EXPECT_EQ('4', text[14]) << text;  // random, RFC 4122
    EXPECT_NE(nullptr, std::strchr("89AB", text[19])) << text;
    seen.insert(text);
  }
  EXPECT_EQ(64u, seen.size());
}
