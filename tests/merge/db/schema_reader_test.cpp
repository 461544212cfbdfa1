// The table schema reader and the CREATE TABLE body splitters.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteSchema.h"
#include "support/test_support.h"

namespace corvane_test {
namespace {

std::string Render(const std::vector<tagTableKeyValue>& cols) {
  std::string out;
  for (const auto& c : cols) out += c.key + ":" + c.value + "\n";
  return out;
}

// The column list as SQLite's own statement interface reports it: each result
// column's name and the first word of its declared type.
std::string ColumnsBySqlite(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string sql = "select * from \"" + table + "\"";
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const char* t = sqlite3_column_decltype(st, i);
      std::string type = t ? t : "";
      out += std::string(sqlite3_column_name(st, i)) + ":" + type.substr(0, type.find(' ')) + "\n";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> TableNames(const std::string& path) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select name from sqlite_master where type = 'table' order by name", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return names;
}

TEST(SchemaReader, RealSchemasGiveTheListSqliteGives) {
  CORVANE_REQUIRE_SHARED();
  // Multi-line definitions, lower-case type words, table constraints.
  for (const char* fixture : {"sms.db@iOS10.2.sql", "sms.db@iOS13.sql", "ChatStorage.sqlite.sql",
                              "MM.sqlite.sql"}) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    std::string path = dir.file("db.sqlite");
    std::string schema = ReadSchemaFixture(fixture);
    ASSERT_FALSE(schema.empty());
    ASSERT_TRUE(CreateDb(path, schema));
    CSQLiteDB db;
    ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
    std::vector<std::string> tables = TableNames(path);
    ASSERT_FALSE(tables.empty());
    for (const auto& t : tables) {
      SCOPED_TRACE(t);
      std::vector<tagTableKeyValue> cols;
      ASSERT_EQ(db.ReadTableInfo(t.c_str(), cols), 0);
      EXPECT_FALSE(cols.empty());
      EXPECT_EQ(Render(cols), ColumnsBySqlite(path, t));
    }
    db.CloseDB();
  }
}

TEST(SchemaReader, MessageTableOfAMultiLineDumpIsReadWhole) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string path = dir.file("sms.db");
  ASSERT_TRUE(CreateDb(path, ReadSchemaFixture("sms.db@iOS10.2.sql")));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  std::vector<tagTableKeyValue> cols;
  ASSERT_EQ(db.ReadTableInfo("message", cols), 0);
  // A generation is decided from this count, so it must be the real one.
  EXPECT_EQ(static_cast<int64_t>(cols.size()),
            QueryInt(path, "select count(*) from pragma_table_info('message')"));
  ASSERT_GE(cols.size(), 2u);
  EXPECT_EQ(Render({cols[0], cols[1]}), "ROWID:INTEGER\nguid:TEXT\n");
  db.CloseDB();
}

TEST(SchemaReader, NamesAreBoundAndChecked) {
  TempDir dir;
  std::string path = dir.file("t.db");
  ASSERT_TRUE(CreateDb(path,
                       "CREATE TABLE \"we'ird\" (a integer, \"b c\" unsigned big int, d);"
                       "CREATE TABLE plain (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE"
                       " NOT NULL, data BLOB, v VARCHAR(20));"));
  CSQLiteDB db;
  ASSERT_EQ(db.OpenDB(path.c_str()), 0);
  std::vector<tagTableKeyValue> cols;
  ASSERT_EQ(db.ReadTableInfo("we'ird", cols), 0);
  // SQLite reports the standard names (INTEGER, TEXT, BLOB, REAL) upper-cased.
  EXPECT_EQ(Render(cols), "a:INTEGER\nb c:unsigned\nd:\n");
  cols.clear();
  ASSERT_EQ(db.ReadTableInfo("plain", cols), 0);
  EXPECT_EQ(Render(cols), "ROWID:INTEGER\nguid:TEXT\ndata:BLOB\nv:VARCHAR(20)\n");

  // A missing table (or an injection attempt) leaves the list as it was.
  cols.clear();
  EXPECT_EQ(db.ReadTableInfo("plain') union select 1,2 --", cols), 0);
  EXPECT_TRUE(cols.empty());
  bool exists = true;
  EXPECT_EQ(db.TableExists("nope", &exists), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db.TableExists("PLAIN", &exists), 0);
  EXPECT_TRUE(exists);

  std::vector<std::string> names;
  ASSERT_EQ(db.ReadColumnNames("we'ird", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b c", "d"}));
  // Found in the list as SQLite finds a column: whole names, ASCII case ignored.
  EXPECT_EQ(FindColumn(names, "B C"), 1);
  EXPECT_EQ(FindColumn(names, "D"), 2);
  EXPECT_EQ(FindColumn(names, "b"), -1);
  EXPECT_EQ(FindColumn(names, "e"), -1);

  std::string quoted = "unchanged";
  EXPECT_EQ(db.QuoteColumnOf("we'ird", "B C", quoted), 0);
  EXPECT_EQ(quoted, "\"b c\"");
  quoted = "unchanged";
  EXPECT_EQ(db.QuoteColumnOf("we'ird", "a; drop table plain", quoted), SQLITE_ERROR);
  EXPECT_EQ(quoted, "unchanged");
  EXPECT_TRUE(QuoteIdentifier("x\"y", quoted));
  EXPECT_EQ(quoted, "\"x\"\"y\"");
  EXPECT_FALSE(QuoteIdentifier("", quoted));
  EXPECT_FALSE(QuoteIdentifier(std::string("a\0b", 3), quoted));
  db.CloseDB();
}

// The rowid's other name is only a column that is the rowid: SQLite keeps an
// INTEGER PRIMARY KEY DESC beside the rowid, and a WITHOUT ROWID table has
// none.
TEST(SchemaReader, RowidAliasIsAColumnThatIsTheRowid) {
  struct Case {
    const char* create;
    const char* alias;
  };
  const Case cases[] = {
      {"create table t (id integer primary key, v)", "id"},
      {"create table t (v, \"i d\" INTEGER, primary key (\"i d\" desc))", "i d"},
      {"create table t (id integer primary key desc, v)", ""},
      {"create table t (id integer primary key, v) without rowid", ""},
      {"create table t (id int primary key, v)", ""},
      {"create table t (a integer, b integer, primary key (a, b))", ""},
      {"create table t (v)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    TempDir dir;
    const std::string path = dir.file("t.db");
    ASSERT_TRUE(CreateDb(path, std::string(c.create) + ";"));
    CSQLiteDB db;
    ASSERT_EQ(db.OpenDB(path.c_str()), 0);
    std::string alias = "unset";
    EXPECT_EQ(CSQLiteSchema(db).RowidAlias("t", &alias), 0);
    EXPECT_EQ(alias, c.alias);
    db.CloseDB();
  }
}

TEST(SchemaReader, BodySplitterKeepsItsDocumentedLimits) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, data BLOB",
       "ROWID:INTEGER\nguid:TEXT\ndata:BLOB\n"},
      {"ROWID INTEGER PRIMARY KEY AUTOINCREMENT,guid TEXT UNIQUE NOT NULL,data BLOB",
       "ROWID:INTEGER\nguid:TEXT\ndata:BLOB\n"},
      // A constraint over two columns ends the list: its first piece holds no type word.
      {"a INTEGER, b TEXT, PRIMARY KEY (a, b)", "a:INTEGER\nb:TEXT\n"},
      // The last piece is taken without the test.
      {"a INTEGER, UNIQUE(a)", "a:INTEGER\nUNIQUE(a):\n"},
      {"a INTEGER, b TEXT, UNIQUE (a)", "a:INTEGER\nb:TEXT\nUNIQUE:(a)\n"},
      // Lower case or no type word before other columns ends the list.
      {"a integer, b TEXT", ""},
      {"a, b TEXT", ""},
      // Line breaks and TABs are not separators.
      {"a\tINTEGER, b TEXT", "a\tINTEGER:\nb:TEXT\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<tagTableKeyValue> cols;
    GetTableField(c.body, cols);
    EXPECT_EQ(Render(cols), c.expected);
  }
  EXPECT_EQ(splitTable("  a  b ", " "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitTable("x", ""), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace corvane_test
