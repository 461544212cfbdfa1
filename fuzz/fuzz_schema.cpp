// A store's own schema from outside: the input is the SQL that makes the
// schema (CREATE TABLE, INDEX, VIEW, TRIGGER: names quoted every way,
// comments, odd spacing, keywords as names), the destination's and after a
// zero byte the source's, or one for both. Two stores are built from it
// (a destination and a source with a few rows each); the database layer
// then reads their schema, and the copy engine copies every table from
// source to destination, twice.
//
// What must hold: nothing crashes; every column the schema reader names
// can be selected by the quoted name it gives; a copy never removes or
// changes a row the destination had (when no trigger of the store's own
// may do so); a second copy changes nothing.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/engine/CopyEngine.h"

namespace {

// Only what a schema and its rows need: no ATTACH (it would write files
// elsewhere), no pragma, no transaction control.
int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_CREATE_TABLE: case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_VIEW:
    case SQLITE_INSERT: case SQLITE_READ: case SQLITE_SELECT: case SQLITE_FUNCTION: case SQLITE_UPDATE:
    case SQLITE_DELETE: case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

int Interrupt(void* steps) { return ++*static_cast<int*>(steps) > 2000; }

const std::string& Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/corvane-fuzz-schema-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  return dir;
}

void Remove(const std::string& path) {
  for (const char* s : {"", "-journal", "-wal", "-shm"}) unlink((path + s).c_str());
}

struct Raw {
  sqlite3* db = nullptr;
  int steps = 0;
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
  }
  ~Raw() { sqlite3_close(db); }
  bool Exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(std::to_string(sqlite3_column_type(st, i)) + ":" +
                      (t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, i))) : ""));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
};

// The harness's own quoting: SQLite takes "" for a table or column too,
// which the library's QuoteIdentifier refuses on purpose.
std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> keys;  // the columns a natural key may be: not the rowid, which a copy renumbers
};

std::string Literal(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// The tables SQLite itself lists, with their columns.
std::vector<Table> Tables(Raw& raw) {
  std::vector<Table> tables;
  for (auto& r : raw.Rows("select name from sqlite_master where type = 'table' and name not like 'sqlite\\_%' escape '\\' order by name")) {
    Table t;
    t.name = r[0].substr(2);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.db, "select name from pragma_table_info(?1)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, t.name.data(), static_cast<int>(t.name.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      t.columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    std::string alias;
    for (auto& k : raw.Rows("select name, type from pragma_table_info(" + Literal(t.name) + ") where pk > 0"))
      alias = alias.empty() && sqlite3_stricmp(k[1].c_str(), "3:INTEGER") == 0 ? k[0].substr(2) : "\x01";
    for (const std::string& c : t.columns)
      if (c != alias) t.keys.push_back(c);
    if (!t.columns.empty()) tables.push_back(std::move(t));
  }
  return tables;
}

// A few rows in each table: row r holds r + step * j in column j, so with
// a step the columns of one row differ and a key of one column can be new
// while another unique column repeats a row already there. Rows from 10 on
// hold NULL in their first column.
void Fill(Raw& raw, const std::vector<Table>& tables, int first, int last, int step) {
  for (const Table& t : tables) {
    std::string cols;
    for (size_t i = 0; i < t.columns.size(); ++i) cols += (i ? ", " : "") + Quoted(t.columns[i]);
    for (int r = first; r <= last; ++r) {
      std::string vals;
      for (size_t j = 0; j < t.columns.size(); ++j)
        vals += (j ? ", " : "") + (r >= 10 && j == 0 ? std::string("null") : std::to_string(r + step * static_cast<int>(j)));
      raw.steps = 0;
      raw.Exec("insert into " + Quoted(t.name) + "(" + cols + ") values(" + vals + ")");
    }
  }
}

using Snapshot = std::vector<std::vector<std::vector<std::string>>>;

Snapshot Take(Raw& raw, const std::vector<Table>& tables) {
  Snapshot s;
  for (const Table& t : tables) {
    auto rows = raw.Rows("select * from " + Quoted(t.name));
    std::sort(rows.begin(), rows.end());
    s.push_back(std::move(rows));
  }
  return s;
}

bool Contains(const Snapshot& after, const Snapshot& before) {
  for (size_t i = 0; i < before.size(); ++i)
    if (!std::includes(after[i].begin(), after[i].end(), before[i].begin(), before[i].end())) return false;
  return true;
}

bool Build(const std::string& path, const std::string& sql) {
  Remove(path);
  Raw raw(path);
  sqlite3_set_authorizer(raw.db, Authorize, nullptr);
  sqlite3_progress_handler(raw.db, 100, Interrupt, &raw.steps);
  return raw.Exec(sql);
}

// The schema reader on every table: what it names can be selected.
void ReadSchema(CSQLiteDB& db, Raw& raw, const std::vector<Table>& tables) {
  CSQLiteSchema schema(db);
  std::vector<std::string> all;
  FUZZ_EXPECT(schema.TableNames("", all) == SQLITE_OK);
  for (const Table& t : tables) {
    std::vector<std::string> names;
    FUZZ_EXPECT(schema.ColumnNames(t.name.c_str(), names) == SQLITE_OK);
    FUZZ_EXPECT(names == t.columns);
    bool exists = false;
    FUZZ_EXPECT(schema.TableExists(t.name.c_str(), &exists) == SQLITE_OK && exists);
    for (const std::string& c : names) {
      std::string q;
      if (c.empty()) {
        FUZZ_EXPECT(schema.QuoteColumnOf(t.name.c_str(), c, q) != SQLITE_OK);
        continue;
      }
      FUZZ_EXPECT(schema.QuoteColumnOf(t.name.c_str(), c, q) == SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      const std::string sql = "select " + q + " from " + Quoted(t.name);
      FUZZ_EXPECT(sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK);
      FUZZ_EXPECT(sqlite3_column_origin_name(st, 0) == nullptr || sqlite3_stricmp(sqlite3_column_origin_name(st, 0), c.c_str()) == 0);
      sqlite3_finalize(st);
      int64_t max = 0;
      schema.MaxKey(t.name, c, &max);
      bool has = false;
      FUZZ_EXPECT(schema.HasColumn(t.name.c_str(), c, &has) == SQLITE_OK && has);
    }
    std::vector<std::string> indexes;
    FUZZ_EXPECT(schema.IndexNames(t.name.c_str(), indexes) == SQLITE_OK);
    std::string alias, create;
    FUZZ_EXPECT(schema.RowidAlias(t.name.c_str(), &alias) == SQLITE_OK);
    // The column it names is the rowid itself (rows 0.. hold 0.. there,
    // rowids start at 1).
    if (!alias.empty())
      FUZZ_EXPECT(raw.Rows("select 1 from " + Quoted(t.name) + " where rowid is not " + Quoted(alias)).empty());
    FUZZ_EXPECT(schema.CreateSql(t.name, &create) == SQLITE_OK);
    int64_t max = 0;
    schema.MaxKey(t.name, "", &max);
  }
}

corvane::Status Copy(const std::string& dest, const std::string& source, const std::vector<Table>& tables, size_t pick) {
  CSQLiteDB d, s;
  if (d.OpenExistingDB(dest.c_str()) != SQLITE_OK || s.OpenReadOnlyDB(source.c_str()) != SQLITE_OK) std::abort();
  corvane::Status result;
  {
    corvane::CopyEngine e(d, s);
    for (const Table& t : tables) {
      if (t.keys.empty()) continue;
      corvane::TableDesc desc;
      desc.name = t.name;
      desc.key = {corvane::KeyPart(t.keys[pick % t.keys.size()])};
      e.AddTable(desc);
    }
    for (int i = 0; i < e.TableCount() && result.ok(); ++i) result = e.CopyRows(i);
  }
  d.CloseDB();
  s.CloseDB();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  // The destination's schema, then (after a zero byte) the source's; one
  // schema for both without it.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string destSql = input.substr(0, zero);
  const std::string sourceSql = zero == std::string::npos ? destSql : input.substr(zero + 1);
  const std::string dest = Folder() + "/dest.sqlite", source = Folder() + "/source.sqlite";
  if (!Build(dest, destSql) || !Build(source, sourceSql)) return 0;
  bool triggers = false;
  std::vector<Table> tables, sourceTables;
  {
    Raw d(dest), s(source);
    sqlite3_progress_handler(d.db, 100, Interrupt, &d.steps);
    sqlite3_progress_handler(s.db, 100, Interrupt, &s.steps);
    tables = Tables(d);
    sourceTables = Tables(s);
    if (tables.empty()) return 0;
    // Nor the source's rowid, which a copy does not carry over either.
    for (Table& t : tables)
      for (const Table& st : sourceTables)
        if (sqlite3_stricmp(t.name.c_str(), st.name.c_str()) == 0)
          t.keys.erase(std::remove_if(t.keys.begin(), t.keys.end(),
                                      [&](const std::string& k) {
                                        return std::find(st.columns.begin(), st.columns.end(), k) != st.columns.end() &&
                                               std::find(st.keys.begin(), st.keys.end(), k) == st.keys.end();
                                      }),
                       t.keys.end());
    triggers = !d.Rows("select 1 from sqlite_master where type = 'trigger'").empty();
    Fill(d, tables, 1, 2, 0);
    Fill(s, sourceTables, 0, 3, 1);
    Fill(s, sourceTables, 10, 11, 1);
  }
  for (const auto& side : {std::make_pair(&dest, &tables), std::make_pair(&source, &sourceTables)}) {
    CSQLiteDB db;
    FUZZ_EXPECT(db.OpenExistingDB(side.first->c_str()) == SQLITE_OK);
    Raw raw(*side.first);
    ReadSchema(db, raw, *side.second);
    db.CloseDB();
  }
  Snapshot before, once, twice;
  { Raw d(dest); before = Take(d, tables); }
  const corvane::Status first = Copy(dest, source, tables, size);
  { Raw d(dest); once = Take(d, tables); }
  if (std::getenv("FUZZ_SCHEMA_VERBOSE")) {
    std::fprintf(stderr, "copy: %d %s\n", first.code, first.what.c_str());
    for (size_t i = 0; i < tables.size(); ++i) {
      std::fprintf(stderr, "%s:\n", tables[i].name.c_str());
      for (const auto& rows : {before[i], once[i]}) {
        for (const auto& row : rows) {
          std::fprintf(stderr, " ");
          for (const auto& v : row) std::fprintf(stderr, " %s", v.c_str());
          std::fprintf(stderr, "\n");
        }
        std::fprintf(stderr, "  --\n");
      }
    }
  }
  if (!triggers) FUZZ_EXPECT(Contains(once, before));
  if (!first.ok()) return 0;
  const corvane::Status second = Copy(dest, source, tables, size);
  { Raw d(dest); twice = Take(d, tables); }
  if (!triggers) FUZZ_EXPECT(second.ok() && twice == once);
  return 0;
}
