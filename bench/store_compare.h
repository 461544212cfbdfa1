// Comparing stores by content, for the benchmarks: the multiset of rows of a
// query (each row hashed whole, so two results of a million rows compare
// without sorting), values rendered for a report, and a small comparer that
// keeps the report of one comparison.
//
//   StoreComparer c;
//   if (c.Open(a, {{b, "b"}})) {
//     c.CompareQueries("message", canonicalOf("main"), canonicalOf("b"));
//     c.ExpectNone("SELECT count(*) FROM ...", "dangling references");
//   }
//   CompareResult r = c.result();
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store_sqlite.h"

struct sqlite3_stmt;

namespace corvane_bench {

struct CompareResult {
  bool same = false;
  std::string report;  // one line per table, then what differs
};

// Prints heading, cmp's report and the verdict; returns cmp.same.
bool PrintComparison(const std::string& heading, const CompareResult& cmp);

// The multiset of a query's rows: equal digests mean equal multisets (but
// for a 64-bit hash collision). A real holding a whole number counts as that
// integer, as SQLite compares them equal.
struct RowDigest {
  int64_t rows = 0;
  uint64_t sum = 0, mixed = 0;
  bool operator==(const RowDigest& o) const { return rows == o.rows && sum == o.sum && mixed == o.mixed; }
};
// False when the query fails (db's error() tells why).
bool DigestQuery(corvane_storegen::Db& db, const std::string& sql, RowDigest* out);

// A result value as a report shows it: NULL, numbers, 'text' (new lines as
// \n), x'hex' (the first 24 bytes).
std::string RenderValue(sqlite3_stmt* st, int col);

// Report lines of up to five rows of each query that the other lacks.
std::string RowsOnlyInEach(corvane_storegen::Db& db, const std::string& a, const std::string& b);

class StoreComparer {
 public:
  // Opens main read-only and attaches each (path, schema name) read-only.
  // False (and the result failed) when one cannot be opened.
  bool Open(const std::string& main, const std::vector<std::pair<std::string, std::string>>& attached);
  corvane_storegen::Db& db() { return db_; }

  // The rows of a and b as multisets: one report line with both counts, and
  // when they differ up to five rows found only in each.
  void CompareQueries(const std::string& label, const std::string& a, const std::string& b);
  // Fails the result with what when countSql counts anything.
  void ExpectNone(const std::string& countSql, const std::string& what);
  void Note(const std::string& line) { result_.report += line + "\n"; }
  void Fail(const std::string& line) {
    result_.same = false;
    Note(line);
  }
  const CompareResult& result() const { return result_; }

 private:
  corvane_storegen::Db db_;
  CompareResult result_{true, ""};
};

}  // namespace corvane_bench
