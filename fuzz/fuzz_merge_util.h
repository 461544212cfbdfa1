// What the whole-merge targets share beside the edit driver: a folder of
// their own under /tmp, a merger kept for the process, and queries of the
// destination with the source attached.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "fuzz_edits.h"

namespace fuzz {

inline std::string MakeFolder(const char* name) {
  std::string tmpl = std::string("/tmp/corvane-fuzz-") + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The first column of each row sql gives on the store at path.
inline std::vector<std::string> Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  std::vector<std::string> out = Strings(db, sql);
  sqlite3_close(db);
  return out;
}

// The first column of each row sql gives on dest with source attached as "s".
inline std::vector<std::string> Attached(const std::string& dest, const std::string& source, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dest.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, "attach ? as s", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, ("file:" + source + "?mode=ro").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  out = Strings(db, sql);
  sqlite3_close(db);
  return out;
}

// Odd texts and integers a finer merge is handed as host-built arguments.
inline const std::vector<std::string>& OddTexts() {
  static const std::vector<std::string> v = {"", "text", "12", " 7", "NULL", "a'b", "\xc3\xa9\xe6\xbc\xa2",
                                             std::string(300, 'w'), "\xff\xfe", "-1", "x'00'", "%", "_"};
  return v;
}
inline const std::vector<int64_t>& OddInts() {
  static const std::vector<int64_t> v = {0, 1, -1, 2, 3, 7, 2147483647, -2147483647 - 1, 9223372036854775807,
                                         -9223372036854775807 - 1, 10000000000, 600000000000000000};
  return v;
}

// The nth (modulo their count) first-column cell of sql's rows, as text; "" when none.
inline std::string Nth(const std::vector<std::string>& cells, size_t n) {
  return cells.empty() ? std::string() : cells[n % cells.size()];
}

}  // namespace fuzz
