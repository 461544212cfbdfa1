// Small SQL chores of the ThreadSanitizer programs, which link neither the
// test support library nor GoogleTest (both are built with other sanitizers).
#pragma once

#include <sqlite3.h>

#include <string>

namespace tsan_sql {

inline bool Exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The first column of the first row of sql, read-only; -1 when there is none.
inline long long Count(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    n = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

}  // namespace tsan_sql
