// Lookups on a store whose statistics may mislead SQLite's planner, on an
// iOS Messages store in its real schema: a statement run key by key (each
// key once, in order, the store's read lock held between keys), and the
// index that serves lookups by a column.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "merge/engine/RowsByKey.h"
#include "merge/messages/messages_test_util.h"
#include "support/test_support.h"

using corvane::IndexedByColumn;
using corvane::RowsByKey;
using corvane_test::ExecSql;
using corvane_test::TempDir;
using msg_test::SmsSchema;

namespace {

std::string Store(const TempDir& dir) {
  const std::string db = msg_test::MakeStore(dir, "sms.db", SmsSchema::kIos13);
  corvane_test::InsertRows(db, "chat_message_join", {"chat_id", "message_id"},
                           {{int64_t{1}, int64_t{1}},
                            {int64_t{2}, int64_t{1}},
                            {int64_t{1}, int64_t{2}},
                            {int64_t{3}, int64_t{3}},
                            {int64_t{4}, int64_t{3}}});
  return db;
}

// "message:chat" for every row read.
std::string ReadAll(RowsByKey& rows, int* rc) {
  std::string out;
  while ((*rc = rows.Step()) == SQLITE_ROW)
    out += std::to_string(rows.Key()) + ":" + std::to_string(rows.Row().ColumnInt64(0)) + " ";
  return out;
}

TEST(RowsByKey, EachKeyOnceInOrderWithItsRows) {
  TempDir dir;
  const std::string db = Store(dir);
  CSQLiteDB conn;
  ASSERT_EQ(SQLITE_OK, conn.OpenReadOnlyDB(db.c_str()));
  const struct {
    const char* name;
    std::vector<int64_t> keys;
    const char* sql;
    SQLParams params;
    const char* rows;
  } cases[] = {
      {"repeated, unsorted, one with no rows", {3, 9, 1, 3},
       "select chat_id from chat_message_join where message_id = ? order by chat_id", {}, "1:1 1:2 3:3 3:4 "},
      {"parameters after the key", {1, 2, 3},
       "select chat_id from chat_message_join where message_id = ? and chat_id <> ? order by chat_id",
       {SQLParam(1)}, "1:2 3:3 3:4 "},
      {"no keys", {}, "select chat_id from chat_message_join where message_id = ?", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowsByKey rows;
    ASSERT_EQ(SQLITE_OK, rows.Prepare(conn, c.sql, c.keys, c.params));
    int rc = SQLITE_OK;
    EXPECT_EQ(c.rows, ReadAll(rows, &rc));
    EXPECT_EQ(SQLITE_DONE, rc);
    EXPECT_EQ(SQLITE_DONE, rows.Step());  // and stays at its end
  }
  RowsByKey bad;
  EXPECT_EQ(SQLITE_ERROR, bad.Prepare(conn, "select nothing from chat_message_join where message_id = ?", {1}));
  EXPECT_EQ(SQLITE_MISUSE, bad.Step());
  conn.CloseDB();
}

// While the rows are read the store stays locked for reading, as under one
// statement, and the lock ends with the last key's rows.
TEST(RowsByKey, HoldsTheReadLockToTheEndAndNoLonger) {
  TempDir dir;
  const std::string db = Store(dir);
  CSQLiteDB reader, writer;
  ASSERT_EQ(SQLITE_OK, reader.OpenReadOnlyDB(db.c_str()));
  ASSERT_EQ(SQLITE_OK, writer.OpenDB(db.c_str()));
  RowsByKey rows;
  ASSERT_EQ(SQLITE_OK, rows.Prepare(reader, "select chat_id from chat_message_join where message_id = ?", {1, 2}));
  ASSERT_EQ(SQLITE_ROW, rows.Step());
  ASSERT_EQ(SQLITE_ROW, rows.Step());
  ASSERT_EQ(SQLITE_ROW, rows.Step());  // the second key's row: the first key's statement was reset
  ASSERT_EQ(SQLITE_OK, writer.Exec("begin immediate"));
  ASSERT_EQ(SQLITE_OK, writer.Exec("delete from chat_message_join where message_id = 1"));
  EXPECT_EQ(SQLITE_BUSY, writer.Exec("commit") & 0xff);
  EXPECT_EQ(SQLITE_DONE, rows.Step());
  EXPECT_EQ(SQLITE_OK, writer.Exec("commit"));
  reader.CloseDB();
  writer.CloseDB();
}

// The index a lookup by a column goes through: one that leads with it,
// sorts it in its own collation and holds every row; of several, the
// narrowest.
TEST(IndexedByColumn, AnIndexLeadingWithTheColumnThatHoldsEveryRow) {
  TempDir dir;
  const std::string db = Store(dir);
  ASSERT_TRUE(ExecSql(db,
                      "create index wide_handle on chat_handle_join(handle_id, chat_id);"
                      "create index some_texts on message(text) where text is not null;"
                      "create index subjects_any_case on message(subject collate nocase);"
                      "create index spaced on message(\"service_center\", date);"
                      "create table notes(body text collate nocase);"
                      "create index bodies on notes(body);"));
  CSQLiteDB conn;
  ASSERT_EQ(SQLITE_OK, conn.OpenReadOnlyDB(db.c_str()));
  const struct {
    const char *table, *column, *indexedBy;
  } cases[] = {
      {"chat_handle_join", "chat_id", " indexed by \"sqlite_autoindex_chat_handle_join_1\""},
      {"chat_handle_join", "HANDLE_ID", " indexed by \"chat_handle_join_idx_handle_id\""},  // not wide_handle
      {"chat_message_join", "message_date", ""},  // only second in its index
      {"message", "text", ""},                    // a partial index
      {"message", "subject", ""},                 // sorted in another collation
      {"message", "service_center", " indexed by \"spaced\""},
      {"notes", "body", " indexed by \"bodies\""},  // the column's own collation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    std::string indexedBy = "left over";
    EXPECT_EQ(SQLITE_OK, IndexedByColumn(conn, c.table, c.column, &indexedBy));
    EXPECT_EQ(c.indexedBy, indexedBy);
  }
  std::string indexedBy;
  EXPECT_EQ(SQLITE_ERROR, IndexedByColumn(conn, "message", "no_such_column", &indexedBy));
  EXPECT_EQ("", indexedBy);
  conn.CloseDB();
}

}  // namespace
