// What the database layer keeps of a failure, on real SQLite files made to
// fail: a dropped table, a trigger that raises, a file another connection
// locks, a file that is no database, a commit a deferred foreign key refuses,
// a read that fails mid-way. Each leaves its code, what was being done,
// SQLite's own message and the file on the connection, and SqlFail and the
// record reader hand that on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/db/RecordReader.h"
#include "support/test_support.h"

namespace {

struct Thing {
  int64_t id = 0;
  char* name = nullptr;
};

}  // namespace

namespace corvane {
template <>
const FieldTable<Thing>& Fields<Thing>() {
  static const FieldTable<Thing> t = {{{"id", &Thing::id}}, {}, {{"name", &Thing::name}}, {}};
  return t;
}
}  // namespace corvane

namespace corvane_test {
namespace {

using corvane::SqlFail;
using corvane::Status;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Store(const TempDir& dir) {
  const std::string path = dir.file("store.db");
  EXPECT_TRUE(CreateDb(path,
                       "create table thing(id integer primary key, name text);"
                       "create table kept(id integer primary key);"
                       "create trigger no_bob before insert on thing when new.name = 'bob'"
                       " begin select raise(abort, 'bob is refused here'); end;"
                       "create trigger no_eve before insert on thing when new.name = 'eve'"
                       " begin select raise(rollback, 'eve rolls it all back'); end;"
                       "insert into thing values(1, 'ann');"
                       "insert into thing values(-9223372036854775808, 'min');"));
  return path;
}

TEST(LastStatus, EachFailedOperationLeavesItsCodeOperationMessageAndFile) {
  struct Case {
    const char* name;
    int code;
    std::vector<std::string> parts;  // each in LastStatus().what
    std::function<int(CSQLiteDB&, const std::string& path)> fail;
  };
  const std::vector<Case> cases = {
      {"a query on a dropped table", SQLITE_ERROR, {"preparing \"select name from gone\"", "no such table: gone"},
       [](CSQLiteDB& db, const std::string&) {
         EXPECT_EQ(db.Exec("create table gone(name text)"), 0);
         EXPECT_EQ(db.Exec("drop table gone"), 0);
         CSQLiteStatement st;
         return st.Prepare(db, "select name from gone");
       }},
      {"a trigger that raises", SQLITE_CONSTRAINT, {"stepping \"insert into thing(name) values(?)\"", "bob is refused here"},
       [](CSQLiteDB& db, const std::string&) {
         return db.Exec("insert into thing(name) values(?)", {SQLParam("bob")});
       }},
      {"a bulk insert a trigger rolls back", SQLITE_CONSTRAINT,
       {"inserting row 2 by \"insert into thing(name) values(?)\"", "eve rolls it all back"},
       [](CSQLiteDB& db, const std::string&) {
         char ok[] = "cy", eve[] = "eve";
         return db.InsertRows("insert into thing(name) values(?)", {"TEXT"}, {{ok}, {eve}}, 64);
       }},
      {"a step that fails mid-read", SQLITE_ERROR, {"stepping \"select abs(id) from thing", "integer overflow"},
       [](CSQLiteDB& db, const std::string&) {
         CSQLiteStatement st;
         int rc = st.Prepare(db, "select abs(id) from thing order by id desc");
         while (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) rc = SQLITE_OK;
         return rc;
       }},
      {"values that do not fit the parameters", SQLITE_RANGE, {"binding the values of", "2 values for 1 parameters"},
       [](CSQLiteDB& db, const std::string&) {
         return db.Exec("delete from thing where id = ?", {SQLParam(int64_t{1}), SQLParam(int64_t{2})});
       }},
      {"a file another connection locks", SQLITE_BUSY, {"database is locked"},
       [](CSQLiteDB& db, const std::string& path) {
         CSQLiteDB other;
         EXPECT_EQ(other.OpenExistingDB(path.c_str()), 0);
         EXPECT_EQ(other.Exec("begin exclusive"), 0);
         const int rc = db.Exec("insert into kept default values");
         EXPECT_EQ(other.Exec("rollback"), 0);
         return rc;
       }},
      {"a commit a deferred foreign key refuses", SQLITE_CONSTRAINT, {"committing a transaction", "FOREIGN KEY constraint failed"},
       [](CSQLiteDB& db, const std::string&) {
         EXPECT_EQ(db.DoSQLexec("pragma foreign_keys = on;"
                                "create table child(p integer references kept(id) deferrable initially deferred)"),
                   0);
         CSQLiteTransaction tx(db);
         EXPECT_EQ(tx.Begin(), 0);
         EXPECT_EQ(db.Exec("insert into child values(42)"), 0);
         return tx.Commit();  // its rollback must not replace SQLite's message
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = Store(dir);
    CSQLiteDB db;
    ASSERT_EQ(db.OpenExistingDB(path.c_str()), 0);
    EXPECT_TRUE(db.LastStatus().ok());
    CSQLiteDB copy = db;  // copies share the connection and its account
    const int rc = c.fail(copy, path);
    EXPECT_EQ(rc & 0xFF, c.code);
    const Status s = db.LastStatus();
    EXPECT_EQ(s.code, rc);
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(s.what, part)) << s.what;
    EXPECT_TRUE(Has(s.what, " in " + path + ": ")) << s.what;
    // A later success does not clear it: it is the last failure.
    EXPECT_EQ(db.Exec("select 1"), 0);
    EXPECT_EQ(db.LastStatus().what, s.what);
  }
}

TEST(LastStatus, AFailedOpenSaysWhyAndWhichFile) {
  TempDir dir;
  const std::string notADb = dir.file("notes.txt");
  std::FILE* f = std::fopen(notADb.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database, only some text long enough to fill a header page......", f);
  std::fclose(f);
  CSQLiteDB db;
  EXPECT_EQ(db.OpenReadOnlyDB(notADb.c_str()), SQLITE_NOTADB);
  const Status s = SqlFail(SQLITE_NOTADB, db, "opening the source");
  EXPECT_EQ(s.what, "opening the source: file is not a database (" + notADb + ")");
  // A doing that names the file does not name it twice.
  EXPECT_EQ(SqlFail(SQLITE_NOTADB, db, "opening " + notADb).what, "opening " + notADb + ": file is not a database");
  EXPECT_FALSE(db.IsOpen());
}

TEST(LastStatus, SqlFailNeverTakesAnotherFailuresMessage) {
  TempDir dir;
  const std::string path = Store(dir);
  CSQLiteDB db;
  ASSERT_EQ(db.OpenExistingDB(path.c_str()), 0);
  CSQLiteStatement st;
  ASSERT_EQ(st.Prepare(db, "select nothing from thing"), SQLITE_ERROR);
  // A code the connection's last failure does not have gets SQLite's text
  // for that code, not the message of the failure before.
  const Status s = SqlFail(SQLITE_FULL, db, "writing");
  EXPECT_EQ(s.code, SQLITE_FULL);
  EXPECT_FALSE(Has(s.what, "nothing")) << s.what;
  EXPECT_TRUE(Has(s.what, sqlite3_errstr(SQLITE_FULL))) << s.what;
  // With no doing of its own, the layer's account.
  EXPECT_EQ(SqlFail(SQLITE_ERROR, db, "").what, db.LastStatus().what);
}

TEST(RecordReader, AFailedReadIsAStatusNamingTheQueryAndTheFile) {
  TempDir dir;
  const std::string path = Store(dir);
  CSQLiteDB db;
  ASSERT_EQ(db.OpenReadOnlyDB(path.c_str()), 0);
  auto key = [](Thing& r, const CSQLiteStatement&) { return std::string(r.name ? r.name : ""); };
  std::map<std::string, Thing*> things;
  auto clear = [&things] {
    for (auto& e : things) {
      corvane::FreeFields(e.second);
      delete e.second;
    }
    things.clear();
  };

  Status s = corvane::ReadRecords(db, "select id, name from thing order by id desc", {}, things, key);
  EXPECT_TRUE(s.ok()) << s.what;
  EXPECT_EQ(things.size(), 2u);
  clear();

  // A step that fails after the first row: the row read stays, the failure says why.
  s = corvane::ReadRecords(db, "select abs(id) as id, name from thing order by thing.id desc", {}, things, key);
  EXPECT_EQ(s.code, SQLITE_ERROR);
  EXPECT_TRUE(Has(s.what, "integer overflow") && Has(s.what, "select abs(id)") && Has(s.what, path)) << s.what;
  EXPECT_EQ(things.size(), 1u);
  clear();

  s = corvane::ReadRecords(db, "select id from thing", {}, things, key, /*requireAll=*/true);
  EXPECT_EQ(s.code, -1);
  EXPECT_TRUE(Has(s.what, "no column name") && Has(s.what, path)) << s.what;
  EXPECT_TRUE(things.empty());

  s = corvane::ReadRecords(db, "select id, name from gone", {}, things, key);
  EXPECT_EQ(s.code, SQLITE_ERROR);
  EXPECT_TRUE(Has(s.what, "no such table: gone")) << s.what;
}

TEST(SchemaHasColumn, AnswersOnlyWhatTheSchemaSaysAndFailsWhenItCannotBeRead) {
  TempDir dir;
  const std::string path = Store(dir);
  CSQLiteDB db;
  ASSERT_EQ(db.OpenExistingDB(path.c_str()), 0);
  const CSQLiteSchema schema(db);
  bool has = true;
  EXPECT_EQ(schema.HasColumn("thing", "NAME", &has), 0);
  EXPECT_TRUE(has);
  EXPECT_EQ(schema.HasColumn("thing", "colour", &has), 0);
  EXPECT_FALSE(has);
  EXPECT_EQ(schema.HasColumn("nothing", "name", &has), 0);
  EXPECT_FALSE(has);

  // Another connection holds the file locked: the columns cannot be read,
  // which is no missing column.
  CSQLiteDB other;
  ASSERT_EQ(other.OpenExistingDB(path.c_str()), 0);
  ASSERT_EQ(other.Exec("begin exclusive"), 0);
  has = true;
  EXPECT_EQ(schema.HasColumn("thing", "name", &has), SQLITE_BUSY);
  EXPECT_FALSE(has);
  EXPECT_TRUE(Has(db.LastStatus().what, "database is locked")) << db.LastStatus().what;
  EXPECT_EQ(other.Exec("rollback"), 0);
}

}  // namespace
}  // namespace corvane_test
