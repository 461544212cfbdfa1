// The merger's own steps as the finer merges (and a host) drive them: the
// connections PrepareInitDB opens, the readers by path, rows copied behind
// their records with real ROWIDs written back, join rows between destination
// ROWIDs, the handle and account repairs, and MergeData on a working copy
// the host made.
#include <gtest/gtest.h>

#include <memory>

#include "corvane/Corvane.h"
#include "corvane/Public.h"
#include "merge/messages/CMergeMessage.h"
#include "merge/messages/messages_test_util.h"

using namespace corvane_test;
using msg_test::SmsSchema;

namespace {

::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogFolder);

struct Pair {
  TempDir dir;
  std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos10);
  std::string workingCopy = dir.file("temp/dest.db");
  Pair() {
    msg_test::AddHandle(dest, 1, "+15550001", "SMS");
    msg_test::AddChat(dest, 3, "+15550001", "SMS");
    ExecSql(dest, "update chat set account_id = 'DEST-SMS'");
    msg_test::AddMessage(dest, 10, "OLD", 1, 500000000000000000);
    msg_test::AddHandle(source, 7, "+15550001", "SMS");
    msg_test::AddChat(source, 8, "+15550001", "SMS");
    msg_test::AddMessage(source, 1, "OLD", 7, 500000000);
    msg_test::AddMessage(source, 2, "NEW", 7, 600000000, std::string("hello"));
    msg_test::AddMessage(source, 3, "LOST", 55, 600000001);  // its handle is gone
    InsertRows(source, "chat_message_join", {"chat_id", "message_id"}, {{int64_t{8}, int64_t{2}}});
  }
};

}  // namespace

TEST(MessagesMergerSteps, RowsCopiedBehindTheirRecordsGetRealRowids) {
  Pair p;
  CMergeMessage m;
  ASSERT_EQ(m.PrepareInitDB(p.dest, p.source), 0);
  CDBRecordData fromSource, inDest;
  ASSERT_EQ(m.GetSMSMessage(p.source, nullptr, {}, &fromSource), 0);
  ASSERT_EQ(m.GetSMSMessage(p.workingCopy, nullptr, {}, &inDest), 0);
  EXPECT_EQ(m.GetSMSMessage(p.dir.file("elsewhere.db"), nullptr, {}, &inDest), 21);  // no such connection
  CMergeMessage::RecordMap fresh = m.MergeDBMap(fromSource.getCacheData(), inDest.getCacheData());
  ASSERT_EQ(fresh.size(), 2u);  // LOST and NEW
  EXPECT_EQ(m.GetTableMaxZPK("message"), 10);
  EXPECT_EQ(m.GetTableMaxZPK("sqlite_master"), -1);

  ASSERT_EQ(m.InsertMessage(fresh, "message"), 0);
  // Each record now holds the ROWID its row got (above the highest), dates in nanoseconds.
  const int64_t lost = CSQLiteDB::GetSafeInt64(fresh.at("LOST").at("ROWID"));
  const int64_t added = CSQLiteDB::GetSafeInt64(fresh.at("NEW").at("ROWID"));
  EXPECT_EQ(added, 11);
  EXPECT_EQ(lost, 12);
  EXPECT_EQ(DumpQuery(p.workingCopy, "select ROWID, guid, handle_id, date from message where ROWID > 10 order by ROWID"),
            "ROWID=11|guid='NEW'|handle_id=1|date=600000000000000000\n"
            "ROWID=12|guid='LOST'|handle_id=0|date=600000001000000000\n");

  // The message's join row, between destination ROWIDs, with its message's date.
  ChatMessageJoinMap joins;
  ASSERT_EQ(m.GetChatMessageJoin(p.source, "select * from chat_message_join where message_id = ?", {2}, joins), 0);
  ASSERT_EQ(joins.size(), 1u);
  joins.begin()->second->chatRowId = 3;
  joins.begin()->second->messageRowId = added;
  auto* dangling = new STMessageChatSMS;  // an end of 0 is never written
  dangling->chatRowId = 3;
  joins.emplace("x", dangling);
  ASSERT_EQ(m.InsertChatMsgJoin(joins), 0);
  m.mapClean(joins);
  EXPECT_EQ(DumpQuery(p.workingCopy, "select chat_id, message_id, message_date from chat_message_join"),
            "chat_id=3|message_id=11|message_date=600000000000000000\n");

  // The repairs: handles by id and service (or 0), the destination's account ids.
  ASSERT_TRUE(ExecSql(p.workingCopy, "update message set handle_id = 99"));
  ASSERT_EQ(m.UpDataMGHandle(fresh), 0);
  EXPECT_EQ(DumpQuery(p.workingCopy, "select guid, handle_id from message order by guid"),
            "guid='LOST'|handle_id=0\nguid='NEW'|handle_id=1\nguid='OLD'|handle_id=99\n");
  std::string sms, iMessage = "unchanged";
  ASSERT_EQ(m.GetChatAccoutID(sms, iMessage), 0);
  EXPECT_EQ(sms, "DEST-SMS");
  EXPECT_EQ(iMessage, "unchanged");
  ASSERT_EQ(m.UpdataChatAccoutID(sms, ""), 0);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where account_guid is not 'DEST-SMS'"), 0);

  // Put back as a host would; the source is as it was.
  m.CloseConnections();
  m.CoverDestDB(p.dest);
  m.RemoveDestDBtempPath();
  EXPECT_EQ(QueryInt(p.dest, "select count(*) from message"), 3);
  EXPECT_FALSE(FileExists(p.dir.file("temp")));
  EXPECT_EQ(QueryInt(p.source, "select count(*) from message"), 3);
}

TEST(MessagesMergerSteps, MergeDataOnAWorkingCopyTheHostMade) {
  Pair p;
  CMergeMessage m;
  m.SetSourceDBFilePath(p.source);
  EXPECT_EQ(m.MergeData(), MERGE_ERR_PARAM);  // no working copy yet
  m.CreateDestDBtempPath(p.dest);
  ASSERT_TRUE(FileExists(p.workingCopy));
  ASSERT_EQ(m.MergeData(), MERGE_OK);
  EXPECT_EQ(DumpQuery(p.workingCopy, "select guid, handle_id from message order by guid"),
            "guid='LOST'|handle_id=0\nguid='NEW'|handle_id=1\nguid='OLD'|handle_id=1\n");
  EXPECT_EQ(QueryInt(p.dest, "select count(*) from message"), 1);  // not put back yet
  m.RemoveDestDBtempPath();
  // The Messages merger hands the host no candidate lists.
  EXPECT_TRUE(m.GetChatsessionMergeData().empty());
  EXPECT_TRUE(m.GetMessageMergeData().empty());
}

// Round after round through one merger, as a host drives the working copy:
// each round's MergeData must merge its own source into its own copy, not
// the copy and source a PrepareInitDB of an earlier round opened.
TEST(MessagesMergerSteps, EachWorkingCopyRoundMergesItsOwnSourceIntoItsOwnCopy) {
  Pair p;
  const std::string later = msg_test::MakeStore(p.dir, "later.db", SmsSchema::kIos13);
  msg_test::AddMessage(later, 1, "LATER", 0, 700000000000000000);
  CMergeMessage m;
  ASSERT_EQ(m.PrepareInitDB(p.dest, p.source), 0);
  ASSERT_EQ(m.MergeData(), MERGE_OK);
  m.CoverDestDB(p.dest);
  m.RemoveDestDBtempPath();
  EXPECT_EQ(QueryInt(p.dest, "select count(*) from message"), 3);

  m.SetSourceDBFilePath(later);
  m.CreateDestDBtempPath(p.dest);
  ASSERT_TRUE(FileExists(p.workingCopy));
  ASSERT_EQ(m.MergeData(), MERGE_OK);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where guid = 'LATER'"), 1);
  m.CoverDestDB(p.dest);
  m.RemoveDestDBtempPath();
  EXPECT_EQ(QueryInt(p.dest, "select count(*) from message"), 4);
  EXPECT_FALSE(FileExists(p.dir.file("temp")));
}

// A host that names another source after PrepareInitDB: the readers and
// MergeData read that source, never the one the connections were opened on.
TEST(MessagesMergerSteps, ANewSourceIsReadNotTheOneOpenedBefore) {
  Pair p;
  const std::string later = msg_test::MakeStore(p.dir, "later.db", SmsSchema::kIos13);
  msg_test::AddMessage(later, 1, "LATER", 0, 700000000000000000);
  CMergeMessage m;
  ASSERT_EQ(m.PrepareInitDB(p.dest, p.source), 0);
  m.SetSourceDBFilePath(later);
  CDBRecordData read;
  const int rc = m.GetSMSMessage(later, nullptr, {}, &read);
  if (rc == 0) {
    EXPECT_EQ(read.getCacheData().count("OLD"), 0u) << "read the source opened before";
  }
  ASSERT_EQ(m.MergeData(), MERGE_OK);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where guid = 'LATER'"), 1);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where guid = 'NEW'"), 0);
}

// The finer steps' engine outlives no MergeData: a row MergeData inserted is
// the destination's to an insert after it, never copied a second time.
TEST(MessagesMergerSteps, AnInsertAfterMergeDataKnowsWhatMergeDataInserted) {
  Pair p;
  CMergeMessage m;
  ASSERT_EQ(m.PrepareInitDB(p.dest, p.source), 0);
  CDBRecordData fromSource, inDest;
  ASSERT_EQ(m.GetSMSMessage(p.source, nullptr, {}, &fromSource), 0);
  ASSERT_EQ(m.GetSMSMessage(p.workingCopy, nullptr, {}, &inDest), 0);
  CMergeMessage::RecordMap fresh = m.MergeDBMap(fromSource.getCacheData(), inDest.getCacheData());
  CMergeMessage::RecordMap lost{*fresh.find("LOST")}, added{*fresh.find("NEW")};
  ASSERT_EQ(m.InsertMessage(lost, "message"), 0);
  ASSERT_EQ(m.MergeData(), MERGE_OK);
  ASSERT_EQ(m.InsertMessage(added, "message"), 0);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where guid = 'NEW'"), 1);
  EXPECT_EQ(QueryInt(p.workingCopy, "select count(*) from message where guid = 'LOST'"), 1);
  // Each record holds the ROWID of its row in the copy.
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(added.at("NEW").at("ROWID")),
            QueryInt(p.workingCopy, "select ROWID from message where guid = 'NEW'"));
}

// A step that fails never tells the reason of the operation before it.
TEST(MessagesMergerSteps, AFailedStepTellsNoEarlierReason) {
  Pair p;
  ASSERT_TRUE(ExecSql(p.dir.file("notes.txt"), "create table notes(v)"));
  CMergeMessage m;
  ASSERT_NE(m.MergeAllData(p.dir.file("notes.txt"), p.source), MERGE_OK);
  ASSERT_NE(m.LastMergeError().find("notes.txt"), std::string::npos) << m.LastMergeError();
  ASSERT_EQ(m.PrepareInitDB(p.dest, p.source), 0);
  ASSERT_TRUE(ExecSql(p.workingCopy, "drop table message"));
  CDBRecordData fromSource;
  ASSERT_EQ(m.GetSMSMessage(p.source, nullptr, {}, &fromSource), 0);
  CMergeMessage::RecordMap all = fromSource.getCacheData();
  EXPECT_NE(m.InsertMessage(all, "message"), 0);
  EXPECT_EQ(m.LastMergeError().find("notes.txt"), std::string::npos) << m.LastMergeError();
  EXPECT_NE(m.LastMergeError(), "");
}
