// The whole iOS Messages merge on stores whose bookkeeping is out of line,
// as crashed phones, restored backups and other programs leave it: key
// counters below the keys or gone, join rows and handles pointing at
// nothing, and dates of the other unit among a store's own. New keys are
// free, counters end at or above every key, references are right or 0, and
// dates arrive in the destination's unit.
#include <gtest/gtest.h>

#include <memory>

#include "corvane/Corvane.h"
#include "merge/messages/messages_test_util.h"
#include "support/test_support.h"

using namespace corvane_test;
using corvane_storegen::SmsSchema;

namespace {

int Merge(const std::string& dest, const std::string& source) {
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES));
  return m->MergeAllData(dest, source);
}

constexpr int64_t kNs = 1000000000;

}  // namespace

// A store in seconds may hold a few dates of nanoseconds' size, and one in
// nanoseconds a few of seconds' size: the unit is what most dates show, so
// the other dates still change unit (each outlier keeps the size that shows
// its own), on either side.
TEST(MessagesBookkeeping, AFewDatesOfTheOtherUnitDoNotTurnAStoresUnit) {
  const struct {
    const char* name;
    SmsSchema dest, source;
    std::vector<int64_t> destDates, sourceDates;  // the destination's old messages, the source's new ones
    const char* expected;                         // the new messages' dates after
  } cases[] = {
      {"seconds with one date in nanoseconds into nanoseconds", SmsSchema::kIos13, SmsSchema::kIos10,
       {600000000 * kNs}, {600000100, 600000200, 600000300 * kNs, 600000400},
       "date=600000100000000000\ndate=600000200000000000\ndate=600000300000000000\ndate=600000400000000000\n"},
      {"seconds with a date at the 64-bit limit into nanoseconds", SmsSchema::kIos13, SmsSchema::kIos10,
       {600000000 * kNs}, {600000100, INT64_MAX, 600000400},
       "date=600000100000000000\ndate=9223372036854775807\ndate=600000400000000000\n"},
      {"nanoseconds into seconds with one date in nanoseconds", SmsSchema::kIos10, SmsSchema::kIos13,
       {600000000, 600000010, 700000000 * kNs}, {600000100 * kNs, 600000200 * kNs},
       "date=600000100\ndate=600000200\n"},
      {"nanoseconds with dates 0 and negative into seconds", SmsSchema::kIos10, SmsSchema::kIos13,
       {600000000}, {0, -5, 600000100 * kNs, 600000200 * kNs},
       "date=0\ndate=-5\ndate=600000100\ndate=600000200\n"},
      {"nanoseconds with one date in seconds into seconds", SmsSchema::kIos10, SmsSchema::kIos13,
       {600000000}, {600000100 * kNs, 600000150, 600000200 * kNs},
       "date=600000100\ndate=600000150\ndate=600000200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = msg_test::MakeStore(dir, "dest.db", c.dest);
    const std::string source = msg_test::MakeStore(dir, "source.db", c.source);
    int64_t rowid = 0;
    for (int64_t d : c.destDates) ++rowid, msg_test::AddMessage(dest, rowid, "OLD" + std::to_string(rowid), 0, d);
    rowid = 0;
    for (int64_t d : c.sourceDates) ++rowid, msg_test::AddMessage(source, rowid, "NEW" + std::to_string(rowid), 0, d);
    const std::string sourceBefore = DumpDatabase(source);
    const std::string oldDates = "select date from message where guid like 'OLD%' order by guid";
    const std::string oldBefore = DumpQuery(dest, oldDates);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    EXPECT_EQ(DumpQuery(dest, "select date from message where guid like 'NEW%' order by guid"), c.expected);
    EXPECT_EQ(DumpQuery(dest, oldDates), oldBefore);
    EXPECT_EQ(DumpDatabase(source), sourceBefore);
  }
}

// sqlite_sequence below a table's highest ROWID, without the table's row,
// emptied, or holding no number; join rows and a handle_id naming nothing.
// New rows lie above every ROWID, the counters end at or above them,
// references point at real rows (or are 0), and a second merge adds nothing.
TEST(MessagesBookkeeping, CountersAndReferencesOutOfLine) {
  const struct {
    const char* name;
    const char* destChange;
    const char* sourceChange;
  } cases[] = {
      {"the sequence below the highest ROWID", "update sqlite_sequence set seq = 1 where name = 'message'", ""},
      {"no sequence row for the messages", "delete from sqlite_sequence where name = 'message'", ""},
      {"the sequence emptied", "delete from sqlite_sequence", ""},
      {"a sequence that is no number", "update sqlite_sequence set seq = 'x' where name = 'message'", ""},
      {"a NULL sequence", "update sqlite_sequence set seq = NULL", ""},
      {"join rows pointing at nothing", "",
       "insert into chat_message_join(chat_id, message_id, message_date) values (1, 99, 0), (77, 1, 0);"
       "insert into chat_handle_join(chat_id, handle_id) values (1, 88), (66, 1);"},
      {"a handle_id naming no handle", "", "update message set handle_id = 55 where ROWID = 2"},
      {"a negative handle_id", "", "update message set handle_id = -3 where ROWID = 2"},
      {"gaps in the source's ROWIDs", "",
       "update message set ROWID = ROWID * 1000; update chat_message_join set message_id = message_id * 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
    const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
    msg_test::AddHandle(dest, 1, "+15550001");
    msg_test::AddChat(dest, 1, "+15550001");
    msg_test::AddMessage(dest, 10, "OLD10", 1, 600000000 * kNs);
    msg_test::AddMessage(dest, 5, "OLD5", 1, 600000001 * kNs);
    ASSERT_TRUE(ExecSql(dest, c.destChange));
    msg_test::AddHandle(source, 1, "+15550001");
    msg_test::AddHandle(source, 2, "+15550002");
    msg_test::AddChat(source, 1, "+15550001");
    msg_test::AddChat(source, 2, "+15550002");
    msg_test::AddMessage(source, 1, "NEW1", 1, 600000002 * kNs);
    msg_test::AddMessage(source, 2, "NEW2", 2, 600000003 * kNs);
    ASSERT_TRUE(InsertRows(source, "chat_message_join", {"chat_id", "message_id", "message_date"},
                           {{int64_t{1}, int64_t{1}, 600000002 * kNs}, {int64_t{2}, int64_t{2}, 600000003 * kNs}}));
    ASSERT_TRUE(InsertRows(source, "chat_handle_join", {"chat_id", "handle_id"},
                           {{int64_t{1}, int64_t{1}}, {int64_t{2}, int64_t{2}}}));
    ASSERT_TRUE(ExecSql(source, c.sourceChange));
    const std::string sourceBefore = DumpDatabase(source);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    EXPECT_EQ(DumpQuery(dest, "select m.ROWID, m.guid, h.id from message m left join handle h on h.ROWID = m.handle_id "
                              "order by m.ROWID"),
              std::string("ROWID=5|guid='OLD5'|id='+15550001'\nROWID=10|guid='OLD10'|id='+15550001'\n"
                          "ROWID=11|guid='NEW1'|id='+15550001'\nROWID=12|guid='NEW2'|id=") +
                  (std::string(c.sourceChange).find("handle_id =") != std::string::npos ? "NULL" : "'+15550002'") +
                  "\n");
    EXPECT_EQ(QueryInt(dest, "select count(*) from message where handle_id <> 0 and handle_id not in "
                             "(select ROWID from handle)"),
              0);
    EXPECT_EQ(DumpQuery(dest, "select c.guid, m.guid as message from chat_message_join j join chat c on "
                              "c.ROWID = j.chat_id join message m on m.ROWID = j.message_id order by 1, 2"),
              "guid='SMS;-;+15550001'|message='NEW1'\nguid='SMS;-;+15550002'|message='NEW2'\n");
    for (const char* join : {"chat_message_join", "chat_handle_join"})
      EXPECT_EQ(QueryInt(dest, std::string("select count(*) from ") + join + " j where j.chat_id not in "
                                   "(select ROWID from chat)"),
                0)
          << join;
    for (const char* table : {"message", "handle", "chat"})
      EXPECT_EQ(QueryInt(dest, std::string("select (select seq from sqlite_sequence where name = '") + table +
                                   "') >= (select max(ROWID) from " + table + ")"),
                1)
          << table;
    EXPECT_EQ(DumpDatabase(source), sourceBefore);
    const std::string merged = DumpDatabase(dest);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    EXPECT_EQ(DumpDatabase(dest), merged);
  }
}
