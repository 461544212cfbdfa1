// The record cache across schema generations: which columns of a source row
// are written where (by name, under the count rules), dates converted once
// into the destination's unit, values whole, and the cache's key rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "merge/db/MessageSQLite.h"
#include "merge/messages/CDBRecordData.h"
#include "merge/messages/MessagesReaders.h"
#include "merge/messages/messages_test_util.h"

using namespace corvane_test;
using corvane::messages::ConvertDate;
using corvane::messages::MessageGeneration;
using msg_test::SmsSchema;

namespace {

// Reads every row of table into record, as the table readers do.
int Fill(CDBRecordData& record, CSQLiteDB db, const char* table) {
  return corvane::messages::ReadRecordTable(db, table, nullptr, {}, &record);
}

// Copies every row of table from source into dest through the cache and the
// row binder, as the Messages inserter does. Returns the commit's code.
int CopyThroughCache(const std::string& dest, const std::string& source, const char* table) {
  MessageSQLite d;
  CSQLiteDB s;
  if (d.OpenDB(dest.c_str()) || s.OpenReadOnlyDB(source.c_str())) return -1;
  CDBRecordData destRecord, sourceRecord;
  destRecord.recordTable = table;
  EXPECT_EQ(destRecord.init(d), 0);
  EXPECT_EQ(Fill(sourceRecord, s, table), 0);
  destRecord.MakeArgsCompatibility(sourceRecord);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(d.BeginAndPrepare(destRecord.insertSQL.c_str(), &st), 0) << destRecord.insertSQL;
  for (const auto& entry : sourceRecord.getCacheData()) {
    std::vector<void*> row = destRecord.getRecord(entry.second, static_cast<int>(destRecord.columnTypes.size()) + 1);
    row.erase(row.begin());
    EXPECT_EQ(d.FastInsertMessageData(st, destRecord.insertSQL.c_str(), destRecord.columnTypes, row,
                                      destRecord.intWidth),
              101);
  }
  int rc = d.CommitAndFinalize(st);
  d.CloseDB();
  s.CloseDB();
  return rc;
}

// The insert statement the destination's record builds for a source's rows.
std::string StatementFor(const std::string& dest, const std::string& source, const char* table) {
  CSQLiteDB d, s;
  d.OpenReadOnlyDB(dest.c_str());
  s.OpenReadOnlyDB(source.c_str());
  CDBRecordData destRecord, sourceRecord;
  destRecord.recordTable = sourceRecord.recordTable = table;
  destRecord.init(d);
  sourceRecord.init(s);
  destRecord.MakeArgsCompatibility(sourceRecord);
  d.CloseDB();
  s.CloseDB();
  EXPECT_EQ(destRecord.columnTypes.size() + 1, destRecord.getRecord({}, 1000).size());
  return destRecord.insertSQL;
}

// insert into "table" ("a","b")values(?,?) for names[from, to) (0-based,
// ROWID at 0), plus extra.
std::string Expected(const std::string& table, const std::vector<std::string>& names, size_t from,
                     size_t to, const std::vector<std::string>& extra = {}) {
  std::string cols, marks;
  auto add = [&](const std::string& n) {
    cols += (cols.empty() ? "\"" : ",\"") + n + "\"";
    marks += marks.empty() ? "?" : ",?";
  };
  for (size_t i = from; i < to; ++i) add(names[i]);
  for (const std::string& n : extra) add(n);
  return "insert into \"" + table + "\" (" + cols + ")values(" + marks + ")";
}

struct Stores {
  TempDir dir;
  std::string ios9 = msg_test::MakeStore(dir, "9.db", SmsSchema::kIos9);
  std::string ios10 = msg_test::MakeStore(dir, "10.db", SmsSchema::kIos10);
  std::string ios13 = msg_test::MakeStore(dir, "13.db", SmsSchema::kIos13);
};

}  // namespace

TEST(MessagesGenerations, FollowTheMessageTableColumnCount) {
  const struct {
    size_t columns;
    int generation;
  } cases[] = {{38, 0}, {50, 0}, {51, 9}, {52, 10}, {60, 10}, {61, 11}, {68, 11}, {74, 11}};
  for (const auto& c : cases) EXPECT_EQ(MessageGeneration(c.columns), c.generation) << c.columns;
  EXPECT_EQ(MessageGeneration(40, 10), 10);  // too few to tell: unchanged

  Stores s;
  for (auto [path, generation] : {std::pair{s.ios9, 9}, {s.ios10, 10}, {s.ios13, 11}}) {
    CSQLiteDB db;
    ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
    CDBRecordData message, chat;
    message.recordTable = "message";
    chat.recordTable = "chat";
    EXPECT_EQ(message.init(db), 0);
    EXPECT_EQ(chat.init(db), 0);
    EXPECT_EQ(message.generation, generation) << path;
    EXPECT_EQ(chat.generation, 0);
    // Empty stores: the schema's word for the unit (iOS 11's columns).
    EXPECT_EQ(message.datesInNanoseconds, generation == 11) << path;
    db.CloseDB();
  }
}

TEST(MessagesDates, ChangeUnitOnceBetweenGenerations) {
  const int64_t ns = 1000000000;
  const struct {
    int64_t value;
    int from, to;
    int64_t expected;
  } cases[] = {
      {600000000, 10, 11, 600000000 * ns},        // seconds to nanoseconds
      {-5, 9, 11, -5 * ns},                       // before 2001
      {0, 0, 11, 0},
      {600000000 * ns, 10, 11, 600000000 * ns},   // already nanoseconds: never multiplied again
      {9999999999, 10, 11, 9999999999},           // too large to multiply without overflow
      {9223372036, 10, 11, 9223372036 * ns},      // the largest that fits
      {600000000 * ns + 999999999, 11, 10, 600000000},  // truncated toward zero
      {-600000000 * ns - 1, 11, 9, -600000000},
      {600000000, 11, 10, 600000000},             // already seconds: never divided
      {600000000, 10, 9, 600000000},              // both in seconds
      {600000000 * ns, 11, 11, 600000000 * ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConvertDate(c.value, c.from, c.to), c.expected) << c.value << " " << c.from << "->" << c.to;
}

TEST(RecordCache, WritesTheColumnsTheRulesChooseByName) {
  Stores s;
  const auto m9 = ColumnNames(s.ios9, "message"), m10 = ColumnNames(s.ios10, "message"),
             m13 = ColumnNames(s.ios13, "message");
  ASSERT_EQ(m9.size(), 51u);
  ASSERT_EQ(m10.size(), 60u);
  ASSERT_EQ(m13.size(), 68u);
  // A wider destination is written in the source's columns, an older source's
  // cloud-sync era columns (its last 9) left out; a narrower one in its own.
  EXPECT_EQ(StatementFor(s.ios13, s.ios10, "message"), Expected("message", m10, 1, 51));
  EXPECT_EQ(StatementFor(s.ios10, s.ios13, "message"), Expected("message", m10, 1, 51));
  EXPECT_EQ(StatementFor(s.ios13, s.ios9, "message"), Expected("message", m9, 1, 51));
  EXPECT_EQ(StatementFor(s.ios9, s.ios13, "message"), Expected("message", m9, 1, 51));
  EXPECT_EQ(StatementFor(s.ios13, s.ios13, "message"), Expected("message", m13, 1, 68));

  const auto h10 = ColumnNames(s.ios10, "handle"), h13 = ColumnNames(s.ios13, "handle");
  EXPECT_EQ(StatementFor(s.ios13, s.ios10, "handle"), Expected("handle", h10, 1, 5));
  EXPECT_EQ(StatementFor(s.ios10, s.ios13, "handle"), Expected("handle", h10, 1, 5));

  // An old attachment is written in every column of the destination that
  // the source has, its guid standing in for original_guid.
  const auto a10 = ColumnNames(s.ios10, "attachment"), a13 = ColumnNames(s.ios13, "attachment");
  EXPECT_EQ(StatementFor(s.ios13, s.ios10, "attachment"), Expected("attachment", a10, 1, 16, {"original_guid"}));
  EXPECT_EQ(StatementFor(s.ios10, s.ios13, "attachment"), Expected("attachment", a10, 1, 16));
}

TEST(RecordCache, LeavesOutTheLastChatColumnsBetweenIos11AndIos13) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  const std::string ios11 = msg_test::MakeFixtureStore(dir, "11.db", "iOS11.2");
  const std::string ios13 = msg_test::MakeStore(dir, "13.db", SmsSchema::kIos13);
  const auto c11 = ColumnNames(ios11, "chat");
  ASSERT_EQ(c11.size(), 22u);
  EXPECT_EQ(StatementFor(ios13, ios11, "chat"), Expected("chat", c11, 1, 19));
  EXPECT_EQ(StatementFor(ios11, ios13, "chat"), Expected("chat", c11, 1, 19));
  // iOS 11.2 and 13 store dates alike: nothing to convert between them.
  const auto m11 = ColumnNames(ios11, "message");
  EXPECT_EQ(StatementFor(ios13, ios11, "message"), Expected("message", m11, 1, 55));
}

TEST(RecordCache, RowsArriveWholeWithDatesInTheDestinationsUnit) {
  Stores s;
  const int64_t ns = 1000000000;
  Blob body{{0x04, 0x0b, 0x00, 0xff, 0x7f}};
  InsertRows(s.ios10, "message",
             {"ROWID", "guid", "text", "subject", "attributedBody", "handle_id", "error", "date",
              "date_read", "date_delivered", "date_played", "associated_message_type"},
             {{int64_t{7}, std::string("G1"), std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"), std::string(""),
               body, int64_t{3}, int64_t{5000000000}, int64_t{600000000}, int64_t{600000060},
               int64_t{600000000} * ns, int64_t{0}, int64_t{2000}}});
  ASSERT_EQ(CopyThroughCache(s.ios13, s.ios10, "message"), 0);
  EXPECT_EQ(DumpQuery(s.ios13,
                      "select guid, text, subject, hex(attributedBody) as b, handle_id, error, date, date_read, "
                      "date_delivered, date_played, associated_message_type from message"),
            "guid='G1'|text='h\xC3\xA9llo \xF0\x9F\x98\x80'|subject=''|b='040B00FF7F'|handle_id=3|"
            "error=5000000000|date=600000000000000000|date_read=600000060000000000|"
            "date_delivered=600000000000000000|date_played=0|associated_message_type=0\n");

  // Back into an older store: divided, and 64-bit integers are not narrowed.
  ASSERT_EQ(CopyThroughCache(s.ios9, s.ios13, "message"), 0);
  EXPECT_EQ(DumpQuery(s.ios9, "select guid, error, date, date_read, date_delivered from message"),
            "guid='G1'|error=5000000000|date=600000000|date_read=600000060|date_delivered=600000000\n");
}

TEST(RecordCache, ColumnsInAnotherOrderArriveByName) {
  Stores s;
  msg_test::AddHandle(s.ios13, 1, "+15550001", "iMessage");
  // A destination whose handle table has its columns in another order.
  const std::string reordered = s.dir.file("reordered.db");
  ASSERT_TRUE(ExecSql(reordered,
                      "create table handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, service TEXT NOT NULL, "
                      "country TEXT, id TEXT NOT NULL, UNIQUE (id, service))"));
  ASSERT_EQ(CopyThroughCache(reordered, s.ios13, "handle"), 0);
  EXPECT_EQ(DumpTable(reordered, "handle"), "ROWID=1|service='iMessage'|country='us'|id='+15550001'\n");
}

TEST(RecordCache, AnOldAttachmentKeepsItsGuidAsOriginalGuid) {
  Stores s;
  msg_test::AddAttachment(s.ios10, 4, "AT-1", "~/Library/SMS/Attachments/a.jpg");
  ASSERT_EQ(CopyThroughCache(s.ios13, s.ios10, "attachment"), 0);
  EXPECT_EQ(DumpQuery(s.ios13, "select guid, original_guid, typeof(original_guid) as t, filename from attachment"),
            "guid='AT-1'|original_guid='AT-1'|t='text'|filename='~/Library/SMS/Attachments/a.jpg'\n");
}

TEST(RecordCache, CachesTheFirstRowPerNaturalKey) {
  Stores s;
  // One number as an SMS and as an iMessage handle: two handles.
  msg_test::AddHandle(s.ios13, 1, "+15550001", "SMS");
  msg_test::AddHandle(s.ios13, 2, "+15550001", "iMessage");
  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(s.ios13.c_str()), 0);
  CDBRecordData handles;
  ASSERT_EQ(Fill(handles, db, "handle"), 0);
  ASSERT_EQ(handles.cacheData.size(), 2u);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(handles.cacheData.at(std::string("+15550001\0SMS", 13)).at("ROWID")), 1);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(handles.cacheData.at(std::string("+15550001\0iMessage", 18)).at("ROWID")), 2);

  CDBRecordData messages;
  messages.recordTable = "message";
  messages.keyColumn = "guid";
  ASSERT_EQ(messages.init(db), 0);
  EXPECT_TRUE(messages.getCacheData().empty());
  auto row = [&](const char* guid, const char* text, int64_t rowid) {
    std::vector<void*> cells(messages.columnFields.size(), nullptr);
    for (size_t i = 0; i < cells.size(); ++i) {
      const std::string& name = messages.columnFields[i].key;
      const char* value = name == "guid" ? guid : name == "text" ? text : nullptr;
      if (value) cells[i] = strdup(value);
      if (name == "ROWID") {
        cells[i] = malloc(sizeof(int64_t));
        *static_cast<int64_t*>(cells[i]) = rowid;
      }
    }
    return cells;
  };
  EXPECT_EQ(messages.insertRecord(row("G1", "first", 1)), 0);
  EXPECT_EQ(messages.insertRecord(row("G1", "second", 2)), 0);  // same key: freed, not cached
  EXPECT_EQ(messages.insertRecord(row(nullptr, "no key", 3)), -1);
  EXPECT_EQ(messages.insertRecord(row("G2", "", 4)), 0);
  ASSERT_EQ(messages.cacheData.size(), 2u);
  EXPECT_STREQ(static_cast<char*>(messages.cacheData["G1"]["text"]), "first");
  // An empty text stays an empty text (not NULL).
  ASSERT_NE(messages.cacheData["G2"]["text"], nullptr);
  EXPECT_STREQ(static_cast<char*>(messages.cacheData["G2"]["text"]), "");

  CDBRecordData missing;
  missing.recordTable = "no_such_table";
  missing.keyColumn = "guid";
  EXPECT_EQ(missing.init(db), -1);
  EXPECT_EQ(missing.insertRecord(row("G3", "x", 5)), -1);
  db.CloseDB();
}
