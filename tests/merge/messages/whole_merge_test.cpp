// The whole Messages merge on small stores in the real schemas: across
// generations (columns by name, dates in the destination's unit), join rows
// and handles by natural key, real ROWIDs above the sequence, the account
// repair, stops and failures that leave the destination as it was, and what
// it logs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "corvane/Corvane.h"
#include "corvane/Public.h"
#include "merge/messages/MessagesSchema.h"
#include "merge/messages/messages_test_util.h"
#include "messages_tables.h"

using namespace corvane_test;
using msg_test::SmsSchema;

namespace {

// Every merge logs: the log goes to a folder of the test's own.
LogFolder* const kLog = static_cast<LogFolder*>(::testing::AddGlobalTestEnvironment(new LogFolder));

// Runs one whole merge with a merger of its own and returns its result code. The recorder has to
// be attached before MergeAllData, because the reports come during that call. The merger is
// destroyed before the caller looks at the files, so what a test reads is what is left once the
// merger has gone.
int Merge(const std::string& dest, const std::string& source, ProgressRecorder* progress = nullptr,
          int stopAt = -1) {
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES));
  // A code that none of the tests expect, so a factory without this merger shows up as a failed
  // comparison and not as a null dereference.
  if (!m) return -999;
  if (progress) progress->Attach(m.get(), stopAt);
  return m->MergeAllData(dest, source);
}

// Every row of the merged tables, each reference as the natural key it
// points at, so stores with other ROWIDs compare equal when they hold the
// same content; skip leaves columns out.
std::string NaturalDump(const std::string& db, const std::vector<std::string>& skip = {}) {
  // Builds the dump table by table from the columns the store itself has. Two dumps are therefore
  // comparable only for stores of the same schema: a column that only one side has would make them
  // differ.
  std::string out;
  // A copy, because the join tables are appended to it next and the shared list must stay as it
  // is.
  std::vector<const char*> tables = corvane_storegen::kSmsRowTables;
  tables.insert(tables.end(), corvane_storegen::kSmsJoinTables.begin(), corvane_storegen::kSmsJoinTables.end());
  // The table's name heads its rows, so a row missing in one table cannot be made up for by the
  // same text in another. Ordering by natural_key takes the ROWID order out of the comparison.
  for (const char* t : tables)
    out += std::string("== ") + t + "\n" +
           DumpQuery(db, corvane_storegen::SmsCanonicalSelect(ColumnNames(db, t), t, "main", skip) +
                             " order by natural_key");
  return out;
}

std::string Checks(const std::string& db) {
  return DumpQuery(db, "pragma integrity_check") + DumpQuery(db, "pragma foreign_key_check");
}

// One phone's history in a store of either unit: two chats of one number
// (SMS and iMessage), a group where another contact writes, messages with
// every kind of date, an attachment. rowid shifts every ROWID, so the two
// sides of a merge number their rows apart.
void AddHistory(const std::string& db, int64_t rowid, bool nanoseconds) {
  const int64_t unit = nanoseconds ? 1000000000 : 1;
  // One number under two services makes two handles, so a merge that matched handles by id alone
  // would run them together.
  msg_test::AddHandle(db, rowid + 1, "+15550001", "SMS");
  msg_test::AddHandle(db, rowid + 2, "+15550001", "iMessage");
  msg_test::AddHandle(db, rowid + 3, "anna@example.com", "iMessage");
  msg_test::AddChat(db, rowid + 1, "+15550001", "SMS");
  msg_test::AddChat(db, rowid + 2, "+15550001", "iMessage");
  msg_test::AddChat(db, rowid + 3, "chat42", "iMessage", true, std::string("chat42"));
  // The group (third chat) has two members: the number's iMessage handle and anna. With the two
  // one-to-one chats that makes four join rows.
  InsertRows(db, "chat_handle_join", {"chat_id", "handle_id"},
             {{rowid + 1, rowid + 1}, {rowid + 2, rowid + 2}, {rowid + 3, rowid + 2}, {rowid + 3, rowid + 3}});
  // chat and handle are offsets to add to rowid, not ROWIDs. A handle of 0 stands for no handle
  // (M4, sent to the group) and is written as 0, never shifted.
  struct M {
    const char* guid;
    int64_t chat, handle, fromMe;
  } messages[] = {{"M1", 1, 1, 0}, {"M2", 2, 2, 1}, {"M3", 3, 3, 0}, {"M4", 3, 0, 1}};
  // The date also numbers the messages: it grows by 100 a turn, so date % 1000 / 100 is 1 for
  // 600000100, 2 for 600000200, up to 4. With rowid 20 the messages get ROWIDs 21 to 24. A fifth
  // to ninth message would still fit, a tenth would wrap to 0.
  int64_t date = 600000000;
  for (const M& m : messages) {
    date += 100;
    // Received messages get a read date 7 seconds after the date, sent ones a delivery date 2
    // seconds after it, and the other dates are 0, which must stay 0 in either unit. In
    // nanoseconds the date carries 123 extra, a remainder that has to vanish when it is turned
    // into seconds.
    InsertRows(db, "message",
               {"ROWID", "guid", "text", "handle_id", "is_from_me", "service", "date", "date_read", "date_delivered",
                "date_played", "associated_message_type"},
               {{rowid + date % 1000 / 100, std::string(m.guid), std::string("text of ") + m.guid,
                 m.handle ? rowid + m.handle : int64_t{0}, m.fromMe, std::string(m.chat == 1 ? "SMS" : "iMessage"),
                 date * unit + (nanoseconds ? 123 : 0), m.fromMe ? int64_t{0} : (date + 7) * unit,
                 m.fromMe ? (date + 2) * unit : int64_t{0}, int64_t{0}, int64_t{2000}}});
    // The join row is written without a message_date even where the schema has that column; only
    // the two ids are given.
    InsertRows(db, "chat_message_join", {"chat_id", "message_id"}, {{rowid + m.chat, rowid + date % 1000 / 100}});
  }
  msg_test::AddAttachment(db, rowid + 1, "AT-1", "~/Library/SMS/Attachments/a.jpg");
  InsertRows(db, "message_attachment_join", {"message_id", "attachment_id"}, {{rowid + 1, rowid + 1}});
}

}  // namespace

// Merges the same history once from seconds into nanoseconds and once the other way, into a
// destination that already holds part of it under other ROWIDs. Contents are compared by guid and
// by handle id and service, since the ROWIDs differ between the sides.
TEST(MessagesWholeMerge, AcrossGenerationsDatesChangeUnitAndRowsArriveByName) {
  const struct {
    SmsSchema dest, source;
  } cases[] = {{SmsSchema::kIos13, SmsSchema::kIos10}, {SmsSchema::kIos9, SmsSchema::kIos13}};
  for (const auto& c : cases) {
    // Of the schemas used here only iOS 13 keeps nanoseconds, so these two flags decide both how
    // the source is filled and which dates are expected.
    const bool destNs = c.dest == SmsSchema::kIos13, sourceNs = c.source == SmsSchema::kIos13;
    SCOPED_TRACE(destNs ? "iOS 10.2 into iOS 13" : "iOS 13 into iOS 9.2.1");
    TempDir dir;
    const std::string dest = msg_test::MakeStore(dir, "dest.db", c.dest);
    const std::string source = msg_test::MakeStore(dir, "source.db", c.source);
    // The destination knows the number's SMS chat and handle, under other ROWIDs.
    msg_test::AddHandle(dest, 5, "+15550001", "SMS");
    // The source has this chat as ROWID 21 and its handle as 21 too, against 7 and 5 here. Using
    // different numbers for chat and handle exposes a reference copied without being mapped, or
    // mapped through the wrong table.
    msg_test::AddChat(dest, 7, "+15550001", "SMS");
    AddHistory(source, 20, sourceNs);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);

    // The expected dates are whole seconds times the destination's unit. M1 is 600000100 in iOS 9
    // and 600000100000000000 in iOS 13; going down, the source's 600000100000000123 must lose its
    // last 123.
    const int64_t unit = destNs ? 1000000000 : 1;
    auto d = [unit](int64_t seconds) { return std::to_string(seconds * unit); };
    EXPECT_EQ(DumpQuery(dest, "select guid, date, date_read, date_delivered, date_played from message order by guid"),
              "guid='M1'|date=" + d(600000100) + "|date_read=" + d(600000107) + "|date_delivered=0|date_played=0\n" +
                  "guid='M2'|date=" + d(600000200) + "|date_read=0|date_delivered=" + d(600000202) + "|date_played=0\n" +
                  "guid='M3'|date=" + d(600000300) + "|date_read=" + d(600000307) + "|date_delivered=0|date_played=0\n" +
                  "guid='M4'|date=" + d(600000400) + "|date_read=0|date_delivered=" + d(600000402) + "|date_played=0\n");
    // Each message in the chat its own join row names, pointing at its handle by id and service.
    EXPECT_EQ(DumpQuery(dest,
                        "select m.guid, c.guid as chat, ifnull(h.id || ' ' || h.service, m.handle_id) as handle "
                        "from message m join chat_message_join j on j.message_id = m.ROWID join chat c on c.ROWID = "
                        "j.chat_id left join handle h on h.ROWID = m.handle_id order by m.guid"),
              "guid='M1'|chat='SMS;-;+15550001'|handle='+15550001 SMS'\n"
              "guid='M2'|chat='iMessage;-;+15550001'|handle='+15550001 iMessage'\n"
              "guid='M3'|chat='iMessage;+;chat42'|handle='anna@example.com iMessage'\n"
              "guid='M4'|chat='iMessage;+;chat42'|handle=0\n");
    // Three source handles, one of which the destination had: 1 + 3 - 1 = 3. The chats add up the
    // same way, while all four membership rows are new because the destination had none.
    EXPECT_EQ(QueryInt(dest, "select count(*) from handle"), 3);
    EXPECT_EQ(QueryInt(dest, "select count(*) from chat"), 3);
    EXPECT_EQ(QueryInt(dest, "select count(*) from chat_handle_join"), 4);
    EXPECT_EQ(QueryInt(dest, "select count(*) from message_attachment_join"), 1);
    EXPECT_EQ(QueryInt(dest, "select ROWID from chat where guid = 'SMS;-;+15550001'"), 7);  // not copied again
    EXPECT_EQ(Checks(dest), "integrity_check='ok'\n");
    if (destNs) {
      // A join row's date is its message's, where the older source kept none;
      // the older source's associated_message_type (an iOS 10 column left out
      // between the generations) takes the default; original_guid is the guid.
      EXPECT_EQ(QueryInt(dest, "select count(*) from chat_message_join j join message m on m.ROWID = j.message_id "
                               "where j.message_date = m.date"),
                4);
      EXPECT_EQ(QueryInt(dest, "select count(*) from message where associated_message_type <> 0"), 0);
      // The type is checked as well as the value, because the dump should show a real text copy of
      // the guid and not a blob with the same bytes.
      EXPECT_EQ(DumpQuery(dest, "select original_guid, typeof(original_guid) as t from attachment"),
                "original_guid='AT-1'|t='text'\n");
    }
  }
}

// Each side's date unit comes from what identifies it, never from a count of
// columns: an iOS 10.2 store with one column added (61, as many as iOS 11's
// first) keeps seconds, and where schema and stored dates disagree the dates
// decide.
TEST(MessagesWholeMerge, EachSidesDateUnitIsToldByItsColumnsAndItsDates) {
  CORVANE_REQUIRE_SHARED();
  // Gives the fixture one more column without touching its dates. The checks are EXPECT and not
  // ASSERT because the lambda returns a value, and a fatal assertion only compiles in a function
  // returning void.
  auto widened = [](const TempDir& dir, const std::string& name) {
    const std::string path = msg_test::MakeFixtureStore(dir, name, "iOS10.2");
    EXPECT_TRUE(ExecSql(path, "alter table message add column extra_column integer;"));
    EXPECT_EQ(ColumnNames(path, "message").size(), 61u);
    return path;
  };
  // destNs is the unit the merged dates must come out in, which is not the same as what the schema
  // suggests: the last case has an iOS 13 destination and still expects seconds. sourceNs tells
  // AddHistory how to write the source.
  const struct {
    const char* name;
    std::function<std::string(const TempDir&)> dest, source;
    bool destHasHistory, destNs, sourceNs;
  } cases[] = {
      {"iOS 10 into a widened iOS 10.2 with messages",
       [&](const TempDir& d) { return widened(d, "dest.db"); },
       [](const TempDir& d) { return msg_test::MakeStore(d, "source.db", SmsSchema::kIos10); }, true, false, false},
      {"iOS 10 into an empty widened iOS 10.2", [&](const TempDir& d) { return widened(d, "dest.db"); },
       [](const TempDir& d) { return msg_test::MakeStore(d, "source.db", SmsSchema::kIos10); }, false, false, false},
      {"a widened iOS 10.2 into iOS 13", [](const TempDir& d) { return msg_test::MakeStore(d, "dest.db", SmsSchema::kIos13); },
       [&](const TempDir& d) { return widened(d, "source.db"); }, false, true, false},
      {"iOS 10 into an iOS 13 schema holding dates in seconds",
       [](const TempDir& d) { return msg_test::MakeStore(d, "dest.db", SmsSchema::kIos13); },
       [](const TempDir& d) { return msg_test::MakeStore(d, "source.db", SmsSchema::kIos10); }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = c.dest(dir), source = c.source(dir);
    // A store that could not be made must stop the test here, since the merge answers an empty
    // path with a parameter error that would hide the real cause.
    ASSERT_FALSE(dest.empty());
    ASSERT_FALSE(source.empty());
    // This is the only dated row the destination has before the merge. In the iOS 13 schema its
    // 500000000 contradicts the columns, and the dates then have to win. Without history, the
    // columns alone must tell the unit.
    if (c.destHasHistory) msg_test::AddMessage(dest, 1, "OLD", 0, c.destNs ? 500000000000000000 : 500000000);
    AddHistory(source, 20, c.sourceNs);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    const int64_t unit = c.destNs ? 1000000000 : 1;
    // The pattern keeps OLD out of the comparison, so only the rows that came from the source are
    // checked.
    EXPECT_EQ(DumpQuery(dest, "select guid, date, date_read from message where guid like 'M%' order by guid"),
              "guid='M1'|date=" + std::to_string(600000100 * unit) + "|date_read=" + std::to_string(600000107 * unit) +
                  "\nguid='M2'|date=" + std::to_string(600000200 * unit) + "|date_read=0\n" +
                  "guid='M3'|date=" + std::to_string(600000300 * unit) + "|date_read=" + std::to_string(600000307 * unit) +
                  "\nguid='M4'|date=" + std::to_string(600000400 * unit) + "|date_read=0\n");
  }
}

// A date stored as a real (another program wrote the store) changes unit
// like an integer one; one whose size shows its unit stays.
TEST(MessagesWholeMerge, RealDatesChangeUnitToo) {
  // Each date has a half in it on purpose: a column with integer affinity stores a whole real as
  // an integer, and only a fraction keeps the value a real in the source. The third case puts
  // 1.5e15 + 0.5 in a source of seconds; that is far too large for seconds, so it counts as
  // nanoseconds already and must not be multiplied again.
  const struct {
    const char* name;
    SmsSchema dest, source;
    double date, converted;
  } cases[] = {
      {"seconds into nanoseconds", SmsSchema::kIos13, SmsSchema::kIos10, 600000000.5, 600000000.5e9},
      {"nanoseconds into seconds", SmsSchema::kIos10, SmsSchema::kIos13, 1.5e15 + 0.5, 1.5e6 + 0.5e-9},
      {"a size that shows nanoseconds", SmsSchema::kIos13, SmsSchema::kIos10, 1.5e15 + 0.5, 1.5e15 + 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = msg_test::MakeStore(dir, "dest.db", c.dest);
    const std::string source = msg_test::MakeStore(dir, "source.db", c.source);
    const bool destNs = c.dest == SmsSchema::kIos13;
    // One ordinary integer date on each side settles that side's unit, so the real date under test
    // does not have to. 500000000 and 500000000000000000 are the same moment in seconds and in
    // nanoseconds.
    msg_test::AddMessage(dest, 1, "OLD", 0, destNs ? 500000000000000000 : 500000000);
    msg_test::AddMessage(source, 1, "ANCHOR", 0, destNs ? 500000000 : 500000000000000000);  // the source's unit
    msg_test::AddChat(source, 1, "+15550001", "SMS");
    // The same value goes into date and date_read, so that the conversion is seen on more than the
    // main date column.
    ASSERT_TRUE(InsertRows(source, "message", {"ROWID", "guid", "date", "date_read"},
                           {{int64_t{2}, std::string("REAL"), c.date, c.date}}));
    ASSERT_TRUE(InsertRows(source, "chat_message_join", {"chat_id", "message_id"}, {{int64_t{1}, int64_t{2}}}));
    // Only the iOS 13 join table has message_date. With an iOS 10 source there is nothing to set,
    // and the date expected in the destination's join row can only come from the message.
    if (c.source == SmsSchema::kIos13) {
      ASSERT_TRUE(ExecSql(source, "update chat_message_join set message_date = 1.5e15 + 0.5"));
    }
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    std::vector<std::string> dates = {"select date from message where guid = 'REAL'",
                                      "select date_read from message where guid = 'REAL'"};
    if (destNs)  // an iOS 10 join row keeps no date
      dates.push_back("select j.message_date from chat_message_join j join message m on m.ROWID = j.message_id "
                      "where m.guid = 'REAL'");
    for (const std::string& sql : dates) {
      SCOPED_TRACE(sql);
      // Seventeen significant digits bring a double back exactly, so the SQL text below compares
      // with the very value in the table; with sign, point and exponent that stays well under 40
      // characters.
      char expected[40];
      std::snprintf(expected, sizeof expected, "%.17g", c.converted);
      // The comparison allows a relative error of 1e-15, because multiplying or dividing a double
      // may round its last bits. For 600000000.5e9 that is about 600 nanoseconds, while a date
      // left in the wrong unit would be off by a factor of 1e9.
      EXPECT_EQ(QueryInt(dest, "select abs(v - " + std::string(expected) + ") <= abs(v) * 1e-15 from (select (" + sql +
                                   ") as v)"),
                1)
          << DumpQuery(dest, sql);
    }
  }
}

// Merges a store into its own copy. Every row is already there, so a difference can only come from
// the repair that runs over the whole destination, and a second merge must find nothing left to
// repair.
TEST(MessagesWholeMerge, IntoItselfAndTwiceNothingChangesButTheAccountRepair) {
  TempDir dir;
  const std::string store = msg_test::MakeStore(dir, "store.db", SmsSchema::kIos13);
  AddHistory(store, 0, true);
  // Gives the repair something to do: a flag on M3 that must be cleared, and an account on the SMS
  // chat that M1, the one SMS message, must take over.
  ASSERT_TRUE(ExecSql(store, "update message set has_dd_results = 1 where guid = 'M3';"
                             "update chat set account_id = 'SMS-ACCOUNT' where service_name = 'SMS';"));
  const std::string copy = dir.file("copy.db");
  std::filesystem::copy_file(store, copy);
  const std::string before = DumpDatabase(copy);
  ASSERT_EQ(Merge(copy, store), MERGE_OK);
  // The two columns the repair writes are left out of the comparison here and checked by value
  // just below; everything else must equal the source.
  const std::vector<std::string> repaired = {"has_dd_results", "account_guid"};
  EXPECT_EQ(NaturalDump(copy, repaired), NaturalDump(store, repaired));
  EXPECT_EQ(DumpQuery(copy, "select guid, account_guid, has_dd_results from message where account_guid is not "
                            "null or has_dd_results <> 0 order by guid"),
            "guid='M1'|account_guid='SMS-ACCOUNT'|has_dd_results=0\n");
  // Guards against a merge that passes by doing nothing: the first run has to have changed the
  // copy.
  EXPECT_NE(DumpDatabase(copy), before);

  const std::string once = DumpDatabase(copy);
  ASSERT_EQ(Merge(copy, store), MERGE_OK);
  // Here the dumps are compared with no column left out, so a second merge may not even rewrite
  // the repaired ones.
  EXPECT_EQ(DumpDatabase(copy), once);
}

// The sender of a group message also has a one-to-one chat in the destination. A merge that chose
// the chat by the sender's handle would put G1 there; only the source's join rows tell that it
// belongs to the group.
TEST(MessagesWholeMerge, AGroupMessageJoinsItsGroupAndAMessageKeepsEveryChatAndAttachment) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  // The destination has the sender's one-to-one chat only.
  msg_test::AddHandle(dest, 1, "anna@example.com", "iMessage");
  msg_test::AddChat(dest, 1, "anna@example.com", "iMessage");
  InsertRows(dest, "chat_handle_join", {"chat_id", "handle_id"}, {{int64_t{1}, int64_t{1}}});
  // Real stores check a chat on every insert (a function only the phone has).
  ASSERT_TRUE(ExecSql(dest, "CREATE TRIGGER verify_on_insert AFTER INSERT ON chat BEGIN SELECT verify_chat(NEW.guid); END"));

  msg_test::AddHandle(source, 4, "anna@example.com", "iMessage");
  msg_test::AddHandle(source, 5, "ben@example.com", "iMessage");
  msg_test::AddChat(source, 8, "anna@example.com", "iMessage");
  // This chat is new to the destination, so inserting it would fire the trigger above. SQLite has
  // no verify_chat of its own, and the group must arrive all the same.
  msg_test::AddChat(source, 9, "chat77", "iMessage", true, std::string("chat77"));
  InsertRows(source, "chat_handle_join", {"chat_id", "handle_id"},
             {{int64_t{8}, int64_t{4}}, {int64_t{9}, int64_t{4}}, {int64_t{9}, int64_t{5}}});
  // Anna writes in the group; one message stands in both chats with two attachments.
  msg_test::AddMessage(source, 30, "G1", 4, 600000000000000000, std::string("hello group"), "iMessage");
  // B1 has no text, belongs to two chats and has two attachments, so it shows whether a merge
  // keeps only the first link of a message.
  msg_test::AddMessage(source, 31, "B1", 4, 600000001000000000, nullptr, "iMessage");
  msg_test::AddAttachment(source, 2, "AT-A", "a.jpg");
  msg_test::AddAttachment(source, 3, "AT-B", "b.jpg");
  InsertRows(source, "chat_message_join", {"chat_id", "message_id", "message_date"},
             {{int64_t{9}, int64_t{30}, int64_t{600000000000000000}},
              {int64_t{8}, int64_t{31}, int64_t{600000001000000000}},
              {int64_t{9}, int64_t{31}, int64_t{600000001000000000}}});
  InsertRows(source, "message_attachment_join", {"message_id", "attachment_id"},
             {{int64_t{31}, int64_t{2}}, {int64_t{31}, int64_t{3}}});
  ASSERT_EQ(Merge(dest, source), MERGE_OK);

  // handle_id is 1 for both because anna's source handle 4 is the destination's handle 1. B1 names
  // the group in cache_roomnames although it is in the one-to-one chat too, and of the two only B1
  // is marked as having attachments.
  EXPECT_EQ(DumpQuery(dest, "select m.guid, group_concat(c.guid, ' ') as chats, m.handle_id, m.cache_roomnames, "
                            "m.cache_has_attachments from message m join chat_message_join j on j.message_id = m.ROWID "
                            "join chat c on c.ROWID = j.chat_id group by m.guid order by m.guid"),
            "guid='B1'|chats='iMessage;-;anna@example.com iMessage;+;chat77'|handle_id=1|cache_roomnames='chat77'|"
            "cache_has_attachments=1\n"
            "guid='G1'|chats='iMessage;+;chat77'|handle_id=1|cache_roomnames='chat77'|cache_has_attachments=0\n");
  // Three rows: anna's membership in her own chat, which both sides had and which must not double,
  // and the group's two members.
  EXPECT_EQ(DumpQuery(dest, "select c.guid, h.id from chat_handle_join j join chat c on c.ROWID = j.chat_id "
                            "join handle h on h.ROWID = j.handle_id order by 1, 2"),
            "guid='iMessage;+;chat77'|id='anna@example.com'\n"
            "guid='iMessage;+;chat77'|id='ben@example.com'\n"
            "guid='iMessage;-;anna@example.com'|id='anna@example.com'\n");
  // Without a group by, all join rows fall into one line, so a link written twice would show as a
  // repeated guid.
  EXPECT_EQ(DumpQuery(dest, "select group_concat(a.guid, ' ') as attachments from message_attachment_join j "
                            "join attachment a on a.ROWID = j.attachment_id"),
            "attachments='AT-A AT-B'\n");
}

// New ROWIDs must start above the higher of the table's largest ROWID and its recorded sequence.
// Here the largest message is 5 but the sequence says 40, so the two new messages become 41 and
// 42, in the source's order.
TEST(MessagesWholeMerge, NewRowsLieAboveTheSequenceWhichIsNeverLowered) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  msg_test::AddHandle(dest, 1, "+15550001");
  msg_test::AddMessage(dest, 5, "OLD", 1, 1);
  // Messages 6 to 40 were deleted on the phone; their ROWIDs are never handed out again.
  ASSERT_TRUE(ExecSql(dest, "update sqlite_sequence set seq = 40 where name = 'message';"
                            "update sqlite_sequence set seq = 90 where name = 'handle';"));
  // The same number as the destination's handle 1, so no handle is added: NEW1 must point at 1 and
  // not at 3.
  msg_test::AddHandle(source, 3, "+15550001");
  msg_test::AddMessage(source, 1, "NEW1", 3, 2);
  msg_test::AddMessage(source, 2, "NEW2", 0, 3);
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(DumpQuery(dest, "select ROWID, guid, handle_id from message order by ROWID"),
            "ROWID=5|guid='OLD'|handle_id=1\nROWID=41|guid='NEW1'|handle_id=1\nROWID=42|guid='NEW2'|handle_id=0\n");
  // The message sequence moves from 40 to 42 with the two rows. The handle sequence stays at 90,
  // although the largest handle is 1, because nothing was inserted there.
  EXPECT_EQ(DumpQuery(dest, "select name, seq from sqlite_sequence where name in ('message', 'handle') order by name"),
            "name='handle'|seq=90\nname='message'|seq=42\n");
}

// Checks both handle columns of a message and the members of a chat. A reference must lead to the
// handle with the same id and service, and one that leads nowhere in the source must become 0; a
// ROWID carried over as it is could point at a stranger.
TEST(MessagesWholeMerge, HandlesResolveByIdAndServiceOrBecomeZero) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  msg_test::AddHandle(dest, 1, "+15550001", "iMessage");
  msg_test::AddHandle(source, 6, "+15550001", "SMS");
  msg_test::AddHandle(source, 7, "+15550001", "iMessage");
  msg_test::AddMessage(source, 1, "TO-SMS", 6, 1);
  msg_test::AddMessage(source, 2, "TO-IMESSAGE", 7, 2);
  msg_test::AddMessage(source, 3, "TO-NOWHERE", 99, 3);  // a handle the source no longer has
  // A handle with an empty id is a handle like any other (the column is only NOT NULL).
  msg_test::AddHandle(dest, 2, "", "iMessage");
  // The destination has the empty id under iMessage only, so this SMS one is a different handle
  // and has to be added.
  msg_test::AddHandle(source, 8, "", "SMS");
  msg_test::AddMessage(source, 4, "TO-EMPTY", 8, 4);
  msg_test::AddChat(source, 1, "", "SMS");
  InsertRows(source, "chat_handle_join", {"chat_id", "handle_id"}, {{int64_t{1}, int64_t{8}}});
  // other_handle follows the same rule as handle_id: 7 exists in the source and is mapped, 98 does
  // not and becomes 0.
  ASSERT_TRUE(ExecSql(source, "update message set other_handle = 7 where guid = 'TO-SMS';"
                              "update message set other_handle = 98 where guid = 'TO-IMESSAGE';"));
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  // Where the left join finds no handle, ifnull shows the raw number, so a stale ROWID left in the
  // column would appear in the dump as itself and not pass for 0.
  const char* handles = "select m.guid, ifnull(h.id || ' ' || h.service, m.handle_id) as handle, "
                        "ifnull(o.id || ' ' || o.service, m.other_handle) as other from message m left join handle "
                        "h on h.ROWID = m.handle_id left join handle o on o.ROWID = m.other_handle order by m.guid";
  const std::string expected = "guid='TO-EMPTY'|handle=' SMS'|other=0\n"
                               "guid='TO-IMESSAGE'|handle='+15550001 iMessage'|other=0\n"
                               "guid='TO-NOWHERE'|handle=0|other=0\n"
                               "guid='TO-SMS'|handle='+15550001 SMS'|other='+15550001 iMessage'\n";
  EXPECT_EQ(DumpQuery(dest, handles), expected);
  const char* members = "select c.guid, h.id || ' ' || h.service as member from chat_handle_join j "
                        "join chat c on c.ROWID = j.chat_id join handle h on h.ROWID = j.handle_id";
  EXPECT_EQ(DumpQuery(dest, members), "guid='SMS;-;'|member=' SMS'\n");
  // Merged again, the empty id is found, not added a second time.
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(DumpQuery(dest, handles), expected);
  // The destination's own two plus the two SMS handles from the source; the iMessage handle for
  // the number was there already.
  EXPECT_EQ(QueryInt(dest, "select count(*) from handle"), 4);
  EXPECT_EQ(DumpQuery(dest, members), "guid='SMS;-;'|member=' SMS'\n");
}

// An account id belongs to the phone it came from, so rows are given the destination's id for
// their service. The repair covers the whole destination: its own second chat loses 'OTHER' too.
TEST(MessagesWholeMerge, ChatsAndMessagesTakeTheDestinationsAccountIds) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  msg_test::AddChat(dest, 1, "+15550001", "SMS");
  msg_test::AddChat(dest, 2, "+15550002", "SMS");
  ASSERT_TRUE(ExecSql(dest, "update chat set account_id = 'DEST-SMS' where ROWID = 1;"
                            "update chat set account_id = 'OTHER' where ROWID = 2;"));
  msg_test::AddChat(source, 5, "+15550003", "SMS");
  msg_test::AddChat(source, 6, "b@example.com", "iMessage");
  ASSERT_TRUE(ExecSql(source, "update chat set account_id = 'SOURCE-' || service_name"));
  msg_test::AddMessage(source, 1, "S1", 0, 1, nullptr, "SMS");
  msg_test::AddMessage(source, 2, "I1", 0, 2, nullptr, "iMessage");
  // Both messages start with a source account and a set flag. The account is replaced only where
  // the destination has a chat of that service, while the flag is cleared on both.
  ASSERT_TRUE(ExecSql(source, "update message set account_guid = 'SOURCE-' || service, has_dd_results = 1"));
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  // Every SMS chat and message gets the destination's first SMS chat's id; the
  // destination has no iMessage chat, so the iMessage ones keep theirs.
  EXPECT_EQ(DumpQuery(dest, "select chat_identifier, account_id from chat order by ROWID"),
            "chat_identifier='+15550001'|account_id='DEST-SMS'\n"
            "chat_identifier='+15550002'|account_id='DEST-SMS'\n"
            "chat_identifier='+15550003'|account_id='DEST-SMS'\n"
            "chat_identifier='b@example.com'|account_id='SOURCE-iMessage'\n");
  EXPECT_EQ(DumpQuery(dest, "select guid, account_guid, has_dd_results from message order by guid"),
            "guid='I1'|account_guid='SOURCE-iMessage'|has_dd_results=0\n"
            "guid='S1'|account_guid='DEST-SMS'|has_dd_results=0\n");
}

// A stop asked for once the merge has begun, before its first report (here
// while it waits for another program's lock on the destination), is
// honoured: the flag is cleared on entry only, never again as the merge
// prepares its destination.
TEST(MessagesWholeMerge, AStopAskedWhileTheDestinationIsPreparedIsHonoured) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddHistory(source, 0, true);
  const std::string before = ReadFile(dest);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dest.c_str(), &other));
  // An immediate transaction takes the write lock at once, so the merge can open the destination
  // but has to wait before it can write to it.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr));
  // Built here and not through Merge(), because stopMerge has to be called on this object while
  // its merge runs on the other thread.
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES));
  ProgressRecorder progress;
  progress.Attach(m.get());
  int rc = -1;
  // The thread writes rc and the recorder's values; the test reads both only after join, which is
  // what makes that free of a race.
  std::thread merge([&] { rc = m->MergeAllData(dest, source); });
  // The pause must be long enough for the thread to enter MergeAllData, since the stop flag is
  // cleared on entry and an earlier stop would be lost. It must also be shorter than the merge is
  // ready to wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the merge waits for the lock
  m->stopMerge();
  // Releases the lock, so the merge gets its turn and fails only because of the stop, not because
  // the destination stayed busy.
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  merge.join();
  EXPECT_EQ(rc, MERGE_ERR_ABORTED);
  // One report and no more: the merge ended at its first one, before it got to copying.
  EXPECT_EQ(progress.values, std::vector<int>{6});
  EXPECT_EQ(ReadFile(dest), before);
}

TEST(MessagesWholeMerge, ATableMissingOnEitherSide) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddHistory(source, 0, true);
  // A source without attachments: the rest arrives.
  const std::string trimmed = dir.file("trimmed.db");
  // The tables are dropped from a copy, because the second half of the test needs the source with
  // its attachments.
  std::filesystem::copy_file(source, trimmed);
  ASSERT_TRUE(ExecSql(trimmed, "drop table message_attachment_join; drop table attachment;"));
  ASSERT_EQ(Merge(dest, trimmed), MERGE_OK);
  EXPECT_EQ(QueryInt(dest, "select count(*) from message"), 4);
  EXPECT_EQ(QueryInt(dest, "select count(*) from attachment"), 0);
  EXPECT_NE(kLog->LogText().find("the source has no table attachment"), std::string::npos);

  // A destination without them, while the source has attachments: refused, nothing changed.
  ASSERT_TRUE(ExecSql(dest, "drop table message_attachment_join; drop table attachment;"));
  // Taken after the first merge and the drop, so the refused merge is measured against a
  // destination that already holds four messages.
  const std::string before = ReadFile(dest);
  EXPECT_EQ(Merge(dest, source), 1);  // SQLITE_ERROR
  EXPECT_EQ(ReadFile(dest), before);
  // The merge's working folder beside the destination must be gone after a failure too.
  EXPECT_FALSE(FileExists(dir.file("temp")));
}

TEST(MessagesWholeMerge, ARowAConstraintRefusesIsLeftOutAndLinkedNowhere) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddHistory(source, 0, true);
  // This destination refuses a second message with a text it has.
  ASSERT_TRUE(ExecSql(dest, "create unique index one_text on message(text);"));
  // Has the text of M3 under another guid, so the merge takes M3 for a new message and only the
  // unique index stops it.
  msg_test::AddMessage(dest, 1, "OLD", 0, 1, std::string("text of M3"));
  // One refused row does not fail the merge; the others still arrive and the result is a success.
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(DumpQuery(dest, "select guid from message order by guid"),
            "guid='M1'\nguid='M2'\nguid='M4'\nguid='OLD'\n");
  // The source has four join rows; the one for M3 must go with it, or it would point at a message
  // that does not exist. OLD is in no chat.
  EXPECT_EQ(QueryInt(dest, "select count(*) from chat_message_join"), 3);
  EXPECT_EQ(Checks(dest), "integrity_check='ok'\n");
}

TEST(MessagesWholeMerge, ASourceRowOnlyInItsWalArrives) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string live = msg_test::MakeStore(dir, "live.db", SmsSchema::kIos13);
  const std::string source = dir.file("source.db");
  // The new row stands only in the write-ahead log beside source.db. A merge that read the main
  // file alone would succeed and bring nothing.
  ASSERT_TRUE(CopyWithPendingWal(live, source,
                                 "insert into message (guid, text, date) values ('ONLY-IN-WAL', 'late', 5);"));
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(DumpQuery(dest, "select guid, text from message"), "guid='ONLY-IN-WAL'|text='late'\n");
}

TEST(MessagesWholeMerge, BadArgumentsAndFailuresChangeNothingAndCreateNothing) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddHistory(source, 0, true);
  // Read once before the first bad call and compared at the end, so the one comparison covers
  // every failure in between.
  const std::string before = ReadFile(dest);
  const std::string notDb = dir.file("not.db");
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the merge opens the file.
  std::ofstream(notDb) << "not a database, but a text long enough to be read as one";
  EXPECT_EQ(Merge("", source), MERGE_ERR_PARAM);
  EXPECT_EQ(Merge(dest, ""), MERGE_ERR_PARAM);
  EXPECT_EQ(Merge(dir.file("no-such-dest.db"), source), MERGE_ERR_PARAM);
  EXPECT_EQ(Merge(dest, dir.file("no-such-source.db")), 14);  // SQLITE_CANTOPEN
  // SQLite creates a missing file when it opens one with its default flags, so a mistyped source
  // path must not leave an empty database behind.
  EXPECT_FALSE(FileExists(dir.file("no-such-source.db")));
  EXPECT_EQ(Merge(dest, notDb), 26);  // SQLITE_NOTADB
  // An exception mid-merge (an allocation failure) ends it with -1.
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES));
  // Throws from inside the progress report for exactly 30 percent. If the merge stopped reporting
  // that value, nothing would be thrown and the expected failure code below would not come.
  m->setCallBack([](int percent, void*) {
    if (percent == 30) throw std::bad_alloc();
  }, nullptr);
  // The exception has to be turned into a result code within MergeAllData; one that escaped would
  // end the test here.
  EXPECT_EQ(m->MergeAllData(dest, source), MERGE_ERR_FAILED);
  EXPECT_EQ(ReadFile(dest), before);
  EXPECT_FALSE(FileExists(dir.file("temp")));
}

TEST(MessagesWholeMerge, LogsItsBeginAndEndButNoContent) {
  TempDir dir;
  const std::string dest = msg_test::MakeStore(dir, "dest.db", SmsSchema::kIos13);
  const std::string source = msg_test::MakeStore(dir, "source.db", SmsSchema::kIos13);
  AddHistory(source, 0, true);
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  const std::string log = kLog->LogText();
  EXPECT_NE(log.find("[Corvane]CMergeMessage Merge begin"), std::string::npos) << log;
  // The expected line includes the time taken, so it holds only while this small merge is logged
  // as 0 seconds.
  EXPECT_NE(log.find("[Corvane]CMergeMessage Merge end ret = 0 usetime: 0 s"), std::string::npos) << log;
  // These four come from AddHistory: the start of every message text, the phone number, the mail
  // address and the group's identifier. A log line that printed a row or a key would contain one
  // of them.
  for (const char* secret : {"text of", "+15550001", "anna@example.com", "chat42"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
