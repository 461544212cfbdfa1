/*
 * Tests the database helpers themselves by building a small database, filling it and comparing its
 * dump, with each kind of value present.
 */
#include "support/test_support.h"

namespace corvane_test {
namespace {

TEST(TestSupport, BuildsAndDumpsARealDatabase) {
  TempDir dir;
  std::string db = dir.file("t.db");
  // SQLite reserves the name sqlite_sequence, so this succeeds only because CreateDb drops the
  // second statement.
  ASSERT_TRUE(CreateDb(db, "-- comment\nCREATE TABLE t (a INTEGER, b TEXT, c BLOB, d REAL);\n"
                           "CREATE TABLE sqlite_sequence(name, seq);\n"));
  ASSERT_TRUE(InsertRows(db, "t", {"a", "b", "c", "d"},
                         {{int64_t{1}, std::string("x"), Blob{{0xab, 0x00}}, 0.5},
                          {nullptr, std::string(""), nullptr, nullptr}}));
  // The empty string and NULL must print differently.
  EXPECT_EQ(DumpDatabase(db),
            "== t\n"
            "a=1|b='x'|c=x'ab00'|d=0.5r\n"
            "a=NULL|b=''|c=NULL|d=NULL\n");
  EXPECT_EQ(QueryInt(db, "select count(*) from t"), 2);
}

}  // namespace
}  // namespace corvane_test
