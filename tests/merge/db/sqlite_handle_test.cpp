// The owner of a raw SQLite connection: what it holds is closed on every
// path, also a handle a failed open hands out and one whose statements are
// still alive at its close (the sanitizer's leak check sees any it misses).
#include "merge/db/SQLiteHandle.h"

#include <sqlite3.h>

#include <utility>

#include "support/test_support.h"

namespace corvane_test {
namespace {

using corvane::SQLiteHandle;

TEST(SQLiteHandle, ClosesWhatItHoldsOnEveryPath) {
  TempDir dir;
  {
    // SQLite gives a handle even for an open that fails: owned all the same.
    SQLiteHandle failed;
    const std::string missing = dir.file("no-folder/x.db");
    EXPECT_EQ(SQLITE_CANTOPEN,
              sqlite3_open_v2(missing.c_str(), failed.Receive(), SQLITE_OPEN_READONLY, nullptr));
    EXPECT_TRUE(failed);
  }

  SQLiteHandle db;
  const std::string path = dir.file("a.db");
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), db.Receive(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(), "create table t(a)", nullptr, nullptr, nullptr));

  // Ownership moves whole: the moved-from owner holds nothing.
  SQLiteHandle moved = std::move(db);
  EXPECT_FALSE(db);
  EXPECT_EQ(SQLITE_OK, db.Close());
  ASSERT_TRUE(moved);

  // A close refused while a statement lives is reported, and the connection
  // still goes once the statement is finalised.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(moved.get(), "select a from t", -1, &st, nullptr));
  EXPECT_EQ(SQLITE_BUSY, moved.Close());
  EXPECT_FALSE(moved);
  sqlite3_finalize(st);

  // Receiving a new handle closes the one held.
  SQLiteHandle reused;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), reused.Receive(), SQLITE_OPEN_READONLY, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), reused.Receive(), SQLITE_OPEN_READONLY, nullptr));
  EXPECT_EQ(SQLITE_OK, reused.Close());
}

}  // namespace
}  // namespace corvane_test
