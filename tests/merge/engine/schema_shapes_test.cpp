// A source and a destination of one app whose tables differ the way real
// stores do after app upgrades, through the copy engine (mostly on the
// WeChat session list's one table): a key value the two sides declare with
// other types is the same key once stored, so copying twice adds it once; a
// destination table the merge cannot take is refused, by name and reason,
// with nothing written; a wide table copies under SQLite's limits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "corvane/Corvane.h"
#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/engine/CopyEngine.h"
#include "merge/wechat/CMergeWeChatSession.h"
#include "support/test_support.h"
#include "whatsapp_gen.h"

using namespace corvane_test;

namespace {

const char* const kColumns =
    "CreateTime integer, unreadcount integer, ConIntRes1 integer, ConIntRes2 integer,"
    " ConStrRes1 text, ConStrRes2 blob";

std::string Table(const std::string& userName, const std::string& extra = "",
                  const std::string& tail = "") {
  return "create table SessionAbstract(" + userName + ", " + kColumns + extra + ")" + tail + ";";
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int MergeSessions(const std::string& dest, const std::string& source, std::string* why = nullptr) {
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  const int rc = m->MergeAllData(dest, source);
  if (why) *why = m->LastMergeError();
  return rc;
}

// The session list's table keyed by its stored UsrName, copied whole.
corvane::Status CopyByStoredName(const std::string& dest, const std::string& source) {
  CSQLiteDB d, s;
  if (d.OpenExistingDB(dest.c_str()) || s.OpenReadOnlyDB(source.c_str())) return corvane::Fail(-1, "open");
  corvane::Status result;
  {
    corvane::CopyEngine e(d, s);
    corvane::TableDesc t = corvane::wechat::SessionListTable();
    t.key = {corvane::KeyPart("UsrName")};
    result = e.CopyRows(e.AddTable(t));
  }
  d.CloseDB();
  s.CloseDB();
  return result;
}

// A key the source stores as a text and the destination's column as a
// number, or the other way round: the copied row is stored by the
// destination's affinity, and the next copy finds it there.
TEST(SchemaShapes, AKeyTheSidesDeclareWithOtherTypesIsCopiedOnce) {
  struct Case {
    const char* destColumn;
    const char* sourceColumn;
    const char* value;  // SQL literal, stored by the source's affinity
    const char* stored;  // as the destination holds it
  };
  const Case cases[] = {
      {"UsrName integer", "UsrName text", "'123'", "UsrName=123"},
      {"UsrName real", "UsrName text", "'2.50'", "UsrName=2.5r"},
      {"UsrName integer", "UsrName", "' 77 '", "UsrName=77"},
      {"UsrName text", "UsrName", "123", "UsrName='123'"},
      {"UsrName text", "UsrName integer", "1.5", "UsrName='1.5'"},
      // Not a number: stays a text under every affinity.
      {"UsrName integer", "UsrName text", "'12ab'", "UsrName='12ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.destColumn) + " <- " + c.sourceColumn + " " + c.value);
    TempDir dir;
    const std::string dest = dir.file("dest.db"), source = dir.file("source.db");
    ASSERT_TRUE(ExecSql(dest, Table(c.destColumn)));
    ASSERT_TRUE(ExecSql(source, Table(c.sourceColumn) + "insert into SessionAbstract values(" +
                                    std::string(c.value) + ", 5, 0, 0, 0, 't', null);"));
    corvane::Status st = CopyByStoredName(dest, source);
    ASSERT_TRUE(st.ok()) << st.what;
    const std::string once = DumpQuery(dest, "select UsrName from SessionAbstract");
    EXPECT_EQ(std::string(c.stored) + "\n", once);
    st = CopyByStoredName(dest, source);
    ASSERT_TRUE(st.ok()) << st.what;
    EXPECT_EQ(once, DumpQuery(dest, "select UsrName from SessionAbstract"));
  }
}

// Tables the merge cannot write rows into: refused (SQLite's code 1, or the
// merger's own 26 for a store it does not take) with a reason naming the table, the destination unchanged to the byte. Beside
// them, the shapes it takes: a column only the destination has that may be
// left to its default, and one only the source has.
TEST(SchemaShapes, ADestinationTableTheMergeCannotFillIsRefusedAndUntouched) {
  struct Case {
    const char* name;
    std::string destSchema;
    int code;
    const char* reason;  // in LastMergeError; "" where the merge succeeds
  };
  const Case cases[] = {
      {"without rowid, an integer key", Table("id integer primary key, UsrName text", "", " without rowid"),
       SQLITE_ERROR, "WITHOUT ROWID"},
      {"without rowid, a text key", Table("UsrName text primary key", "", " without rowid"), SQLITE_ERROR,
       "WITHOUT ROWID"},
      {"an INTEGER PRIMARY KEY DESC, not the rowid", Table("id integer primary key desc, UsrName text"),
       SQLITE_ERROR, "not its rowid"},
      {"a view named like the table",
       "create table Sessions(UsrName text, " + std::string(kColumns) +
           "); create view SessionAbstract as select * from Sessions;",
       SQLITE_NOTADB, "no table SessionAbstract"},
      {"a column NOT NULL without a default the source lacks", Table("UsrName text", ", Flags integer not null"),
       SQLITE_ERROR, "Flags"},
      {"a column NOT NULL with a default the source lacks",
       Table("UsrName text", ", Flags integer not null default 3"), MERGE_OK, ""},
      {"a column the destination may leave NULL", Table("UsrName text", ", Note text"), MERGE_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.file("dest.db"), source = dir.file("source.db");
    ASSERT_TRUE(ExecSql(dest, c.destSchema));
    ASSERT_TRUE(ExecSql(source, Table("UsrName text", ", OnlyInSource text") +
                                    "insert into SessionAbstract values('wxid_a', 5, 1, 0, 0, 't', x'00ff', 'o');"));
    const std::string before = Bytes(dest);
    std::string why;
    const int rc = MergeSessions(dest, source, &why);
    if (*c.reason) {
      EXPECT_EQ(c.code, rc);
      EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
      EXPECT_NE(std::string::npos, why.find("SessionAbstract")) << why;
      EXPECT_TRUE(before == Bytes(dest)) << "the destination changed";
    } else {
      ASSERT_EQ(MERGE_OK, rc) << why;
      EXPECT_EQ("UsrName='wxid_a'|CreateTime=5|ConStrRes2=x'00ff'\n",
                DumpQuery(dest, "select UsrName, CreateTime, ConStrRes2 from SessionAbstract"));
    }
  }
}

// A Core Data table whose Z_PK is a plain column (the rowid beside it):
// new rows would go in with no Z_PK. Refused, nothing written.
TEST(SchemaShapes, ACoreDataTableWhoseKeyIsNotItsRowidIsRefused) {
  TempDir dir;
  const std::string dest = dir.file("dest.sqlite"), source = dir.file("source.sqlite");
  corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
  p.messages = 200;
  p.newMessages = 20;
  ASSERT_EQ("", corvane_storegen::GenerateWhatsAppPair(p, dest, source));
  ASSERT_TRUE(ExecSql(dest,
                      "alter table ZWAPROFILEPUSHNAME rename to old;"
                      "create table ZWAPROFILEPUSHNAME(Z_PK INTEGER, Z_ENT INTEGER, Z_OPT INTEGER, ZJID VARCHAR,"
                      " ZPUSHNAME VARCHAR);"
                      "insert into ZWAPROFILEPUSHNAME select * from old; drop table old;"
                      "delete from ZWAPROFILEPUSHNAME where Z_PK % 2 = 0;"));
  ASSERT_TRUE(ExecSql(source, "insert into ZWAPROFILEPUSHNAME(Z_ENT, Z_OPT, ZJID, ZPUSHNAME) "
                              "values(1, 1, '15550001@s.whatsapp.net', 'new')"));
  const std::string before = Bytes(dest);
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  EXPECT_EQ(SQLITE_ERROR, m->MergeAllData(dest, source));
  EXPECT_NE(std::string::npos, m->LastMergeError().find("ZWAPROFILEPUSHNAME")) << m->LastMergeError();
  EXPECT_TRUE(before == Bytes(dest)) << "the destination changed";
}

// A wide table copies under the connection's limit of bound values per
// statement (999 in a SQLite built with the defaults of old): its new rows go
// in fewer to a statement, and every one arrives.
TEST(SchemaShapes, AWideTableIsCopiedUnderTheLimitOfBoundValues) {
  std::string extra;
  for (int i = 0; i < 120; ++i) extra += ", c" + std::to_string(i) + " integer";
  TempDir dir;
  const std::string dest = dir.file("dest.db"), source = dir.file("source.db");
  ASSERT_TRUE(ExecSql(dest, Table("UsrName text", extra)));
  ASSERT_TRUE(ExecSql(source, Table("UsrName text", extra) +
                                  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50) "
                                  "insert into SessionAbstract(UsrName, c119) select 'wxid_' || i, i from n;"));
  CSQLiteDB d, s;
  ASSERT_EQ(SQLITE_OK, d.OpenExistingDB(dest.c_str()));
  ASSERT_EQ(SQLITE_OK, s.OpenReadOnlyDB(source.c_str()));
  sqlite3_limit(d.Handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
  {
    corvane::CopyEngine e(d, s);
    const int t = e.AddTable(corvane::wechat::SessionListTable());
    corvane::Status st = e.CopyRows(t);
    EXPECT_TRUE(st.ok()) << st.what;
    EXPECT_EQ(0, e.RefusedRows(t));
  }
  d.CloseDB();
  s.CloseDB();
  EXPECT_EQ("n=50|total=1275\n", DumpQuery(dest, "select count(*) as n, sum(c119) as total from SessionAbstract"));
}

}  // namespace

// Many tables of few shapes, as a store of a thousand conversations: past
// the first few, tables whose CREATE texts differ only in their names share
// one reading of their columns. Each must still be copied by its own
// columns: another column name, a column more on one side, a name quoted,
// another spacing of the same columns.
TEST(SchemaShapes, ManyTablesOfFewShapesAreEachCopiedByTheirOwnColumns) {
  TempDir dir;
  const std::string dest = dir.file("dest.db"), source = dir.file("source.db");
  const int kTables = 40;
  // Tables i % 5 == 1 keep their value in x, the others in a.
  auto column = [](int i) { return std::string(i % 5 == 1 ? "x" : "a"); };
  auto create = [&](int i, bool destSide) -> std::string {
    const std::string name = i % 7 == 3 ? "\"t" + std::to_string(i) + "\"" : "t" + std::to_string(i);
    std::string columns = "(id integer primary key, k text, " + column(i) + " text)";
    if (i % 6 == 2) columns = destSide ? "(id integer primary key, k text, " + column(i) + " text, b text default 'b')"
                                       : "( id integer primary key, k text, " + column(i) + " text)";
    return "create table " + name + columns + ";";
  };
  std::string destSql, sourceSql;
  for (int i = 0; i < kTables; ++i) {
    const std::string t = "t" + std::to_string(i), c = column(i);
    destSql += create(i, true) + "insert into " + t + "(k, " + c + ") values('old', 'o');";
    sourceSql += create(i, false) + "insert into " + t + "(k, " + c + ") values('old', 'o');" + "insert into " + t +
                 "(k, " + c + ") values('new', 'v" + std::to_string(i) + "');";
  }
  ASSERT_TRUE(ExecSql(dest, destSql));
  ASSERT_TRUE(ExecSql(source, sourceSql));
  CSQLiteDB d, s;
  ASSERT_EQ(SQLITE_OK, d.OpenExistingDB(dest.c_str()));
  ASSERT_EQ(SQLITE_OK, s.OpenReadOnlyDB(source.c_str()));
  {
    corvane::CopyEngine e(d, s);
    for (int i = 0; i < kTables; ++i) {
      corvane::TableDesc t;
      t.name = "t" + std::to_string(i);
      t.key = {corvane::KeyPart("k")};
      corvane::Status st = e.CopyRows(e.AddTable(t));
      ASSERT_TRUE(st.ok()) << t.name << ": " << st.what;
    }
  }
  d.CloseDB();
  s.CloseDB();
  for (int i = 0; i < kTables; ++i) {
    const std::string t = "t" + std::to_string(i), c = column(i);
    SCOPED_TRACE(t);
    const std::string b = i % 6 == 2 ? "|b='b'" : "";
    EXPECT_EQ("k='old'|" + c + "='o'" + b + "\nk='new'|" + c + "='v" + std::to_string(i) + "'" + b + "\n",
              DumpQuery(dest, "select k, " + c + (b.empty() ? "" : ", b") + " from " + t + " order by id"));
  }
}
