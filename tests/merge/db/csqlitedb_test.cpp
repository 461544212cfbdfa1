// The database wrapper against real SQLite files: typed cells, long blobs,
// single-row inserts and their failures, shared connections, bound values.
#include "merge/db/CSQLiteDB.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/db/SQLiteScope.h"
#include "support/test_support.h"

namespace corvane_test {
namespace {

std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Readable rendering of one cell in the form its declared type selects.
std::string Render(void* cell, const std::string& type, int intWidth) {
  switch (CellFormOf(type)) {
    case CellForm::Integer:
      if (intWidth == 32) return "slot:" + std::to_string(CellSlotValue(cell));
      return cell ? "i64:" + std::to_string(*static_cast<int64_t*>(cell)) : "null";
    case CellForm::Text:
      return cell ? "'" + std::string(static_cast<char*>(cell)) + "'" : "null";
    case CellForm::Blob:
      return cell ? "x" + Hex(cell, LengthPrefixedBlob::TotalSize(cell)) : "null";
    case CellForm::Double:
      return cell ? "d:" + std::to_string(*static_cast<double*>(cell)) : "null";
    case CellForm::Float:
      return cell ? "f:" + std::to_string(*static_cast<float*>(cell)) : "null";
    case CellForm::None:
      return cell ? "?!" : "none";
  }
  return "";
}

std::string RenderRows(std::vector<std::vector<void*>>& rows, const std::vector<std::string>& types,
                       int intWidth) {
  std::string out;
  for (auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + Render(row[i], types[i], intWidth);
    out += "\n";
  }
  FreeRows(rows, types, intWidth);
  return out;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    ASSERT_TRUE(CreateDb(path,
                         "CREATE TABLE t (i INTEGER, s TEXT, b BLOB, d DOUBLE, f FLOAT, ts TIMESTAMP,"
                         " r REAL, n NUMERIC, v VARCHAR, bo BOOL);"));
    ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  }
  void TearDown() override { db.CloseDB(); }

  TempDir dir;
  std::string path;
  CSQLiteDB db;
};

TEST_F(DbTest, ReadsEveryCellFormAtBothWidths) {
  ASSERT_TRUE(InsertRows(path, "t", {"i", "s", "b", "d", "f", "ts", "r", "n", "v", "bo"},
                         {{int64_t{7}, std::string("abc"), Blob{{0xAA, 0xBB, 0xCC}}, 1.5, 2.5,
                           600000000.25, 3.25, int64_t{9}, std::string("x"), int64_t{1}},
                          {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr},
                          {int64_t{(1LL << 40) + 3}, std::string(""), Blob{{}}, -0.5, 0.0, 0.0,
                           0.0, nullptr, std::string(""), int64_t{0}},
                          {int64_t{-5}, std::string("Z"), nullptr, 0.0, 0.0, 0.0, 0.0, nullptr,
                           nullptr, nullptr}}));
  // Lower-case and mixed-case words match whole; NUMERIC selects no form.
  std::vector<std::string> types = {"INTEGER", "text", "Blob", "DOUBLE", "FLOAT",
                                    "TIMESTAMP", "real", "NUMERIC", "VARCHAR", "BOOL"};
  std::vector<std::vector<void*>> rows;
  ASSERT_EQ(db.ReadBinData("select * from t order by rowid", types, rows, 64), 0);
  EXPECT_EQ(RenderRows(rows, types, 64),
            "i64:7 'abc' x0003aabbcc d:1.500000 f:2.500000 d:600000000.250000 d:3.250000 none 'x' i64:1\n"
            "i64:0 null null d:0.000000 f:0.000000 d:0.000000 d:0.000000 none null i64:0\n"
            "i64:1099511627779 '' null d:-0.500000 f:0.000000 d:0.000000 d:0.000000 none '' i64:0\n"
            "i64:-5 'Z' null d:0.000000 f:0.000000 d:0.000000 d:0.000000 none null i64:0\n");

  // Width 32 keeps the value in the slot, sign-extended, and never cuts a
  // value that does not fit.
  ASSERT_EQ(db.ReadBinData("select i, s from t order by rowid", {"INTEGER", "TEXT"}, rows, 32), 0);
  EXPECT_EQ(RenderRows(rows, {"INTEGER", "TEXT"}, 32),
            "slot:7 'abc'\nslot:0 null\nslot:1099511627779 ''\nslot:-5 'Z'\n");
}

TEST_F(DbTest, ReadBinDataEdgeResults) {
  std::vector<std::vector<void*>> rows;
  EXPECT_EQ(db.ReadBinData("select i from t", {"INTEGER"}, rows, 64), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(db.ReadBinData("select * from missing", {"INTEGER"}, rows, 64), SQLITE_ERROR);
  EXPECT_EQ(db.ReadBinData("select 1", {"INTEGER", "TEXT"}, rows, 64), SQLITE_RANGE);
  EXPECT_EQ(db.ReadBinData("select 1; select 2", {"INTEGER"}, rows, 64), SQLITE_ERROR);
  // Values bound by position: their count must match the statement's parameters.
  EXPECT_EQ(db.ReadBinData("select i from t where i = ?", {"INTEGER"}, rows, 64), SQLITE_RANGE);
  EXPECT_EQ(db.ReadBinData("select i from t where i = ?", {"INTEGER"}, rows, 64, {1, 2}),
            SQLITE_RANGE);
  EXPECT_TRUE(rows.empty());

  // A step error mid-result keeps the rows read so far and returns the code.
  ASSERT_TRUE(ExecSql(path, "insert into t(i) values (1),(2),(3),(4)"));
  ASSERT_EQ(db.ReadBinData("select case when i = 3 then abs(-9223372036854775807 - 1) else i end"
                           " from t order by rowid",
                           {"INTEGER"}, rows, 64),
            SQLITE_ERROR);
  EXPECT_EQ(RenderRows(rows, {"INTEGER"}, 64), "i64:1\ni64:2\n");
}

TEST_F(DbTest, BlobsOfAnyLengthRoundTrip) {
  for (size_t n : {size_t{1}, size_t{32767}, size_t{32768}, size_t{70000}, size_t{1000000}}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
    void* cell = LengthPrefixedBlob::Make(data.data(), n);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(LengthPrefixedBlob::DataSize(cell), n);
    if (n <= 32767) {  // the two-byte big-endian form
      EXPECT_EQ(static_cast<unsigned char*>(cell)[0], n >> 8);
      EXPECT_EQ(static_cast<unsigned char*>(cell)[1], n & 0xFF);
    }
    int64_t key = 0;
    ASSERT_EQ(db.FastInsertData("insert into t(b) values (?)", {"BLOB"}, {cell}, 64, &key), 0);
    free(cell);

    std::vector<std::vector<void*>> rows;
    ASSERT_EQ(db.ReadBinData("select b from t where rowid = ?", {"BLOB"}, rows, 64, {key}), 0);
    ASSERT_EQ(rows.size(), 1u);
    void* back = rows[0][0];
    ASSERT_EQ(LengthPrefixedBlob::DataSize(back), n);
    EXPECT_EQ(memcmp(LengthPrefixedBlob::Data(back), data.data(), n), 0);
    void* copy = LengthPrefixedBlob::Copy(back);
    ASSERT_EQ(LengthPrefixedBlob::DataSize(copy), n);
    EXPECT_EQ(memcmp(LengthPrefixedBlob::Data(copy), data.data(), n), 0);
    EXPECT_EQ(static_cast<unsigned char*>(copy)[LengthPrefixedBlob::TotalSize(copy)], 0);
    free(copy);
    FreeRows(rows, {"BLOB"}, 64);
    EXPECT_EQ(QueryInt(path, "select length(b) from t where rowid = " + std::to_string(key)),
              static_cast<int64_t>(n));
  }
}

TEST_F(DbTest, FastInsertDataWritesCellsAndReportsItsKey) {
  int32_t i32 = -7;
  int64_t i64 = (1LL << 40) + 1;
  double d = 0.1;
  float f = 2.5f;
  const char* text = "x' OR '1'='1";
  int64_t key = 0;
  ASSERT_EQ(db.FastInsertData("insert into t(i, s, d, f) values (?, ?, ?, ?)",
                              {"integer", "varchar", "double", "float"},
                              {&i32, const_cast<char*>(text), &d, &f}, 32, &key),
            0);
  EXPECT_EQ(key, 1);
  ASSERT_EQ(db.FastInsertData("insert into t(i, s, d, b) values (?, ?, ?, ?)",
                              {"INTEGER", "TEXT", "DOUBLE", "BLOB"},
                              {&i64, nullptr, nullptr, nullptr}, 64, &key),
            0);
  EXPECT_EQ(key, 2);
  // A null integer cell is written as 0, null text and blob as NULL.
  ASSERT_EQ(db.FastInsertData("insert into t(i, s) values (?, ?)", {"INTEGER", "TEXT"},
                              {nullptr, nullptr}, 64),
            0);
  EXPECT_EQ(DumpQuery(path, "select i, s, d, f, b from t order by rowid"),
            "i=-7|s='x' OR '1'='1'|d=0.10000000000000001r|f=2.5r|b=NULL\n"
            "i=1099511627777|s=NULL|d=0r|f=NULL|b=NULL\n"
            "i=0|s=NULL|d=NULL|f=NULL|b=NULL\n");
}

TEST_F(DbTest, FastInsertDataRefusesBadInputAndLeavesNoTransaction) {
  int64_t v = 1;
  int64_t key = 99;
  struct Case {
    const char* sql;
    std::vector<std::string> types;
    std::vector<void*> row;
    int rc;
  } cases[] = {
      {"insert into t(i) values (?)", {"INTEGER", "TEXT", "BLOB"}, {&v, nullptr}, MERGE_ERR_FAILED},
      {"insert into missing(i) values (?)", {"INTEGER"}, {&v}, SQLITE_ERROR},
      {"insert into t(i, s) values (?, ?)", {"INTEGER"}, {&v}, SQLITE_RANGE},
      {"insert into t(i) values (?); insert into t(i) values (2)", {"INTEGER"}, {&v}, SQLITE_ERROR},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db.FastInsertData(c.sql, c.types, c.row, 64, &key), c.rc);
    EXPECT_EQ(key, 0);
    EXPECT_TRUE(db.InAutocommit());
  }
  EXPECT_EQ(QueryInt(path, "select count(*) from t"), 0);
}

TEST(CSQLiteDB, ConstraintAndDeferredForeignKeyFailures) {
  TempDir dir;
  std::string path = dir.file("fk.db");
  ASSERT_TRUE(CreateDb(path,
                       "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE c (id INTEGER PRIMARY KEY, u TEXT UNIQUE,"
                       " pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                       "INSERT INTO c(u) VALUES ('taken');"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  ASSERT_EQ(db.DoSQLexec("pragma foreign_keys = on"), 0);
  int64_t key = 5;
  EXPECT_EQ(db.FastInsertData("insert into c(u) values (?)", {"TEXT"},
                              {const_cast<char*>("taken")}, 64, &key),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(key, 0);
  // The step succeeds; the commit fails on the deferred key and is rolled back.
  int64_t missing = 42;
  EXPECT_EQ(db.FastInsertData("insert into c(u, pid) values (?, ?)", {"TEXT", "INTEGER"},
                              {const_cast<char*>("new"), &missing}, 64, &key),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(key, 0);
  EXPECT_TRUE(db.InAutocommit());
  db.CloseDB();
  EXPECT_EQ(DumpTable(path, "c"), "id=1|u='taken'|pid=NULL\n");
}

// SQLite rolls a whole transaction back on an I/O error, a full disk or no
// memory. A merge that passed over such a failure must not go on writing:
// each write would commit alone.
TEST(CSQLiteDB, AScopeInAMergesTransactionThatSQLiteEndedOpensNothing) {
  TempDir dir;
  const std::string path = dir.file("ended.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE t (i INTEGER);"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  ASSERT_EQ(db.Exec("begin immediate"), SQLITE_OK);
  corvane::sqlite_scope::JoinScopes(db.Handle());
  {
    CSQLiteTransaction joined(db);
    ASSERT_EQ(joined.Begin(), SQLITE_OK);
    ASSERT_EQ(db.Exec("insert into t values (1)"), SQLITE_OK);
    ASSERT_EQ(joined.Commit(), SQLITE_OK);
  }
  ASSERT_EQ(db.Exec("rollback"), SQLITE_OK);  // as SQLite does on its own
  {
    CSQLiteTransaction after(db);
    EXPECT_EQ(after.Begin(), SQLITE_ABORT);
    EXPECT_FALSE(after.IsActive());
  }
  EXPECT_TRUE(corvane::sqlite_scope::ScopeFailed(db.Handle()));
  EXPECT_TRUE(db.InAutocommit());
  corvane::sqlite_scope::LeaveScopes(db.Handle());
  db.CloseDB();
  EXPECT_EQ(QueryInt(path, "select count(*) from t"), 0);
}

TEST(CSQLiteDB, SixteenthTextParameterIsStored) {
  TempDir dir;
  std::string path = dir.file("p16.db");
  std::string cols, qs;
  std::vector<std::string> types;
  std::vector<std::string> texts;
  for (int i = 1; i <= 16; ++i) {
    cols += (i > 1 ? ", c" : "c") + std::to_string(i);
    qs += i > 1 ? ", ?" : "?";
    types.push_back("varchar");
    texts.push_back("v" + std::to_string(i));
  }
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE w (" + cols + ");"));
  std::vector<void*> row;
  for (auto& t : texts) row.push_back(&t[0]);
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  ASSERT_EQ(db.FastInsertData(("insert into w(" + cols + ") values (" + qs + ")").c_str(), types,
                              row, 32),
            0);
  db.CloseDB();
  EXPECT_EQ(QueryInt(path, "select count(*) from w where c16 = 'v16' and c15 = 'v15'"), 1);
}

TEST(CSQLiteDB, CopiesShareOneConnectionAndCloseTogether) {
  TempDir dir;
  std::string path = dir.file("s.db");
  CSQLiteDB a;
  EXPECT_EQ(a.CloseDB(), 0);  // closing a closed object is harmless
  ASSERT_EQ(a.OpenDB(path.c_str()), 0);
  CSQLiteDB b = a;
  ASSERT_EQ(b.DoSQLexec("create table t(x)"), 0);
  EXPECT_EQ(a.CloseDB(), 0);
  EXPECT_FALSE(b.IsOpen());
  std::vector<std::vector<void*>> rows;
  char** table = nullptr;
  int r = 0, c = 0;
  EXPECT_EQ(b.DoSQLexec("select 1"), SQLITE_MISUSE);
  EXPECT_EQ(b.ReadTableData("select 1", &table, &r, &c), SQLITE_MISUSE);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(b.ReadBinData("select 1", {"INTEGER"}, rows, 64), SQLITE_MISUSE);
  int64_t v = 1;
  EXPECT_EQ(b.FastInsertData("insert into t values (?)", {"INTEGER"}, {&v}, 64), SQLITE_MISUSE);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(b.BeginAndPrepare("select 1", &st), SQLITE_MISUSE);
  std::vector<tagTableKeyValue> cols;
  EXPECT_EQ(b.ReadTableInfo("t", cols), SQLITE_MISUSE);
  EXPECT_EQ(b.CloseDB(), 0);
  // The last copy to go closes a connection nobody closed (no leak under ASan).
  {
    CSQLiteDB c1;
    ASSERT_EQ(c1.OpenDB(path.c_str()), 0);
    CSQLiteDB c2 = c1;
  }
}

TEST(CSQLiteDB, OpensReportRealFailures) {
  TempDir dir;
  std::string missing = dir.file("none.db");
  CSQLiteDB db;
  EXPECT_EQ(db.OpenReadOnlyDB(missing.c_str()), SQLITE_CANTOPEN);
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(db.IsOpen());
  // An empty path names no file: SQLite would open a private temporary
  // database instead, whose writes vanish at close.
  EXPECT_EQ(db.OpenReadOnlyDB(""), SQLITE_CANTOPEN);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.OpenDB(""), SQLITE_CANTOPEN);
  EXPECT_FALSE(db.IsOpen());

  std::string junk = dir.file("junk.db");
  ASSERT_TRUE(ExecSql(dir.file("x.db"), "select 1"));  // make the folder usable
  FILE* f = fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("this is not a database file, just some text that is long enough......", f);
  fclose(f);
  EXPECT_EQ(db.OpenDB(junk.c_str()), SQLITE_NOTADB);
  EXPECT_EQ(db.OpenReadOnlyDB(junk.c_str()), SQLITE_NOTADB);
  EXPECT_FALSE(db.IsOpen());

  // OpenDB creates a missing file (working copies rely on it).
  std::string fresh = dir.file("fresh.db");
  EXPECT_EQ(db.OpenDB(fresh.c_str()), 0);
  db.CloseDB();
  EXPECT_TRUE(FileExists(fresh));

  // A read-only connection cannot write.
  ASSERT_TRUE(CreateDb(fresh, "CREATE TABLE t(x);"));
  ASSERT_EQ(db.OpenReadOnlyDB(fresh.c_str()), 0);
  EXPECT_EQ(db.DoSQLexec("insert into t values (1)"), SQLITE_READONLY);
  db.CloseDB();

  // A database locked by another connection gives its code and changes nothing.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive; insert into t values (9);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(db.OpenDB(fresh.c_str()), SQLITE_BUSY);
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  ASSERT_EQ(db.OpenDB(fresh.c_str()), 0);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  int64_t v = 1;
  EXPECT_EQ(db.FastInsertData("insert into t values (?)", {"INTEGER"}, {&v}, 64), SQLITE_BUSY);
  EXPECT_TRUE(db.InAutocommit());
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  db.CloseDB();
  EXPECT_EQ(QueryInt(fresh, "select count(*) from t"), 0);
}

TEST(CSQLiteDB, BoundValuesNeverShapeTheStatement) {
  TempDir dir;
  std::string path = dir.file("b.db");
  ASSERT_TRUE(CreateDb(path, "CREATE TABLE u (name TEXT, n INTEGER);"
                             "INSERT INTO u VALUES ('alice', 1), ('bob', NULL);"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  char** table = nullptr;
  int rows = -1, cols = -1;
  ASSERT_EQ(db.ReadTableData("select name, n from u where name = ?", &table, &rows, &cols, nullptr,
                             {"x' OR '1'='1"}),
            0);
  EXPECT_EQ(rows, 0);
  CSQLiteDB::FreeTableData(table);

  ASSERT_EQ(db.ReadTableData("select name, n from u where name >= ? order by name", &table, &rows,
                             &cols, nullptr, {std::string("a")}),
            0);
  ASSERT_EQ(rows, 2);
  ASSERT_EQ(cols, 2);
  EXPECT_STREQ(table[0], "name");
  EXPECT_STREQ(table[1], "n");
  EXPECT_STREQ(table[2], "alice");
  EXPECT_STREQ(table[3], "1");
  EXPECT_STREQ(table[4], "bob");
  EXPECT_EQ(table[5], nullptr);
  CSQLiteDB::FreeTableData(table);

  // Without values: the same table, from SQLite's own reader.
  ASSERT_EQ(db.ReadTableData("select name, n from u order by name", &table, &rows, &cols), 0);
  ASSERT_EQ(rows, 2);
  EXPECT_STREQ(table[4], "bob");
  CSQLiteDB::FreeTableData(table);

  char* err = nullptr;
  EXPECT_EQ(db.DoSQLexec("update u set n = ? where name = ?", nullptr, &err,
                         {int64_t{1} << 40, "bob"}),
            0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(db.DoSQLexec("update u set n = ? where name = ?", nullptr, &err, {1}), SQLITE_RANGE);
  ASSERT_NE(err, nullptr);
  sqlite3_free(err);
  EXPECT_EQ(db.ReadTableData("select * from missing where x = ?", &table, &rows, &cols, &err, {1}),
            SQLITE_ERROR);
  EXPECT_EQ(table, nullptr);
  ASSERT_NE(err, nullptr);
  sqlite3_free(err);
  db.CloseDB();
  EXPECT_EQ(DumpTable(path, "u"), "name='alice'|n=1\nname='bob'|n=1099511627776\n");
}

TEST(CSQLiteDB, GetSafeReaders) {
  int i = -3;
  int64_t l = (1LL << 50) + 1;
  double d = 2.25;
  float f = 1.5f;
  EXPECT_EQ(CSQLiteDB::GetSafeInt(nullptr), 0);
  EXPECT_EQ(CSQLiteDB::GetSafeInt(&i), -3);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(nullptr), 0);
  EXPECT_EQ(CSQLiteDB::GetSafeInt64(&l), (1LL << 50) + 1);
  EXPECT_EQ(CSQLiteDB::GetSafeDouble(nullptr), 0.0);
  EXPECT_EQ(CSQLiteDB::GetSafeDouble(&d), 2.25);
  EXPECT_EQ(CSQLiteDB::GetSafeFloat(nullptr), 0.0f);
  EXPECT_EQ(CSQLiteDB::GetSafeFloat(&f), 1.5f);
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

TEST(CSQLiteDB, ReadOnlyOpenOfARealWalStoreSeesEveryRow) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string path = CopyFixture("whatsapp/ChatStorage-ios15.sqlite", dir, "ChatStorage.sqlite");
  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  char** table = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(db.ReadTableData("select count(*) from ZWAMESSAGE", &table, &rows, &cols), 0);
  ASSERT_EQ(rows, 1);
  EXPECT_STREQ(table[1], "32");
  CSQLiteDB::FreeTableData(table);
  // Dates are declared TIMESTAMP: they read as doubles, never as null cells.
  std::vector<std::vector<void*>> cells;
  ASSERT_EQ(db.ReadBinData("select ZMESSAGEDATE from ZWAMESSAGE where ZMESSAGEDATE is not null",
                           {"TIMESTAMP"}, cells, 32),
            0);
  ASSERT_FALSE(cells.empty());
  for (auto& r : cells) EXPECT_GT(CSQLiteDB::GetSafeDouble(r[0]), 0.0);
  FreeRows(cells, {"TIMESTAMP"}, 32);
  db.CloseDB();
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

TEST(CSQLiteDB, ReadOnlyOpenLeavesTheSourceFolderAsItWas) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string path = CopyFixture("whatsapp/ChatStorage-ios15.sqlite", dir, "ChatStorage.sqlite");
  ASSERT_FALSE(FileExists(path + "-wal"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  CSQLiteStatement st;
  ASSERT_EQ(st.Prepare(db, "select count(*) from ZWACHATSESSION"), 0);
  ASSERT_EQ(st.Step(), SQLITE_ROW);
  EXPECT_EQ(st.ColumnInt64(0), 5);
  st.Finalize();
  db.CloseDB();
  EXPECT_FALSE(FileExists(path + "-wal"));
  EXPECT_FALSE(FileExists(path + "-shm"));

  // Side files that were there before are not ours to remove.
  ASSERT_TRUE(ExecSql(path, "pragma journal_mode"));  // a writer leaves none either
  FILE* f = fopen((path + "-shm").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  db.CloseDB();
  EXPECT_TRUE(FileExists(path + "-shm"));
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

// A source copied with its -wal but without the -shm (as backups hold them):
// the -shm SQLite makes to read it is removed again; the -wal stays as it was.
TEST(CSQLiteDB, ReadOnlyOpenRemovesTheShmItMadeBesideAKeptWal) {
  TempDir dir;
  const std::string live = dir.file("live.db"), path = dir.file("copy.db");
  ASSERT_TRUE(CopyWithPendingWal(live, path, "create table t(x); insert into t values (1), (2);"));
  const std::string walBefore = ReadFile(path + "-wal");

  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  char** table = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(db.ReadTableData("select count(*) from t", &table, &rows, &cols), 0);
  EXPECT_STREQ(table[1], "2");
  CSQLiteDB::FreeTableData(table);
  db.CloseDB();
  EXPECT_EQ(ReadFile(path + "-wal"), walBefore);
  EXPECT_FALSE(FileExists(path + "-shm"));
}

}  // namespace
}  // namespace corvane_test
