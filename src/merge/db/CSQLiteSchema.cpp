#include "merge/db/CSQLiteSchema.h"

#include <sqlite3.h>

#include <utility>

#include "corvane/std_str.h"
#include "merge/db/CSQLiteDB.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The declared type's first word as written ("INTEGER" of "INTEGER PRIMARY
// KEY" is already cut by SQLite; "unsigned big int" gives "unsigned").
std::string FirstWord(const std::string& type) {
  size_t b = 0;
  while (b < type.size() && IsBlank(type[b])) ++b;
  size_t e = b;
  while (e < type.size() && !IsBlank(type[e])) ++e;
  return type.substr(b, e - b);
}

// Runs a query with bound texts and appends its first column of every row.
int ReadTexts(const CSQLiteDB& db, const char* sql, const SQLParams& params,
              std::vector<std::string>& out) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  if (rc != SQLITE_OK) return rc;
  std::vector<std::string> found;
  while ((rc = st.Step()) == SQLITE_ROW) found.push_back(st.ColumnString(0));
  if (rc != SQLITE_DONE) return rc;
  out.insert(out.end(), found.begin(), found.end());
  return SQLITE_OK;
}

// Prepares "select name, type from pragma_table_info(table[, schema])"
// followed by rest, table and schema bound (no schema: SQLite's own lookup).
int PrepareTableInfo(const CSQLiteDB& db, const std::string& schema, const char* table, const char* rest,
                     CSQLiteStatement& st) {
  int rc = st.Prepare(db, std::string(schema.empty() ? "select name, type from pragma_table_info(?1)"
                                                     : "select name, type from pragma_table_info(?1, ?2)") +
                              rest);
  if (rc == SQLITE_OK) rc = st.BindText(1, table);
  if (rc == SQLITE_OK && !schema.empty()) rc = st.BindText(2, schema);
  return rc;
}

}  // namespace

std::string CSQLiteSchema::Master() const { return Qualified("sqlite_master"); }

std::string CSQLiteSchema::Qualified(const std::string& quotedTable) const {
  std::string schema;
  if (schema_.empty() || !QuoteIdentifier(schema_, schema)) return quotedTable;
  return schema + "." + quotedTable;
}

int CSQLiteSchema::Columns(const char* table, std::vector<tagTableKeyValue>& columns) const {
  if (!db_.Handle() || !table) return db_.NoteFailure(SQLITE_MISUSE, "reading the columns of a table");
  CSQLiteStatement st;
  int rc = PrepareTableInfo(db_, schema_, table, "", st);
  if (rc != SQLITE_OK) return rc;
  std::vector<tagTableKeyValue> found;
  while ((rc = st.Step()) == SQLITE_ROW) {
    tagTableKeyValue col;
    col.key = st.ColumnString(0);
    col.value = FirstWord(st.ColumnString(1));
    found.push_back(std::move(col));
  }
  if (rc != SQLITE_DONE) return rc;
  columns.insert(columns.end(), found.begin(), found.end());
  return SQLITE_OK;
}

int CSQLiteSchema::ColumnNames(const char* table, std::vector<std::string>& names) const {
  std::vector<tagTableKeyValue> cols;
  int rc = Columns(table, cols);
  if (rc != SQLITE_OK) return rc;
  names.clear();
  for (auto& c : cols) names.push_back(std::move(c.key));
  return SQLITE_OK;
}

int CSQLiteSchema::TableExists(const char* table, bool* exists) const {
  if (exists) *exists = false;
  if (!exists) return db_.NoteFailure(SQLITE_MISUSE, "looking for a table", "nowhere to answer");
  std::vector<tagTableKeyValue> cols;
  int rc = Columns(table, cols);
  if (rc == SQLITE_OK) *exists = !cols.empty();
  return rc;
}

int CSQLiteSchema::QuoteColumnOf(const char* table, const std::string& column,
                                 std::string& quoted) const {
  std::vector<std::string> names;
  int rc = ColumnNames(table, names);
  if (rc != SQLITE_OK) return rc;
  for (const auto& n : names)
    if (SameColumnName(n, column)) return QuoteIdentifier(n, quoted) ? SQLITE_OK : SQLITE_ERROR;
  // An answer, not a failure of the connection: nothing is noted.
  return SQLITE_ERROR;
}

int CSQLiteSchema::HasColumn(const char* table, const std::string& column, bool* has) const {
  *has = false;
  std::vector<std::string> names;
  int rc = ColumnNames(table, names);
  if (rc != SQLITE_OK) return rc;
  for (const auto& n : names)
    if (SameColumnName(n, column)) *has = true;
  return SQLITE_OK;
}

int CSQLiteSchema::IndexNames(const char* table, std::vector<std::string>& names) const {
  if (!db_.Handle() || !table) return db_.NoteFailure(SQLITE_MISUSE, "reading the indexes of a table");
  return ReadTexts(db_,
                   ("select name from " + Master() + " where type = 'index' and tbl_name = ? collate nocase").c_str(),
                   {SQLParam(table)}, names);
}

int CSQLiteSchema::TableNames(const std::string& prefix, std::vector<std::string>& names) const {
  if (!db_.Handle()) return db_.NoteFailure(SQLITE_MISUSE, "listing the tables");
  std::vector<std::string> found;
  int rc = ReadTexts(db_,
                     ("select name from " + Master() +
                      " where type = 'table' and substr(name, 1, length(?1)) = ?1 and name not like "
                      "'sqlite\\_%' escape '\\' order by name")
                         .c_str(),
                     {SQLParam(prefix)}, found);
  if (rc == SQLITE_OK) names.swap(found);
  return rc;
}

int CSQLiteSchema::MaxKey(const std::string& table, const std::string& column, int64_t* max) const {
  *max = 0;
  std::string qt, qc = "rowid";
  if (!QuoteIdentifier(table, qt)) return db_.NoteFailure(SQLITE_MISUSE, "reading the highest key", "no table name");
  // The column checked against the table: SQLite reads a quoted name it
  // cannot find as a string, and max() of a string would pass for 0.
  if (!column.empty() && sqlite3_stricmp(column.c_str(), "rowid") != 0) {
    int rc = QuoteColumnOf(table.c_str(), column, qc);
    if (rc != SQLITE_OK) return rc;
  }
  CSQLiteStatement st;
  int rc = st.Prepare(db_, "select max(" + qc + ") from " + Qualified(qt));
  if (rc != SQLITE_OK) return rc;
  rc = st.Step();
  if (rc == SQLITE_DONE) return db_.NoteFailure(SQLITE_ERROR, "reading the highest key of " + table, "no result");
  if (rc != SQLITE_ROW) return rc;
  *max = st.ColumnInt64(0);
  return SQLITE_OK;
}

int CSQLiteSchema::RowidAlias(const char* table, std::string* column) const {
  column->clear();
  if (!db_.Handle() || !table) return db_.NoteFailure(SQLITE_MISUSE, "reading the key of a table");
  CSQLiteStatement st;
  int rc = PrepareTableInfo(db_, schema_, table, " where pk > 0", st);
  if (rc != SQLITE_OK) return rc;
  std::vector<std::pair<std::string, std::string>> keys;
  while ((rc = st.Step()) == SQLITE_ROW) keys.emplace_back(st.ColumnString(0), st.ColumnString(1));
  if (rc != SQLITE_DONE) return rc;
  const std::string alias = RowidColumnOf(keys);
  if (alias.empty()) return SQLITE_OK;
  // A key kept in an index of its own is no rowid: an INTEGER PRIMARY KEY
  // DESC beside the rowid, or the key of a WITHOUT ROWID table.
  CSQLiteStatement index;
  rc = index.Prepare(db_, schema_.empty() ? "select 1 from pragma_index_list(?1) where origin = 'pk'"
                                          : "select 1 from pragma_index_list(?1, ?2) where origin = 'pk'");
  if (rc == SQLITE_OK) rc = index.BindText(1, table);
  if (rc == SQLITE_OK && !schema_.empty()) rc = index.BindText(2, schema_);
  if (rc == SQLITE_OK) rc = index.Step();
  if (rc == SQLITE_DONE) *column = alias;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int CSQLiteSchema::CreateSql(const std::string& table, std::string* sql) const {
  std::vector<std::string> found;
  int rc = ReadTexts(db_, ("select sql from " + Master() + " where type = 'table' and name = ?").c_str(),
                     {SQLParam(table)}, found);
  if (rc != SQLITE_OK) return rc;
  if (found.empty()) return db_.NoteFailure(SQLITE_ERROR, "reading the CREATE text of " + table, "no such table");
  *sql = found.front();
  return SQLITE_OK;
}

bool QuoteIdentifier(const std::string& name, std::string& quoted) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  quoted = out;
  return true;
}

std::string RowidColumnOf(const std::vector<std::pair<std::string, std::string>>& keyColumns) {
  if (keyColumns.size() == 1 && STD_CompareNoCaseA(keyColumns[0].second, "INTEGER") == 0) return keyColumns[0].first;
  return std::string();
}

bool SameColumnName(const std::string& a, const std::string& b) { return STD_CompareNoCaseA(a, b) == 0; }

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool IsSqlSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int FindColumn(const std::vector<std::string>& columns, const std::string& name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (SameColumnName(columns[i], name)) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// CREATE TABLE body splitters

namespace {

bool HasTypeWord(const std::string& piece) {
  static const char* const kWords[] = {"TEXT", "INTEGER", "BLOB", "VARCHAR",
                                       "FLOAT", "TIMESTAMP", "STRING"};
  for (const char* w : kWords)
    if (piece.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> splitTable(std::string text, std::string delimiters) {
  std::vector<std::string> tokens;
  const bool byBlank = delimiters == " ";
  size_t start = 0;
  for (;;) {
    size_t pos = delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
    if (pos == std::string::npos) break;
    if (pos > start) {
      std::string token = text.substr(start, pos - start);
      if (!byBlank && !HasTypeWord(token)) return tokens;
      tokens.push_back(std::move(token));
    }
    start = pos + 1;
  }
  if (start < text.size()) tokens.push_back(text.substr(start));
  return tokens;
}

void GetTableField(std::string body, std::vector<tagTableKeyValue>& columns) {
  for (const auto& part : splitTable(body, ",")) {
    std::vector<std::string> words = splitTable(part, " ");
    if (words.empty()) continue;
    tagTableKeyValue col;
    col.key = words[0];
    if (words.size() > 1) col.value = words[1];
    columns.push_back(std::move(col));
  }
}
