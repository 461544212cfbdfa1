// The readers: rows by column name under their natural keys, and join rows
// with the natural keys of the rows they join (every join of a message kept,
// joins to missing rows left out).
#include <gtest/gtest.h>

#include "merge/messages/MessagesReaders.h"
#include "merge/messages/messages_test_util.h"

using namespace corvane_test;
using namespace corvane::messages;

namespace {

template <class Map>
void Clean(Map& joins) {
  for (auto& e : joins) delete e.second;
  joins.clear();
}

struct Store {
  TempDir dir;
  std::string path = msg_test::MakeStore(dir, "sms.db", msg_test::SmsSchema::kIos13);
  CSQLiteDB db;
  Store() {
    msg_test::AddHandle(path, 1, "+15550001", "SMS");
    msg_test::AddHandle(path, 2, "+15550001", "iMessage");
    msg_test::AddChat(path, 10, "+15550001", "SMS");
    msg_test::AddChat(path, 11, "+15550001", "iMessage");
    msg_test::AddMessage(path, 100, "M1", 1, 600000000);
    msg_test::AddMessage(path, 101, "M2", 2, 600000001);
    msg_test::AddAttachment(path, 7, "AT-1", "a.jpg");
    InsertRows(path, "chat_handle_join", {"chat_id", "handle_id"},
               {{int64_t{10}, int64_t{1}}, {int64_t{11}, int64_t{2}}, {int64_t{11}, int64_t{99}}});
    // M1 stands in both chats of the number.
    InsertRows(path, "chat_message_join", {"chat_id", "message_id", "message_date"},
               {{int64_t{10}, int64_t{100}, int64_t{600000000}},
                {int64_t{11}, int64_t{100}, int64_t{600000000}},
                {int64_t{11}, int64_t{101}, int64_t{600000001}},
                {int64_t{12}, int64_t{101}, int64_t{600000001}}});
    InsertRows(path, "message_attachment_join", {"message_id", "attachment_id"}, {{int64_t{100}, int64_t{7}}});
    EXPECT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  }
  ~Store() { db.CloseDB(); }
};

}  // namespace

TEST(MessagesReaders, RowsByNameUnderTheirNaturalKeys) {
  Store s;
  CDBRecordData chats, messages, missing;
  ASSERT_EQ(ReadRecordTable(s.db, "chat", nullptr, {}, &chats), 0);
  ASSERT_EQ(chats.cacheData.size(), 2u);  // the SMS and the iMessage chat of one number
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(chats.cacheData.at("SMS;-;+15550001").at("ROWID")), 10);
  // A query of the caller's own, its columns in another order, a value bound.
  ASSERT_EQ(ReadRecordTable(s.db, "message", "select text, guid, ROWID, * from message where handle_id = ?", {2},
                            &messages),
            0);
  ASSERT_EQ(messages.cacheData.size(), 1u);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(messages.cacheData.at("M2").at("ROWID")), 101);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(messages.cacheData.at("M2").at("date")), 600000001);
  // An older store without the table reads as empty.
  EXPECT_EQ(ReadRecordTable(s.db, "no_such_table", nullptr, {}, &missing), 0);
  EXPECT_TRUE(missing.cacheData.empty());
  CDBRecordData bad;
  EXPECT_EQ(ReadRecordTable(s.db, "handle", "select id from handle", {}, &bad), 1);  // lacks columns
}

TEST(MessagesReaders, JoinRowsCarryTheNaturalKeysOfBothEnds) {
  Store s;
  ChatMessageJoinMap messages;
  ASSERT_EQ(ReadChatMessageJoins(s.db, nullptr, {}, messages), 0);
  // Every chat of a message is kept; a join to chat 12 (none) is left out.
  ASSERT_EQ(messages.size(), 3u);
  const STMessageChatSMS* twice = messages.at(JoinKey("M1", "iMessage;-;+15550001"));
  EXPECT_EQ(twice->chatRowId, 11);
  EXPECT_EQ(twice->messageRowId, 100);
  EXPECT_EQ(messages.count(JoinKey("M1", "SMS;-;+15550001")), 1u);

  ChatHandleJoinMap handles;
  ASSERT_EQ(ReadChatHandleJoins(s.db, "select * from chat_handle_join where chat_id = ?", {11}, handles), 0);
  ASSERT_EQ(handles.size(), 1u);  // handle 99 does not exist
  EXPECT_EQ(handles.begin()->second->handleIdText, std::string("+15550001\0iMessage", 18));
  EXPECT_EQ(handles.begin()->second->handleRowId, 2);

  MessageAttachmentJoinMap attachments;
  ASSERT_EQ(ReadMessageAttachmentJoins(s.db, nullptr, {}, attachments), 0);
  ASSERT_EQ(attachments.count(JoinKey("M1", "AT-1")), 1u);
  EXPECT_EQ(ReadMessageAttachmentJoins(s.db, "select * from nowhere", {}, attachments), 1);
  EXPECT_EQ(attachments.size(), 1u);  // a failed read adds nothing
  Clean(messages);
  Clean(handles);
  Clean(attachments);
}
