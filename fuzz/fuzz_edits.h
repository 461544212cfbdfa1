// A structured driver for whole-merge fuzz targets: the input is a list of
// edits, each picked from a fixed table of operations and applied to one
// file of either side (a real-schema store made by the generators), so
// nearly every input makes a valid store with odd content rather than SQL
// that does not parse. Each edit's SQL is built here from names read from the
// store's own schema and values from a fixed list.
//
// Edit (4 bytes): side and file, operation, table, then two choosers (row,
// column, value, mode). What the targets check is in Check().
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace fuzz {

inline std::string Quote(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The odd values an edit writes.
inline const std::vector<std::string>& OddValues() {
  static const std::vector<std::string> v = {
      "NULL", "''", "'text'", "'12'", "' 7'", "9223372036854775807", "-9223372036854775808", "0", "-1", "1",
      "1.5", "1e300", "-0.0", "x''", "x'00ff00'", "'" + std::string(300, 'w') + "'", "zeroblob(70000)",
      "'\xc3\xa9\xe6\xbc\xa2'", "'a''b'", "'NULL'", "10000000000", "'0x10'"};
  return v;
}

struct Column {
  std::string name;
  bool rowidAlias = false;
};

inline std::vector<std::string> Strings(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out.push_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  return out;
}

inline std::vector<Column> Columns(sqlite3* db, const std::string& table) {
  std::vector<Column> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("pragma table_info(" + Quote(table) + ")").c_str(), -1, &st, nullptr) != SQLITE_OK)
    return out;
  int pks = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Column c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const unsigned char* type = sqlite3_column_text(st, 2);
    std::string t = type ? reinterpret_cast<const char*>(type) : "";
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (sqlite3_column_int(st, 5) > 0) {
      ++pks;
      c.rowidAlias = t == "INTEGER";
    }
    out.push_back(c);
  }
  sqlite3_finalize(st);
  if (pks != 1)
    for (Column& c : out) c.rowidAlias = false;
  return out;
}

inline void NoOp(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// The tables an edit picks from: those the merge reads, unless tableByte's
// high bit asks for any.
using Focus = std::function<bool(const std::string& table)>;

// Applies one edit to the store at path. An edit that fails (a constraint,
// a column the table lacks) leaves the store as it was.
inline void ApplyEdit(const std::string& path, uint8_t op, uint8_t tableByte, uint8_t a, uint8_t b,
                      const Focus& focus) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  // The phone's functions that real stores' triggers call.
  for (const char* f : {"verify_chat", "delete_attachment_path", "before_delete_attachment_path"})
    sqlite3_create_function(db, f, -1, SQLITE_UTF8, nullptr, NoOp, nullptr, nullptr);
  std::vector<std::string> tables =
      Strings(db, "select name from sqlite_master where type = 'table' and name not like 'sqlite_%' order by name");
  if (focus && !(tableByte & 0x80)) {
    std::vector<std::string> mine;
    for (const std::string& t : tables)
      if (focus(t)) mine.push_back(t);
    if (!mine.empty()) tables = mine;
  }
  std::string sql;
  if (!tables.empty()) {
    const std::string table = tables[tableByte % tables.size()];
    const std::string t = Quote(table);
    const std::vector<Column> cols = Columns(db, table);
    const std::vector<std::string> rowids = Strings(db, "select rowid from " + t + " order by rowid");
    const std::string row = rowids.empty() ? "0" : rowids[a % rowids.size()];
    const std::string other = rowids.empty() ? "0" : rowids[(a / 2 + b) % rowids.size()];
    const Column col = cols.empty() ? Column{} : cols[b % cols.size()];
    const std::string value = OddValues()[(a ^ b) % OddValues().size()];
    switch (op % 10) {
      case 0: case 1:  // an odd value in one cell
        if (!col.name.empty()) sql = "update " + t + " set " + Quote(col.name) + " = " + value + " where rowid = " + row;
        break;
      case 2:  // a key repeated from another row
        if (!col.name.empty() && !col.rowidAlias)
          sql = "update " + t + " set " + Quote(col.name) + " = (select " + Quote(col.name) + " from " + t +
                " where rowid = " + other + ") where rowid = " + row;
        break;
      case 3:  // a row gone
        sql = "delete from " + t + " where rowid = " + row;
        break;
      case 4: {  // a row twice (under a new rowid)
        std::string names;
        for (const Column& c : cols)
          if (!c.rowidAlias) names += (names.empty() ? "" : ", ") + Quote(c.name);
        if (!names.empty())
          sql = "insert into " + t + " (" + names + ") select " + names + " from " + t + " where rowid = " + row;
        break;
      }
      case 5: {  // an index gone
        const std::vector<std::string> idx =
            Strings(db, "select name from sqlite_master where type = 'index' and sql is not null order by name");
        if (!idx.empty()) sql = "drop index " + Quote(idx[a % idx.size()]);
        break;
      }
      case 6: {  // a trigger of the user's
        if (col.name.empty()) break;
        const std::string c = Quote(col.name);
        const std::string name = Quote("fz_" + std::to_string(a) + "_" + std::to_string(b));
        switch (a % 4) {
          case 0:
            sql = "create trigger " + name + " before insert on " + t + " when new." + c + " is " + value +
                  " begin select raise(ignore); end";
            break;
          case 1:
            sql = "create trigger " + name + " before insert on " + t + " when new." + c + " is " + value +
                  " begin select raise(abort, 'no'); end";
            break;
          case 2:
            sql = "create table if not exists fz_log(v); create trigger " + name + " after insert on " + t +
                  " begin insert into fz_log values (new." + c + "); end";
            break;
          default: {
            const std::vector<std::string> trg =
                Strings(db, "select name from sqlite_master where type = 'trigger' order by name");
            if (!trg.empty()) sql = "drop trigger " + Quote(trg[b % trg.size()]);
          }
        }
        break;
      }
      case 7: {  // another journal mode
        static const char* modes[] = {"wal", "delete", "truncate", "persist"};
        sql = std::string("pragma journal_mode = ") + modes[b % 4];
        break;
      }
      case 8: {  // bookkeeping of the keys handed out
        const std::vector<std::string> seq = Strings(db, "select name from sqlite_sequence order by name");
        if (!seq.empty())
          sql = "update sqlite_sequence set seq = " + value + " where name = " + "'" + seq[a % seq.size()] + "'";
        break;
      }
      default:  // a new column
        if (!col.name.empty())
          sql = "alter table " + t + " add column " + Quote("fz_" + std::to_string(b)) + " default " +
                (value.rfind("zeroblob", 0) == 0 ? "x'00'" : value);
    }
  }
  if (!sql.empty()) {
    if (std::getenv("FUZZ_EDITS_VERBOSE")) std::fprintf(stderr, "edit %s: %s\n", path.c_str(), sql.substr(0, 300).c_str());
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

// A table's rows, each a list of "type=value" cells in column order.
struct TableRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const TableRows& o) const { return columns == o.columns && rows == o.rows; }
  bool operator!=(const TableRows& o) const { return !(*this == o); }
};
using StoreRows = std::map<std::string, TableRows>;

inline std::string Cell(sqlite3_stmt* st, int i) {
  const int type = sqlite3_column_type(st, i);
  const unsigned char* v = sqlite3_column_text(st, i);
  const int n = sqlite3_column_bytes(st, i);
  if (type == SQLITE_BLOB) {
    const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
    std::string hex;
    static const char* d = "0123456789abcdef";
    for (int k = 0; k < n; ++k) hex += std::string{d[p[k] >> 4], d[p[k] & 15]};
    return "4=" + hex;
  }
  return std::to_string(type) + "=" + (v ? std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(n)) : "");
}

// Every table's rows (the schema as table "sqlite_master").
inline StoreRows Dump(const std::string& path) {
  StoreRows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  std::vector<std::string> tables = Strings(db, "select name from sqlite_master where type = 'table' order by name");
  tables.push_back("sqlite_master");
  for (const std::string& t : tables) {
    sqlite3_stmt* st = nullptr;
    TableRows& tr = out[t];
    if (sqlite3_prepare_v2(db, ("select * from " + Quote(t)).c_str(), -1, &st, nullptr) != SQLITE_OK) {
      tr.columns = {"unreadable"};
      continue;
    }
    for (int i = 0; i < sqlite3_column_count(st); ++i) tr.columns.push_back(sqlite3_column_name(st, i));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(Cell(st, i));
      tr.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

inline std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Columns a merge may change in rows it did not add (by table; "*" any table).
using Changeable = std::multimap<std::string, std::string>;

// Every row of before (less the columns it may change) is still in after:
// none changed or gone. Prints what is missing.
inline bool NothingLost(const StoreRows& before, const StoreRows& after, const Changeable& changeable,
                        const std::string& what) {
  bool ok = true;
  for (const auto& [table, tb] : before) {
    if (table == "sqlite_sequence") continue;  // raised by the merge as it hands out keys
    auto it = after.find(table);
    if (it == after.end()) {
      std::fprintf(stderr, "%s: table %s gone\n", what.c_str(), table.c_str());
      return false;
    }
    const TableRows& ta = it->second;
    std::vector<int> keep;  // column positions compared, by name in before
    std::vector<int> inAfter;
    for (size_t i = 0; i < tb.columns.size(); ++i) {
      bool skip = false;
      for (auto r = changeable.equal_range(table); r.first != r.second; ++r.first)
        skip |= r.first->second == tb.columns[i];
      for (auto r = changeable.equal_range("*"); r.first != r.second; ++r.first)
        skip |= r.first->second == tb.columns[i];
      if (skip) continue;
      auto pos = std::find(ta.columns.begin(), ta.columns.end(), tb.columns[i]);
      if (pos == ta.columns.end()) {
        std::fprintf(stderr, "%s: column %s.%s gone\n", what.c_str(), table.c_str(), tb.columns[i].c_str());
        return false;
      }
      keep.push_back(static_cast<int>(i));
      inAfter.push_back(static_cast<int>(pos - ta.columns.begin()));
    }
    std::multiset<std::vector<std::string>> have;
    for (const auto& row : ta.rows) {
      std::vector<std::string> p;
      for (int i : inAfter) p.push_back(row[i]);
      have.insert(std::move(p));
    }
    for (const auto& row : tb.rows) {
      std::vector<std::string> p;
      for (int i : keep) p.push_back(row[i]);
      auto h = have.find(p);
      if (h != have.end()) {
        have.erase(h);
        continue;
      }
      ok = false;
      std::string s;
      for (const std::string& c : row) s += c.substr(0, 40) + "|";
      std::fprintf(stderr, "%s: row of %s changed or gone: %s\n", what.c_str(), table.c_str(), s.c_str());
    }
  }
  return ok;
}

inline void PrintDifference(const StoreRows& a, const StoreRows& b) {
  for (const auto& [table, ta] : a) {
    auto it = b.find(table);
    if (it == b.end() || it->second.rows != ta.rows || it->second.columns != ta.columns)
      std::fprintf(stderr, "table %s differs (%zu rows, then %zu)\n", table.c_str(), ta.rows.size(),
                   it == b.end() ? size_t{0} : it->second.rows.size());
  }
  for (const auto& [table, tb] : b)
    if (!a.count(table)) std::fprintf(stderr, "table %s new\n", table.c_str());
}

inline void RemoveStore(const std::string& path) {
  for (const char* s : {"", "-journal", "-wal", "-shm"}) unlink((path + s).c_str());
}

// One side of a merge: its files, and the templates they are copied from.
struct Side {
  std::vector<std::string> files, templates;
};

// What a target gives the driver.
struct Target {
  Side dest, source;
  std::vector<std::string> extraSourceFiles;  // read by the merge, never changed (a manifest)
  Focus focus;  // the tables edits go to most
  std::function<int()> merge;
  // A finer merge, picked by the input's last byte (a chat, a message, a
  // host-described message), its arguments chosen once so that it can run
  // again; it clears *repeat when running it again adds on purpose (a host
  // message given a new guid each time).
  std::function<std::function<int()>(uint8_t pick, bool* repeat)> finer;
  std::function<bool()> refused;  // whether the last merge refused rows (LastRefusedRows)
  Changeable changeable;
  // Source rows' natural keys missing in the destination (empty: none).
  std::function<std::vector<std::string>()> missingKeys;
};

// Copies the templates, applies the input's edits, merges twice and checks:
// no crash; a merge that fails leaves every destination and source file byte
// for byte as it was; one that succeeds changes or removes no destination
// row, leaves no source row's natural key out (unless it refused rows), and a
// second merge returns 0 and changes nothing.
inline void Run(const Target& t, const uint8_t* data, size_t size) {
  const bool verbose = std::getenv("FUZZ_EDITS_VERBOSE") != nullptr;
  for (const Side* s : {&t.dest, &t.source})
    for (size_t i = 0; i < s->files.size(); ++i) {
      RemoveStore(s->files[i]);
      std::filesystem::copy_file(s->templates[i], s->files[i]);
    }
  for (size_t i = 0; i + 4 <= size && i < 4 * 24; i += 4) {
    const uint8_t which = data[i];
    const Side& s = which & 1 ? t.source : t.dest;
    ApplyEdit(s.files[(which >> 1) % s.files.size()], data[i + 1], data[i + 2], data[i + 3] >> 4,
              static_cast<uint8_t>(data[i + 3] * 7 + (which >> 3)), t.focus);
  }
  std::vector<std::string> destBytes, sourceBytes;
  std::vector<StoreRows> before;
  for (const std::string& f : t.dest.files) {
    destBytes.push_back(Bytes(f));
    before.push_back(Dump(f));
  }
  for (const std::string& f : t.source.files) sourceBytes.push_back(Bytes(f));
  for (const std::string& f : t.extraSourceFiles) sourceBytes.push_back(Bytes(f));
  auto sourceSame = [&] {
    std::vector<std::string> now;
    for (const std::string& f : t.source.files) now.push_back(Bytes(f));
    for (const std::string& f : t.extraSourceFiles) now.push_back(Bytes(f));
    return now == sourceBytes;
  };

  // An odd-sized input first has a finer merge: it too leaves the
  // destination as it was when it fails and loses no row when it succeeds,
  // and the whole merge then starts from what it left.
  if (t.finer && size % 2) {
    const uint8_t pick = data[size - 1];
    bool repeat = true;
    const std::function<int()> run = t.finer(pick, &repeat);
    const int finer = run();
    if (verbose) std::fprintf(stderr, "finer merge %d: %d\n", int(pick), finer);
    FUZZ_EXPECT(sourceSame());
    for (size_t i = 0; i < t.dest.files.size(); ++i) {
      if (finer != 0) {
        FUZZ_EXPECT(Bytes(t.dest.files[i]) == destBytes[i]);
        continue;
      }
      StoreRows now = Dump(t.dest.files[i]);
      FUZZ_EXPECT(NothingLost(before[i], now, t.changeable, t.dest.files[i] + " (finer merge)"));
      before[i] = std::move(now);
      destBytes[i] = Bytes(t.dest.files[i]);
    }
    if (finer == 0 && repeat) {
      const int again = run();
      if (verbose) std::fprintf(stderr, "finer merge again: %d\n", again);
      FUZZ_EXPECT(sourceSame());
      for (size_t i = 0; i < t.dest.files.size(); ++i) {
        const StoreRows now = Dump(t.dest.files[i]);
        if (now != before[i]) PrintDifference(before[i], now);
        FUZZ_EXPECT(now == before[i]);
        if (again != 0) FUZZ_EXPECT(Bytes(t.dest.files[i]) == destBytes[i]);
        destBytes[i] = Bytes(t.dest.files[i]);
      }
    }
  }
  const int first = t.merge();
  if (verbose) std::fprintf(stderr, "first merge: %d, refused: %d\n", first, int(t.refused()));
  FUZZ_EXPECT(sourceSame());
  if (first != 0) {
    for (size_t i = 0; i < t.dest.files.size(); ++i) {
      if (Bytes(t.dest.files[i]) != destBytes[i]) PrintDifference(before[i], Dump(t.dest.files[i]));
      FUZZ_EXPECT(Bytes(t.dest.files[i]) == destBytes[i]);
    }
    return;
  }
  std::vector<StoreRows> once;
  for (size_t i = 0; i < t.dest.files.size(); ++i) {
    once.push_back(Dump(t.dest.files[i]));
    FUZZ_EXPECT(NothingLost(before[i], once[i], t.changeable, t.dest.files[i]));
  }
  if (!t.refused()) {
    const std::vector<std::string> missing = t.missingKeys();
    for (const std::string& m : missing) std::fprintf(stderr, "source key missing: %s\n", m.c_str());
    FUZZ_EXPECT(missing.empty());
  }
  const int second = t.merge();
  if (verbose) std::fprintf(stderr, "second merge: %d\n", second);
  FUZZ_EXPECT(second == 0);
  FUZZ_EXPECT(sourceSame());
  for (size_t i = 0; i < t.dest.files.size(); ++i) {
    const StoreRows twice = Dump(t.dest.files[i]);
    if (twice != once[i]) PrintDifference(once[i], twice);
    FUZZ_EXPECT(twice == once[i]);
  }
}

}  // namespace fuzz
