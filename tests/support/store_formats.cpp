/*
 * Rebuilds a SQLite database in another file format, and reads a file's format back from its
 * header bytes. The rebuild reads the schema of the source, sets the format on an empty new file,
 * and then replays tables, rows, key counters and the remaining schema in one transaction. The new
 * file takes the place of the old one by a rename only after every step has succeeded. A failed
 * step is reported to the current test and clears a flag that skips the steps after it.
 */
#include "support/store_formats.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvane_test {

namespace {

// A schema object's kind, name and CREATE statement, copied out of sqlite_master so that the
// tables can be replayed before everything else.
struct Entry {
  std::string type, name, sql;
};

bool Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  ADD_FAILURE() << sql.substr(0, 200) << ": " << (err ? err : "?");
  sqlite3_free(err);
  return false;
}

std::string QuoteName(const std::string& name) {
  std::string q = "\"";
  // A quote inside the name is doubled: a"b becomes "a""b".
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Every row of table in from, rowid first where it has one, into the same
// table of to: values pass through sqlite3_value, so texts are converted to
// to's encoding.
bool CopyRows(sqlite3* from, sqlite3* to, const std::string& table) {
  const std::string t = QuoteName(table);
  sqlite3_stmt* read = nullptr;
  // Preparing this fails for a WITHOUT ROWID table, which has no such column; the plain select is
  // then used, and its primary key identifies the rows.
  bool withRowid = sqlite3_prepare_v2(from, ("select _rowid_, * from " + t).c_str(), -1, &read, nullptr) == SQLITE_OK;
  if (!withRowid) {
    sqlite3_finalize(read);
    read = nullptr;
    if (sqlite3_prepare_v2(from, ("select * from " + t).c_str(), -1, &read, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "reading " << table << ": " << sqlite3_errmsg(from);
      return false;
    }
  }
  const int n = sqlite3_column_count(read);
  std::string columns, marks;
  for (int i = 0; i < n; ++i) {
    // The first column is named _rowid_ outright, because SQLite may report it under the name of
    // an integer primary key. A table with columns id and name gives _rowid_, "id", "name" and the
    // marks ?, ?, ?.
    columns += std::string(i ? ", " : "") + (withRowid && i == 0 ? "_rowid_" : QuoteName(sqlite3_column_name(read, i)));
    marks += i ? ", ?" : "?";
  }
  sqlite3_stmt* write = nullptr;
  if (sqlite3_prepare_v2(to, ("insert into " + t + " (" + columns + ") values (" + marks + ")").c_str(), -1, &write,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "writing " << table << ": " << sqlite3_errmsg(to);
    sqlite3_finalize(read);
    return false;
  }
  bool ok = true;
  int rc;
  while (ok && (rc = sqlite3_step(read)) == SQLITE_ROW) {
    // Parameters count from 1 and result columns from 0.
    for (int i = 0; i < n; ++i) sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
    if (sqlite3_step(write) != SQLITE_DONE) {
      ADD_FAILURE() << "copying a row of " << table << ": " << sqlite3_errmsg(to);
      ok = false;
    }
    // The statement must be reset before it can take the next row's values; the old bindings stay
    // until they are overwritten.
    sqlite3_reset(write);
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
  return ok;
}

// Gives the first column of the first row, or -1 when the statement fails or returns no row.
int64_t Int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

std::string Text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string v;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // A NULL value has no text pointer, so it leaves v empty, as a failure or a missing row does.
    if (t) v = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  return v;
}

}  // namespace

bool RebuildInFormat(const std::string& path, const FileFormat& format) {
  sqlite3* from = nullptr;
  if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(from);
    return false;
  }
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> counters;  // sqlite_sequence
  sqlite3_stmt* st = nullptr;
  // Rows without sql are the indexes SQLite makes for UNIQUE and PRIMARY KEY constraints; they
  // come back when their tables are created.
  sqlite3_prepare_v2(from, "select type, name, sql from sqlite_master where sql is not null order by rowid", -1, &st,
                     nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    // The texts are copied at once, since the next step invalidates the pointers.
    entries.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
  }
  sqlite3_finalize(st);
  const int64_t userVersion = Int(from, "pragma user_version");
  const int64_t applicationId = Int(from, "pragma application_id");

  const std::string rebuilt = path + ".rebuilt";
  // A file left by an interrupted run would otherwise be opened and added to.
  std::remove(rebuilt.c_str());
  sqlite3* to = nullptr;
  bool ok = sqlite3_open_v2(rebuilt.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (ok && format.legacySchemaFormat) {
    ok = sqlite3_db_config(to, SQLITE_DBCONFIG_LEGACY_FILE_FORMAT, 1, nullptr) == SQLITE_OK;
  }
  if (ok && format.pageSize) ok = Exec(to, "pragma page_size=" + std::to_string(format.pageSize));
  if (ok && !format.encoding.empty()) ok = Exec(to, "pragma encoding='" + format.encoding + "'");
  if (ok) ok = Exec(to, "pragma auto_vacuum=" + std::to_string(format.autoVacuum));
  if (ok) ok = Exec(to, "begin");
  // The tables, their rows, then what works on rows (indexes, triggers,
  // views), so that no trigger runs on the copy.
  for (const Entry& e : entries) {
    if (!ok) break;
    // Names starting with sqlite_ are reserved and a CREATE TABLE for them is refused;
    // sqlite_sequence appears by itself with the first AUTOINCREMENT table.
    if (e.type != "table" || e.name.rfind("sqlite_", 0) == 0) continue;
    ok = Exec(to, e.sql) && CopyRows(from, to, e.name);
  }
  const bool hasSequence = Int(from, "select count(*) from sqlite_master where name = 'sqlite_sequence'") == 1;
  // Inserting the rows has already put counters into the new sqlite_sequence. They are cleared
  // first, or each table would end up with two entries.
  if (ok && hasSequence) ok = Exec(to, "delete from sqlite_sequence") && CopyRows(from, to, "sqlite_sequence");
  for (const Entry& e : entries) {
    if (!ok) break;
    // Indexes, triggers and views follow in the order of the schema table.
    if (e.type != "table") ok = Exec(to, e.sql);
  }
  if (ok) {
    ok = Exec(to, "pragma user_version=" + std::to_string(userVersion)) &&
         Exec(to, "pragma application_id=" + std::to_string(applicationId)) && Exec(to, "commit");
  }
  if (ok && format.freePages > 0) {
    // Two blobs of half a page, with their row overhead, do not fit on one page, so each row takes
    // a page of its own. With 4096-byte pages and freePages 10, ten rows of 2048 bytes fill about
    // ten pages, which the drop then frees.
    const int pageSize = static_cast<int>(Int(to, "pragma page_size"));
    ok = Exec(to, "create table rebuild_filler(x)") &&
         Exec(to, "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                      std::to_string(format.freePages) + ") insert into rebuild_filler select zeroblob(" +
                      std::to_string(pageSize / 2) + ") from n") &&
         Exec(to, "drop table rebuild_filler");
  }
  if (ok && format.encoding.size() && Text(to, "pragma encoding") != format.encoding) {
    ADD_FAILURE() << "SQLite made " << Text(to, "pragma encoding") << ", not " << format.encoding;
    ok = false;
  }
  sqlite3_close(to);
  sqlite3_close(from);
  if (ok && std::rename(rebuilt.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "cannot replace " << path;
    ok = false;
  }
  // After a successful rename nothing has this name any more; after a failure this removes the
  // partial copy.
  std::remove(rebuilt.c_str());
  return ok;
}

std::string FileHeaderSummary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The zeros matter for a missing or short file: unread fields stay 0, so the summary says
  // page_size=0 and encoding=? instead of showing random bytes.
  unsigned char h[100] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  // Header numbers are big-endian: the bytes 00 00 00 04 give 4 on any machine.
  auto be32 = [&](int at) {
    return (uint32_t{h[at]} << 24) | (uint32_t{h[at + 1]} << 16) | (uint32_t{h[at + 2]} << 8) | h[at + 3];
  };
  // The size has only two bytes, too few for 65536, which is stored as 1. The bytes 10 00 (hex)
  // give 4096, and 00 01 gives 65536.
  const uint32_t pageSize = (uint32_t{h[16]} << 8 | h[17]) == 1 ? 65536 : (uint32_t{h[16]} << 8 | h[17]);
  const uint32_t encoding = be32(56);
  const char* enc = encoding == 1 ? "UTF-8" : encoding == 2 ? "UTF-16le" : encoding == 3 ? "UTF-16be" : "?";
  // Offset 52: the largest root page (non-zero with auto-vacuum); 64: incremental.
  const char* vacuum = be32(52) == 0 ? "none" : be32(64) ? "incremental" : "full";
  std::ostringstream out;
  out << "page_size=" << pageSize << " encoding=" << enc << " auto_vacuum=" << vacuum << " schema_format=" << be32(44)
      << " user_version=" << static_cast<int32_t>(be32(60)) << " application_id=" << static_cast<int32_t>(be32(68));
  return out.str();
}

}  // namespace corvane_test
