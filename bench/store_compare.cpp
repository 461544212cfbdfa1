/*
 * Reduces query results to digests that ignore row order and turns differences into report text.
 * CompareQueries digests both sides in one pass each, hashing value by value and then mixing once
 * per row, and runs the costlier EXCEPT queries only when the digests differ. Open comes first,
 * because every later call uses its connection. Whatever goes wrong, including a query that cannot
 * run, marks the shared result as failed and adds a line to its report.
 */
#include "store_compare.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

// An FNV-1a pass that continues from h, so chained calls make the hash depend on the order of
// values. With n of 0 it returns h unchanged.
uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  return h;
}

// Multiplication carries bits only upward; the shifts bring the high ones back down before rows
// are added together.
uint64_t Finish(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return x;
}

// One value into a row hash. A real that holds a whole number hashes like
// that integer, as SQLite compares them equal (a merge may write 5.0 for 5).
uint64_t HashValue(uint64_t h, sqlite3_stmt* st, int col) {
  const int type = sqlite3_column_type(st, col);
  unsigned char tag = static_cast<unsigned char>(type);
  if (type == SQLITE_FLOAT) {
    double d = sqlite3_column_double(st, col);
    // 5.0 takes this path and hashes as the integer 5, while 5.5 keeps its own tag and bytes. The
    // bound keeps the cast inside the int64_t range and shuts out infinities.
    if (std::floor(d) == d && std::fabs(d) < 9.0e18) {
      tag = SQLITE_INTEGER;
      int64_t v = static_cast<int64_t>(d);
      h = Fnv(h, &tag, 1);
      return Fnv(h, &v, sizeof v);
    }
    h = Fnv(h, &tag, 1);
    return Fnv(h, &d, sizeof d);
  }
  // The type goes in first, so the integer 1 and the text '1' hash differently; a NULL adds
  // nothing but its tag.
  h = Fnv(h, &tag, 1);
  if (type == SQLITE_INTEGER) {
    int64_t v = sqlite3_column_int64(st, col);
    return Fnv(h, &v, sizeof v);
  }
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, col))
                                        : sqlite3_column_blob(st, col);
    int n = sqlite3_column_bytes(st, col);
    // The length marks where a value ends, keeping 'ab', 'c' apart from 'a', 'bc'. For an empty
    // blob, whose pointer is null, it is all that is hashed.
    h = Fnv(h, &n, sizeof n);
    return p ? Fnv(h, p, static_cast<size_t>(n)) : h;
  }
  return h;
}

}  // namespace

bool PrintComparison(const std::string& heading, const CompareResult& cmp) {
  std::printf("%s:\n%s%s\n", heading.c_str(), cmp.report.c_str(), cmp.same ? "same rows" : "RESULTS DIFFER");
  return cmp.same;
}

std::string RenderValue(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT: {
      char buf[32];
      // 17 significant digits tell any two doubles apart, so 0.1 shows as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, col));
      return buf;
    }
    case SQLITE_TEXT: {
      std::string text = Quote(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
      for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
      return text;
    }
    default: {
      const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      int n = sqlite3_column_bytes(st, col);
      std::string out = "x'";
      char buf[3];
      for (int i = 0; i < n && i < 24; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        out += buf;
      }
      return out + (n > 24 ? "...'" : "'");
    }
  }
}

bool StoreComparer::Open(const std::string& main,
                         const std::vector<std::pair<std::string, std::string>>& attached) {
  result_.same = true;
  bool ok = db_.Open(ReadOnlyUri(main), true);
  for (const auto& a : attached) {
    Stmt attach;
    // A path can be bound, but the schema name is spliced into the SQL and must be a valid
    // identifier. After a failure the remaining attaches are skipped, so the error reported is the
    // first one.
    ok = ok && attach.Prepare(db_, "ATTACH DATABASE ? AS " + a.second);
    if (ok) attach.BindText(1, ReadOnlyUri(a.first));
    ok = ok && attach.Run();
  }
  if (!ok) Fail(db_.error());
  return ok;
}

// Adds to *out, so the caller passes a fresh RowDigest.
bool DigestQuery(Db& db, const std::string& sql, RowDigest* out) {
  Stmt st;
  if (!st.Prepare(db, sql)) return false;
  const int n = sqlite3_column_count(st.handle());
  while (st.Step()) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (int i = 0; i < n; ++i) h = HashValue(h, st.handle(), i);
    h = Finish(h);
    ++out->rows;
    out->sum += h;
    // XOR cancels a row that occurs twice, but rows and sum still count both. All three give the
    // same result in any row order.
    out->mixed ^= h * 0x9E3779B97F4A7C15ULL + (h >> 7);
  }
  // Step also ends the loop on an error, and ok() tells that from the end of the rows.
  return st.ok();
}

std::string RowsOnlyInEach(Db& db, const std::string& a, const std::string& b) {
  std::string out;
  for (int side = 0; side < 2; ++side) {
    Stmt st;
    // EXCEPT works on distinct rows: one that occurs twice in a and once in b is listed on neither
    // side, and only the counts show it.
    if (!st.Prepare(db, "SELECT * FROM (" + (side ? b : a) + " EXCEPT " + (side ? a : b) + ") LIMIT 5"))
      return out + "  (cannot list the rows: " + db.error() + ")\n";
    const int n = sqlite3_column_count(st.handle());
    while (st.Step()) {
      std::string line = side ? "  only in (b): " : "  only in (a): ";
      for (int i = 0; i < n; ++i)
        line += std::string(i ? " " : "") + sqlite3_column_name(st.handle(), i) + "=" + RenderValue(st.handle(), i);
      out += line + "\n";
    }
  }
  return out;
}

void StoreComparer::CompareQueries(const std::string& label, const std::string& a, const std::string& b) {
  // Here db is the digest of b; the connection is db_.
  RowDigest da, db;
  if (!DigestQuery(db_, a, &da) || !DigestQuery(db_, b, &db)) {
    Fail("  " + label + ": cannot read: " + db_.error());
    return;
  }
  const bool same = da == db;
  char line[160];
  std::snprintf(line, sizeof line, "  %-24s %12lld %12lld  %s", label.c_str(), static_cast<long long>(da.rows),
                static_cast<long long>(db.rows), same ? "same" : "DIFFERENT");
  Note(line);
  if (!same) {
    result_.same = false;
    result_.report += RowsOnlyInEach(db_, a, b);
  }
}

void StoreComparer::ExpectNone(const std::string& countSql, const std::string& what) {
  // A count is never negative, so -1 marks a query that failed, and that is reported as a failure
  // too.
  int64_t n = db_.QueryInt(countSql, -1);
  if (n == 0) return;
  Fail(n < 0 ? "cannot check " + what + ": " + db_.error() : std::to_string(n) + " " + what);
}

}  // namespace corvane_bench
