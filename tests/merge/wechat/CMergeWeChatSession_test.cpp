// The WeChat session-list merger against real SQLite files: the main path on
// each table variant, values that must arrive whole, the rows it passes
// over, and every failure leaving the destination (and the source) as they
// were.
#include "merge/wechat/CMergeWeChatSession.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "support/test_support.h"

using namespace corvane_test;

namespace {

// The rows built in this file list their values in this order. kPlainTable declares its columns in
// the same order but kExtraColumnsTable does not, so inserts go by these names and not by
// position.
const char* const kColumns[] = {"UsrName",    "CreateTime", "unreadcount", "ConIntRes1",
                                "ConIntRes2", "ConStrRes1", "ConStrRes2"};

// The seven columns the session list is known to have...
const char* const kPlainTable =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";
// ...in another order, with columns of a later app version around them...
const char* const kExtraColumnsTable =
    "create table SessionAbstract(ConIntRes3 integer default 7, ConStrRes2 blob,"
    " UsrName text, ConStrRes3 text, ConStrRes1 text, ConIntRes2 integer, ConIntRes1 integer,"
    " unreadcount integer, CreateTime integer, ConStrRes4 text default 'x');";
// ...and with the user name declared unique.
const char* const kUniqueNameTable =
    "create table SessionAbstract(UsrName text UNIQUE, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";

std::vector<std::string> Columns() { return {std::begin(kColumns), std::end(kColumns)}; }

// Fills in the columns most tests do not care about: Session("a", 10, "source a") is the row ('a',
// 10, 0, 0, 0, 'source a', NULL). Values follow the order of kColumns, so a change there must be
// made here too.
Row Session(const std::string& name, int64_t createTime, const std::string& title) {
  return {name, createTime, int64_t{0}, int64_t{0}, int64_t{0}, title, nullptr};
}

// The session list in a fixed order, the seven columns only.
std::string Sessions(const std::string& path) {
  // Naming the columns gives the same text for every table variant, whatever else the table holds.
  // The rowid settles the order of rows that share a name, so a duplicate would show up in a fixed
  // place.
  return DumpQuery(path,
                   "select UsrName,CreateTime,unreadcount,ConIntRes1,ConIntRes2,ConStrRes1,"
                   "ConStrRes2 from SessionAbstract order by UsrName, rowid");
}

// The names of the files in folder.
std::set<std::string> FilesIn(const std::string& folder) {
  // A sorted set, because a directory iterator gives names in no particular order. Only the folder
  // itself is listed, not its subfolders.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Source and destination live in separate folders, so a journal, -wal or -shm file left beside the
// source can be told from one beside the destination. GoogleTest builds a new fixture for each
// TEST_F, so no files carry over between tests.
class SessionMergeTest : public ::testing::Test {
 protected:
  // SQLite creates a missing database file but not a missing folder, so both folders must exist
  // before the first MakeDb.
  void SetUp() override {
    std::filesystem::create_directory(dir.file("src"));
    std::filesystem::create_directory(dir.file("dst"));
  }

  // Rows go in only if the table was created. An empty row list is allowed and leaves an empty
  // table.
  bool MakeDb(const std::string& path, const char* table, const std::vector<Row>& rows) {
    return CreateDb(path, table) && InsertRows(path, "SessionAbstract", Columns(), rows);
  }

  // The destination comes first and the source second, the reverse of the order in which the tests
  // usually build them.
  int Merge() { return merger.MergeAllData(dst, src); }

  // Must stay above src and dst: members are initialised in the order they are declared, and both
  // paths are made from dir.
  TempDir dir;
  const std::string src = dir.file("src/session.db");
  const std::string dst = dir.file("dst/session.db");
  CMergeWeChatSession merger;
};

// One merger runs six merges here, two for each table variant, so this also shows that nothing
// kept from one merge leaks into the next.
TEST_F(SessionMergeTest, AddsOnlyTheMissingSessionsOnEveryTableVariant) {
  for (const char* table : {kPlainTable, kExtraColumnsTable, kUniqueNameTable}) {
    SCOPED_TRACE(table);
    // All three passes share one fixture, so the files of the previous variant have to go before
    // the tables are created again. On the first pass there is nothing to remove, which
    // std::filesystem::remove does not treat as an error.
    std::filesystem::remove(src);
    std::filesystem::remove(dst);
    // Session b is on both sides with different times (20 and 21) and titles, so the result tells
    // which copy won.
    ASSERT_TRUE(MakeDb(src, table, {Session("a", 10, "source a"), Session("b", 20, "source b")}));
    ASSERT_TRUE(MakeDb(dst, table, {Session("c", 30, "dest c"), Session("b", 21, "dest b")}));
    const std::string sourceBefore = DumpDatabase(src);

    EXPECT_EQ(Merge(), MERGE_OK);
    // a arrives; b keeps the destination's values; c is untouched.
    EXPECT_EQ(Sessions(dst),
              "UsrName='a'|CreateTime=10|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
              "ConStrRes1='source a'|ConStrRes2=NULL\n"
              "UsrName='b'|CreateTime=21|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
              "ConStrRes1='dest b'|ConStrRes2=NULL\n"
              "UsrName='c'|CreateTime=30|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
              "ConStrRes1='dest c'|ConStrRes2=NULL\n");
    EXPECT_EQ(DumpDatabase(src), sourceBefore);
    // The source was only read: no journal or other file appeared beside it.
    EXPECT_EQ(FilesIn(dir.file("src")), std::set<std::string>{"session.db"});

    // Merging the same source again changes nothing.
    const std::string merged = DumpDatabase(dst);
    // Both source names are in the destination by now. Two of the three tables have no UNIQUE
    // constraint, so there only the merge's own comparison by name keeps a and b from being added
    // twice.
    EXPECT_EQ(Merge(), MERGE_OK);
    EXPECT_EQ(DumpDatabase(dst), merged);
    // Comparing addresses is enough, since table holds one of the very pointers listed in the
    // loop.
    if (table == kExtraColumnsTable) {
      // The extra columns of a new row get their defaults.
      EXPECT_EQ(DumpQuery(dst, "select ConIntRes3, ConStrRes3, ConStrRes4 from SessionAbstract"
                               " where UsrName = 'a'"),
                "ConIntRes3=7|ConStrRes3=NULL|ConStrRes4='x'\n");
    }
  }
}

TEST_F(SessionMergeTest, EveryValueArrivesWhole) {
  ASSERT_TRUE(CreateDb(src, kPlainTable));
  ASSERT_TRUE(CreateDb(dst, kPlainTable));
  Blob big;
  // The cast keeps the low byte, so the values run 0, 7, 14 up to 252 and then 3 (37 * 7 = 259,
  // less 256). As 7 is odd, all 256 byte values occur, and a cut or shifted copy would not match.
  for (int i = 0; i < 70000; ++i) big.bytes.push_back(static_cast<unsigned char>(i * 7));
  const Blob small{{0x00}};
  ASSERT_TRUE(InsertRows(
      src, "SessionAbstract", Columns(),
      {
          // 64-bit integers, a blob longer than the short length form, a
          // text that holds a zero byte.
          {std::string("big"), int64_t{1} << 40, int64_t{-5}, INT64_MAX, INT64_MIN,
           std::string("a\0b", 3), big},
          // NULL texts and blob stay NULL; NULL integers arrive as 0.
          {std::string("nulls"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
          // An empty text and a one-byte blob of 00 are values, not NULL.
          {std::string("empty"), int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, std::string(),
           small},
      }));
  // x'' is a blob of length 0, which SQLite keeps apart from NULL: typeof gives 'blob' and length
  // gives 0. The statement names no columns, so it relies on the column order of kPlainTable.
  ASSERT_TRUE(ExecSql(src, "insert into SessionAbstract values ('x0', 5, 6, 7, 8, null, x'');"));

  EXPECT_EQ(Merge(), MERGE_OK);
  // hex() shows the bytes after the embedded zero too: "a\0b" reads 610062. The 'nulls' row is
  // left out because its NULL integers become 0 on the way, so source and destination differ there
  // by design; it is checked separately below.
  const char* const query =
      "select UsrName, CreateTime, unreadcount, ConIntRes1, ConIntRes2, hex(ConStrRes1) as h1,"
      " typeof(ConStrRes1) as t1, length(ConStrRes2) as n, typeof(ConStrRes2) as t2"
      " from SessionAbstract where UsrName <> 'nulls' order by UsrName";
  EXPECT_EQ(DumpQuery(dst, query), DumpQuery(src, query));
  // Every byte of the blobs (compared quietly: the long one prints 140 kB).
  const char* const blobs = "select UsrName, hex(ConStrRes2) from SessionAbstract order by 1";
  // hex() gives an empty text for both NULL and an empty blob, so this check alone could not tell
  // them apart. The typeof column of the query above does that.
  EXPECT_TRUE(DumpQuery(dst, blobs) == DumpQuery(src, blobs));
  EXPECT_EQ(DumpQuery(dst, "select CreateTime, unreadcount, ConIntRes1, ConIntRes2,"
                           " typeof(ConStrRes1) as t1, typeof(ConStrRes2) as t2"
                           " from SessionAbstract where UsrName = 'nulls'"),
            "CreateTime=0|unreadcount=0|ConIntRes1=0|ConIntRes2=0|t1='null'|t2='null'\n");
}

// Every column the destination's session list has arrives with the source's
// stored value and storage class: a real stays a real, a text in an integer
// column stays that text, and columns beyond the seven the merge names (a
// later app version's) are copied too, wherever they stand. NULL integers of
// the seven are written as 0, as the session list has always had them.
TEST_F(SessionMergeTest, EveryColumnArrivesWithItsStoredValueAndType) {
  // Shared columns stand at different positions in the two tables: ConIntRes3 is first here and
  // eighth in the destination. A copy by position would therefore put values in the wrong columns.
  const char* const sourceTable =
      "create table SessionAbstract(ConIntRes3 integer default 7, ConStrRes2 blob,"
      " UsrName text, ConStrRes3 text, ConStrRes1 text, ConIntRes2 integer, ConIntRes1 integer,"
      " unreadcount integer, CreateTime integer, ConStrRes4 text default 'x', OnlyInSource text);";
  const char* const destTable =
      "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
      " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob,"
      " ConIntRes3 integer default 7, ConStrRes3 text, ConStrRes4 text default 'x',"
      " OnlyInDest real default 2.5);";
  ASSERT_TRUE(CreateDb(src, sourceTable));
  ASSERT_TRUE(CreateDb(dst, destTable));
  // SQLite column types only suggest a conversion. In the integer columns 1.5 stays a real,
  // '12abc' a text and x'0102' a blob, while 42 and 2.25 become the texts '42' and '2.25' in text
  // columns. 9007199254740993 is 2^53 + 1, which a double cannot hold, so passing it through one
  // would change it. Row 'n' gives its NULLs explicitly, so the source default of 7 does not
  // apply.
  ASSERT_TRUE(ExecSql(src,
                      "insert into SessionAbstract(UsrName, CreateTime, unreadcount, ConIntRes1,"
                      " ConIntRes2, ConStrRes1, ConStrRes2, ConIntRes3, ConStrRes3, ConStrRes4,"
                      " OnlyInSource) values"
                      " ('a', 1.5, '12abc', x'0102', 9007199254740993, 42, 'text in a blob', -3,"
                      "  x'ff00', 2.25, 'source only'),"
                      " ('n', null, null, null, null, null, null, null, null, null, null);"));
  EXPECT_EQ(Merge(), MERGE_OK);
  // The doubled quotes expected below come from two layers: quote() writes '42' and the dump puts
  // its own quotes around that. For row 'n', ConIntRes3 must stay NULL and not turn into 0 or the
  // default 7, since only the integers among the seven columns are changed to 0. OnlyInDest has no
  // source column and so gets its default, 2.5.
  const char* const query =
      "select UsrName, CreateTime, typeof(CreateTime) as t1, unreadcount, typeof(unreadcount) as t2,"
      " quote(ConIntRes1) as i1, ConIntRes2, quote(ConStrRes1) as s1, quote(ConStrRes2) as s2,"
      " ConIntRes3, quote(ConStrRes3) as s3, quote(ConStrRes4) as s4, OnlyInDest"
      " from SessionAbstract order by UsrName";
  // quote() shows each value as SQL writes it: X'..' a blob, '..' a text.
  EXPECT_EQ(DumpQuery(dst, query),
            "UsrName='a'|CreateTime=1.5r|t1='real'|unreadcount='12abc'|t2='text'|i1='X'0102''|"
            "ConIntRes2=9007199254740993|s1=''42''|s2=''text in a blob''|ConIntRes3=-3|"
            "s3='X'FF00''|s4=''2.25''|OnlyInDest=2.5r\n"
            "UsrName='n'|CreateTime=0|t1='integer'|unreadcount=0|t2='integer'|i1='0'|"
            "ConIntRes2=0|s1='NULL'|s2='NULL'|ConIntRes3=NULL|s3='NULL'|s4='NULL'|OnlyInDest=2.5r\n");
}

TEST_F(SessionMergeTest, PassesOverNamelessAndRepeatedSourceRows) {
  // The source table has no UNIQUE constraint, so it can hold d twice. Both a NULL name and an
  // empty one count as nameless, and of the two d rows the first one stored is the one that
  // arrives.
  ASSERT_TRUE(MakeDb(src, kPlainTable,
                     {{nullptr, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0}, std::string("no name"),
                       nullptr},
                      Session("", 2, "empty name"), Session("d", 3, "first d"),
                      Session("d", 4, "second d")}));
  // The destination starts empty, so no source row can be left out for already being there.
  ASSERT_TRUE(MakeDb(dst, kUniqueNameTable, {}));
  EXPECT_EQ(Merge(), MERGE_OK);
  EXPECT_EQ(Sessions(dst),
            "UsrName='d'|CreateTime=3|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
            "ConStrRes1='first d'|ConStrRes2=NULL\n");
}

// A UsrName column without a declared type keeps a number as a number,
// where a text column turns it into its text: on either side, 123 and '123'
// are one user name, so nothing arrives twice, and a second merge adds
// nothing.
TEST_F(SessionMergeTest, AUserNameStoredAsANumberIsItsText) {
  const char* const kUntypedName =
      "create table SessionAbstract(UsrName, CreateTime integer, unreadcount integer,"
      " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";
  for (bool untypedSource : {true, false}) {
    SCOPED_TRACE(untypedSource ? "the source's column has no type" : "the destination's has none");
    std::filesystem::remove(src);
    std::filesystem::remove(dst);
    ASSERT_TRUE(MakeDb(src, untypedSource ? kUntypedName : kPlainTable,
                       {Session("123", 1, "source"), Session("x", 3, "x")}));
    ASSERT_TRUE(MakeDb(dst, untypedSource ? kPlainTable : kUntypedName,
                       {Session("45.5", 5, "dest"), Session("123", 6, "dest")}));
    ASSERT_TRUE(ExecSql(src, "update SessionAbstract set UsrName = 123 where UsrName = '123';"
                             "insert into SessionAbstract (UsrName, CreateTime) values (45.5, 2)"));
    ASSERT_TRUE(ExecSql(dst, "update SessionAbstract set UsrName = 123 where UsrName = '123';"
                             "update SessionAbstract set UsrName = 45.5 where UsrName = '45.5'"));
    ASSERT_EQ(Merge(), MERGE_OK);
    EXPECT_EQ(DumpQuery(dst, "select UsrName, CreateTime from SessionAbstract order by rowid"),
              untypedSource ? "UsrName='45.5'|CreateTime=5\nUsrName='123'|CreateTime=6\nUsrName='x'|CreateTime=3\n"
                            : "UsrName=45.5r|CreateTime=5\nUsrName=123|CreateTime=6\nUsrName='x'|CreateTime=3\n");
    const std::string merged = DumpDatabase(dst);
    ASSERT_EQ(Merge(), MERGE_OK);
    EXPECT_EQ(DumpDatabase(dst), merged);
  }
}

TEST_F(SessionMergeTest, SkipsRowsThatAConstraintRefuses) {
  ASSERT_TRUE(MakeDb(src, kPlainTable,
                     {Session("a", 1, "ok a"),
                      {std::string("b"), int64_t{2}, int64_t{0}, int64_t{0}, int64_t{0}, nullptr,
                       nullptr},
                      Session("c", 3, "refused"), Session("d", 4, "ok d")}));
  ASSERT_TRUE(MakeDb(dst,
                     "create table SessionAbstract(UsrName text UNIQUE, CreateTime integer,"
                     " unreadcount integer, ConIntRes1 integer, ConIntRes2 integer,"
                     " ConStrRes1 text NOT NULL CHECK(ConStrRes1 <> 'refused'), ConStrRes2 blob);",
                     {}));
  EXPECT_EQ(Merge(), MERGE_OK);
  EXPECT_EQ(DumpQuery(dst, "select UsrName, ConStrRes1 from SessionAbstract order by rowid"),
            "UsrName='a'|ConStrRes1='ok a'\nUsrName='d'|ConStrRes1='ok d'\n");
  EXPECT_EQ(merger.LastRefusedRows(), (std::map<std::string, long long>{{"SessionAbstract", 2}}));
  EXPECT_EQ(merger.LastMergeError(), "");
}

TEST(SessionMergeFailures, LeaveTheDestinationAsItWas) {
  struct Case {
    const char* name;
    // Turns the valid pair into the failing one; may redirect either path.
    std::function<void(std::string& dst, std::string& src)> arrange;
    int expected;
  };
  const Case cases[] = {
      {"empty destination path", [](std::string& dst, std::string&) { dst.clear(); },
       MERGE_ERR_PARAM},
      {"empty source path", [](std::string&, std::string& src) { src.clear(); }, MERGE_ERR_PARAM},
      {"missing source", [](std::string&, std::string& src) { src += ".missing"; },
       MERGE_ERR_PARAM},
      {"missing destination", [](std::string& dst, std::string&) { dst += ".missing"; },
       MERGE_ERR_PARAM},
      {"source is a folder",
       [](std::string&, std::string& src) { src = std::filesystem::path(src).parent_path(); },
       SQLITE_CANTOPEN},
      {"source without SessionAbstract",
       [](std::string&, std::string& src) { ExecSql(src, "drop table SessionAbstract;"); },
       SQLITE_NOTADB},
      {"source without one of the columns",
       [](std::string&, std::string& src) {
         ExecSql(src, "alter table SessionAbstract drop column ConStrRes2;");
       },
       SQLITE_ERROR},
      {"source is not a database",
       [](std::string&, std::string& src) {
         std::filesystem::remove(src);
         FILE* f = std::fopen(src.c_str(), "w");
         std::fputs("these are not the sessions you are looking for, not at all.\n", f);
         std::fclose(f);
       },
       SQLITE_NOTADB},
      {"destination without SessionAbstract",
       [](std::string& dst, std::string&) {
         ExecSql(dst, "alter table SessionAbstract rename to Other;");
       },
       SQLITE_NOTADB},
      {"an insert fails after others went in",
       [](std::string& dst, std::string&) {
         ExecSql(dst,
                 "create trigger fail_c before insert on SessionAbstract"
                 " when new.UsrName = 'c' begin select json('{'); end;");
       },
       SQLITE_ERROR},
      {"a conflict clause rolls the whole transaction back",
       [](std::string& dst, std::string& src) {
         ExecSql(dst,
                 "drop table SessionAbstract;"
                 "create table SessionAbstract(UsrName text, CreateTime integer,"
                 " unreadcount integer, ConIntRes1 integer, ConIntRes2 integer,"
                 " ConStrRes1 text NOT NULL ON CONFLICT ROLLBACK, ConStrRes2 blob);"
                 "insert into SessionAbstract values('z', 9, 0, 0, 0, 'z', NULL);");
         ExecSql(src, "update SessionAbstract set ConStrRes1 = NULL where UsrName = 'b';");
       },
       SQLITE_CONSTRAINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir.file("source.db"), dst = dir.file("dest.db");
    ASSERT_TRUE(CreateDb(src, kPlainTable));
    ASSERT_TRUE(InsertRows(src, "SessionAbstract", Columns(),
                           {Session("a", 1, "a"), Session("b", 2, "b"), Session("c", 3, "c")}));
    ASSERT_TRUE(CreateDb(dst, kPlainTable));
    ASSERT_TRUE(InsertRows(dst, "SessionAbstract", Columns(), {Session("z", 9, "z")}));
    c.arrange(dst, src);
    const std::string destinationBefore = DumpDatabase(dir.file("dest.db"));
    const std::set<std::string> filesBefore = FilesIn(dir.path());

    CMergeWeChatSession merger;
    EXPECT_EQ(merger.MergeAllData(dst, src), c.expected);
    EXPECT_NE(merger.LastMergeError(), "");
    if (dst.empty()) {
      EXPECT_EQ(merger.LastMergeError(), "no destination path");
    }
    if (src.empty()) {
      EXPECT_EQ(merger.LastMergeError(), "no source path");
    }
    EXPECT_TRUE(merger.LastRefusedRows().empty());
    EXPECT_EQ(DumpDatabase(dir.file("dest.db")), destinationBefore);
    // Nothing was created: no missing file, no journal left behind.
    EXPECT_EQ(FilesIn(dir.path()), filesBefore);
  }
}

// A session list's path is one file's, whatever it holds: "^#^#" (which
// joins the two files of a WeChat side for the other merger) is no
// separator here, even where the text before it names a folder.
TEST_F(SessionMergeTest, APathHoldingThePairSeparatorNamesOneFile) {
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_directory(dir.file("a^#^#b"));
  const std::string source = dir.file("a^#^#b/source.db"), destination = dir.file("a^#^#b/session.db");
  ASSERT_TRUE(MakeDb(source, kPlainTable, {Session("a", 1, "a")}));
  ASSERT_TRUE(MakeDb(destination, kPlainTable, {Session("z", 9, "z")}));
  EXPECT_EQ(merger.MergeAllData(destination, source), 0) << merger.LastMergeError();
  EXPECT_EQ(Sessions(destination), Sessions(source) + "UsrName='z'|CreateTime=9|unreadcount=0|ConIntRes1=0|"
                                                      "ConIntRes2=0|ConStrRes1='z'|ConStrRes2=NULL\n");
}

// The destination's own ON CONFLICT REPLACE clause never deletes a session
// it has to make room for one the merge finds new (here: another case of the
// name, which the destination's collation takes for the same): refused.
TEST_F(SessionMergeTest, AConflictClauseThatWouldReplaceASessionRefusesTheNewOne) {
  const char* table =
      "create table SessionAbstract(UsrName text collate nocase unique on conflict replace,"
      " CreateTime integer, unreadcount integer, ConIntRes1 integer, ConIntRes2 integer,"
      " ConStrRes1 text, ConStrRes2 blob);";
  ASSERT_TRUE(MakeDb(src, table, {Session("alice", 1, "source's"), Session("bob", 2, "b")}));
  ASSERT_TRUE(MakeDb(dst, table, {Session("Alice", 9, "destination's")}));
  EXPECT_EQ(Merge(), 0) << merger.LastMergeError();
  EXPECT_EQ(Sessions(dst), "UsrName='Alice'|CreateTime=9|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
                           "ConStrRes1='destination's'|ConStrRes2=NULL\n"
                           "UsrName='bob'|CreateTime=2|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
                           "ConStrRes1='b'|ConStrRes2=NULL\n");
  EXPECT_EQ(merger.LastRefusedRows(), (std::map<std::string, long long>{{"SessionAbstract", 1}}));
}

TEST_F(SessionMergeTest, ALockedDestinationIsReportedAndLeftAlone) {
  ASSERT_TRUE(MakeDb(src, kPlainTable, {Session("a", 1, "a")}));
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {Session("z", 9, "z")}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dst.c_str(), &other), SQLITE_OK);
  // An exclusive transaction takes its lock at once, so the merger's connection can neither read
  // nor write the destination until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Merge(), SQLITE_BUSY);
  // The lock has to go before the count below, which opens the same file.
  sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(QueryInt(dst, "select count(*) from SessionAbstract"), 1);
}

TEST_F(SessionMergeTest, ReadsSourceRowsStillOnlyInTheWriteAheadLog) {
  ASSERT_TRUE(MakeDb(src, kPlainTable, {}));
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {}));
  // The app still has the source open: its last rows sit in -wal only.
  sqlite3* app = nullptr;
  ASSERT_EQ(sqlite3_open(src.c_str(), &app), SQLITE_OK);
  // With automatic checkpoints off, the new row stays in the -wal file and is not moved into
  // session.db.
  ASSERT_EQ(sqlite3_exec(app,
                         "pragma journal_mode=wal; pragma wal_autocheckpoint=0;"
                         " insert into SessionAbstract(UsrName, CreateTime) values ('w', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(FileExists(src + "-wal"));
  EXPECT_EQ(Merge(), MERGE_OK);
  // Closed only after the merge: when the last connection closes, SQLite moves the -wal content
  // into the database and deletes the file, and the test would no longer cover the case.
  sqlite3_close(app);
  EXPECT_EQ(DumpQuery(dst, "select UsrName, CreateTime from SessionAbstract"),
            "UsrName='w'|CreateTime=1\n");
}

TEST_F(SessionMergeTest, LeavesNoSideFilesBesideAWriteAheadLogSource) {
  ASSERT_TRUE(MakeDb(src, kPlainTable, {Session("a", 1, "a")}));
  // The journal mode is stored in the database file, so it outlasts this connection, while closing
  // it removes the -wal and -shm files. Reading such a database normally creates them again, and
  // the merge must not leave them behind.
  ASSERT_TRUE(ExecSql(src, "pragma journal_mode=wal;"));
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {}));
  ASSERT_EQ(FilesIn(dir.file("src")), std::set<std::string>{"session.db"});
  EXPECT_EQ(Merge(), MERGE_OK);
  EXPECT_EQ(QueryInt(dst, "select count(*) from SessionAbstract"), 1);
  EXPECT_EQ(FilesIn(dir.file("src")), std::set<std::string>{"session.db"});
}

TEST_F(SessionMergeTest, MergingADatabaseIntoItselfChangesNothing) {
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {Session("a", 1, "a"), Session("b", 2, "b")}));
  const std::string before = DumpDatabase(dst);
  // Every source name is found in the destination, so there is nothing to insert. Reading and
  // writing the same file must not end in SQLITE_BUSY either.
  EXPECT_EQ(merger.MergeAllData(dst, dst), MERGE_OK);
  EXPECT_EQ(DumpDatabase(dst), before);
}

TEST_F(SessionMergeTest, HasNoFinerMergesNoProgressAndNoStop) {
  ASSERT_TRUE(MakeDb(src, kPlainTable, {Session("a", 1, "a")}));
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {}));
  ProgressRecorder progress;
  progress.Attach(&merger, 0);
  int64_t value = 1;
  const std::string notes = dir.file("notes.txt");
  std::ofstream(notes) << "not a database\n";
  // Each answers 0 as an operation of its own: no reason of the failed merge before it stays.
  const std::function<int()> finer[] = {
      [&] { return merger.MergeMessage(dst, src, "UsrName", "a"); },
      [&] { return merger.MergeChatSession(dst, src, "a", "hello"); },
      [&] { return merger.MergeMessageData(dst, src, {{"CreateTime", &value}}); },
  };
  for (const auto& op : finer) {
    ASSERT_NE(merger.MergeAllData(dst, notes), MERGE_OK);
    ASSERT_NE(merger.LastMergeError(), "");
    EXPECT_EQ(op(), MERGE_OK);
    EXPECT_EQ(merger.LastMergeError(), "");
  }
  EXPECT_EQ(QueryInt(dst, "select count(*) from SessionAbstract"), 0);

  merger.stopMerge();  // no effect: the merge runs to its end
  EXPECT_EQ(Merge(), MERGE_OK);
  EXPECT_EQ(QueryInt(dst, "select count(*) from SessionAbstract"), 1);
  EXPECT_TRUE(progress.values.empty());
}

TEST_F(SessionMergeTest, ReaderAndInserterOnTheirOwn) {
  ASSERT_TRUE(MakeDb(src, kPlainTable, {Session("a", 1, "a"), Session("b", 2, "b")}));
  ASSERT_TRUE(MakeDb(dst, kPlainTable, {Session("b", 5, "dest b")}));
  WeChatSessionMap source, destination;
  EXPECT_EQ(merger.GetSessionAbstract(src, nullptr, source), MERGE_OK);
  EXPECT_EQ(merger.GetSessionAbstract(dst, nullptr, destination), MERGE_OK);
  WeChatSessionMap missing = merger.MergeDBMap(source, destination);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing.begin()->second, source.at("a"));  // borrowed, not copied

  EXPECT_EQ(merger.InsertSessionAbstract(dst + ".missing", missing), MERGE_ERR_PARAM);
  EXPECT_FALSE(FileExists(dst + ".missing"));
  EXPECT_EQ(merger.InsertSessionAbstract(dst, missing), MERGE_OK);
  EXPECT_EQ(QueryInt(dst, "select count(*) from SessionAbstract"), 2);

  // A row the database refuses is passed over; a failure of another kind
  // leaves the database as it was.
  ASSERT_TRUE(ExecSql(dst, "create trigger no_a before insert on SessionAbstract when new.UsrName = 'a'"
                           " begin select raise(abort, 'refused'); end;"));
  EXPECT_EQ(merger.InsertSessionAbstract(dst, source), MERGE_OK);
  EXPECT_EQ(DumpQuery(dst, "select UsrName, CreateTime from SessionAbstract order by rowid"),
            "UsrName='b'|CreateTime=5\nUsrName='a'|CreateTime=1\nUsrName='b'|CreateTime=2\n");
  ASSERT_TRUE(ExecSql(dst, "create trigger fail_b before insert on SessionAbstract when new.UsrName = 'b'"
                           " begin select json('{'); end;"));
  const std::string before = DumpDatabase(dst);
  EXPECT_EQ(merger.InsertSessionAbstract(dst, source), SQLITE_ERROR);
  EXPECT_NE(merger.LastMergeError(), "");
  EXPECT_EQ(DumpDatabase(dst), before);

  // A query that does not give the seven columns is refused, not misread.
  WeChatSessionMap partial;
  EXPECT_EQ(merger.GetSessionAbstract(src, "select UsrName from SessionAbstract", partial),
            MERGE_ERR_FAILED);
  EXPECT_TRUE(partial.empty());
  merger.mapClean(source);
  merger.mapClean(destination);
  EXPECT_TRUE(source.empty());
}

TEST(SessionMergeFactory, TypeFiveMakesTheSessionListMerger) {
  // The caller owns the merger the factory returns, hence the unique_ptr. The cast below gives
  // null for a merger of another class as well as for no merger at all, so one check covers both.
  std::unique_ptr<CIMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  EXPECT_NE(dynamic_cast<CMergeWeChatSession*>(merger.get()), nullptr);
}

}  // namespace
