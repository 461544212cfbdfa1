// CSQLiteDB running SQL: statements run to their end, queries read into
// text tables, and the schema questions CSQLiteSchema answers.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "merge/db/CSQLiteDB.h"

namespace {

void SetErrorMessage(char** errmsg, sqlite3* h, int rc) {
  if (!errmsg) return;
  *errmsg = sqlite3_mprintf("%s", h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
}

}  // namespace

int CSQLiteDB::DoSQLexec(const char* sql, void* arg, char** errmsg, const SQLParams& params) {
  if (errmsg) *errmsg = nullptr;
  sqlite3* h = Handle();
  if (!h || !sql) return NoteFailure(SQLITE_MISUSE, corvane::DoingSql("running", sql));
  if (params.empty()) return NoteFailure(sqlite3_exec(h, sql, nullptr, arg, errmsg), corvane::DoingSql("running", sql));
  int rc = Exec(sql, params);
  if (rc != SQLITE_OK) SetErrorMessage(errmsg, h, rc);
  return rc;
}

int CSQLiteDB::Exec(const std::string& sql, const SQLParams& params) {
  if (!Handle()) return NoteFailure(SQLITE_MISUSE, corvane::DoingSql("running", sql.c_str()));
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  if (rc == SQLITE_OK) rc = st.StepToEnd();
  return rc;
}

int CSQLiteDB::ReadTableData(const char* sql, char*** table, int* rows, int* columns,
                             char** errmsg, const SQLParams& params) {
  if (errmsg) *errmsg = nullptr;
  if (table) *table = nullptr;
  if (rows) *rows = 0;
  if (columns) *columns = 0;
  sqlite3* h = Handle();
  if (!h || !sql || !table) return NoteFailure(SQLITE_MISUSE, corvane::DoingSql("reading", sql));
  if (params.empty())
    return NoteFailure(sqlite3_get_table(h, sql, table, rows, columns, errmsg), corvane::DoingSql("reading", sql));

  // The same layout sqlite3_get_table builds (slot 0 holds the entry count),
  // so FreeTableData releases both kinds alike.
  std::vector<char*> cells(1, nullptr);
  auto freeCells = [&cells] {
    for (size_t i = 1; i < cells.size(); ++i) sqlite3_free(cells[i]);
  };
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  int nRows = 0, nCols = 0;
  bool oom = false;
  while (rc == SQLITE_OK) {
    int s = st.Step();
    if (s == SQLITE_DONE) break;
    if (s != SQLITE_ROW) {
      rc = s;
      break;
    }
    if (nRows == 0) {
      nCols = st.ColumnCount();
      for (int c = 0; c < nCols; ++c) {
        cells.push_back(sqlite3_mprintf("%s", sqlite3_column_name(st.Handle(), c)));
        if (!cells.back()) oom = true;
      }
    }
    for (int c = 0; c < nCols; ++c) {
      const char* t = st.ColumnText(c);
      cells.push_back(t ? sqlite3_mprintf("%s", t) : nullptr);
      if (t && !cells.back()) oom = true;
    }
    ++nRows;
    if (oom) rc = SQLITE_NOMEM;
  }
  // Prepare, bind and step failures are noted by the statement.
  char** out = nullptr;
  if (rc == SQLITE_OK) {
    out = static_cast<char**>(sqlite3_malloc64(sizeof(char*) * cells.size()));
    if (!out) rc = SQLITE_NOMEM;
  }
  if (rc == SQLITE_NOMEM) NoteFailure(rc, corvane::DoingSql("reading", sql), "out of memory");
  if (rc != SQLITE_OK) {
    freeCells();
    SetErrorMessage(errmsg, h, rc);
    return rc;
  }
  cells[0] = reinterpret_cast<char*>(static_cast<intptr_t>(cells.size()));
  memcpy(out, cells.data(), sizeof(char*) * cells.size());
  *table = out + 1;
  if (rows) *rows = nRows;
  if (columns) *columns = nCols;
  return SQLITE_OK;
}

void CSQLiteDB::FreeTableData(char** table) {
  if (table) sqlite3_free_table(table);
}

int CSQLiteDB::ReadTableInfo(const char* table, std::vector<tagTableKeyValue>& columns) {
  return CSQLiteSchema(*this).Columns(table, columns);
}

int CSQLiteDB::ReadColumnNames(const char* table, std::vector<std::string>& names) {
  return CSQLiteSchema(*this).ColumnNames(table, names);
}

int CSQLiteDB::TableExists(const char* table, bool* exists) {
  return CSQLiteSchema(*this).TableExists(table, exists);
}

int CSQLiteDB::QuoteColumnOf(const char* table, const std::string& column, std::string& quoted) {
  return CSQLiteSchema(*this).QuoteColumnOf(table, column, quoted);
}

int CSQLiteDB::ReadIndexNames(const char* table, std::vector<std::string>& names) {
  return CSQLiteSchema(*this).IndexNames(table, names);
}

int CSQLiteDB::ReadMaxKey(const std::string& table, const std::string& column, int64_t* max) {
  return CSQLiteSchema(*this).MaxKey(table, column, max);
}
