#include "merge/db/CSQLiteStatement.h"

#include <sqlite3.h>
#include <strings.h>

#include "merge/db/CSQLiteDB.h"

CSQLiteStatement::~CSQLiteStatement() { Finalize(); }

CSQLiteStatement::CSQLiteStatement(CSQLiteStatement&& other) noexcept : stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

CSQLiteStatement& CSQLiteStatement::operator=(CSQLiteStatement&& other) noexcept {
  if (this != &other) {
    Finalize();
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

int CSQLiteStatement::Prepare(const CSQLiteDB& db, const char* sql) {
  Finalize();
  sqlite3* h = db.Handle();
  if (!h || !sql) return SQLITE_MISUSE;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(h, sql, -1, &stmt_, &tail);
  if (rc != SQLITE_OK) {
    stmt_ = nullptr;
    return rc;
  }
  if (!stmt_) return SQLITE_ERROR;  // only blanks or comments
  // A second statement in the text would silently not run: refuse it. The
  // tail may hold blanks, semicolons and comments only.
  if (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    int trc = sqlite3_prepare_v2(h, tail, -1, &next, nullptr);
    if (trc != SQLITE_OK || next) {
      sqlite3_finalize(next);
      Finalize();
      return SQLITE_ERROR;
    }
  }
  return SQLITE_OK;
}

int CSQLiteStatement::Finalize() {
  int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return rc;
}

int CSQLiteStatement::BindInt64(int index, int64_t value) {
  return stmt_ ? sqlite3_bind_int64(stmt_, index, value) : SQLITE_MISUSE;
}

int CSQLiteStatement::BindDouble(int index, double value) {
  return stmt_ ? sqlite3_bind_double(stmt_, index, value) : SQLITE_MISUSE;
}

int CSQLiteStatement::BindText(int index, const std::string& text) {
  if (!stmt_) return SQLITE_MISUSE;
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int CSQLiteStatement::BindText(int index, const char* text, int bytes, bool noCopy) {
  if (!stmt_) return SQLITE_MISUSE;
  if (!text) return sqlite3_bind_null(stmt_, index);
  return sqlite3_bind_text(stmt_, index, text, bytes, noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

int CSQLiteStatement::BindBlob(int index, const void* data, int bytes, bool noCopy) {
  if (!stmt_) return SQLITE_MISUSE;
  if (!data) return sqlite3_bind_null(stmt_, index);
  if (bytes <= 0) return sqlite3_bind_zeroblob(stmt_, index, 0);
  return sqlite3_bind_blob(stmt_, index, data, bytes, noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

int CSQLiteStatement::BindNull(int index) {
  return stmt_ ? sqlite3_bind_null(stmt_, index) : SQLITE_MISUSE;
}

int CSQLiteStatement::Bind(int index, const SQLParam& p, bool noCopy) {
  if (!stmt_) return SQLITE_MISUSE;
  const auto keep = noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT;
  switch (p.kind()) {
    case SQLParam::Kind::Null: return sqlite3_bind_null(stmt_, index);
    case SQLParam::Kind::Integer: return sqlite3_bind_int64(stmt_, index, p.integer());
    case SQLParam::Kind::Real: return sqlite3_bind_double(stmt_, index, p.real());
    case SQLParam::Kind::Text:
      return sqlite3_bind_text64(stmt_, index, p.bytes().data(), p.bytes().size(), keep, SQLITE_UTF8);
    case SQLParam::Kind::Blob:
      return p.bytes().empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, p.bytes().data(), p.bytes().size(), keep);
  }
  return SQLITE_MISUSE;
}

int CSQLiteStatement::BindAll(const SQLParams& params) {
  if (!stmt_) return SQLITE_MISUSE;
  if (static_cast<int>(params.size()) != ParameterCount()) return SQLITE_RANGE;
  for (size_t i = 0; i < params.size(); ++i) {
    int rc = Bind(static_cast<int>(i) + 1, params[i]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int CSQLiteStatement::ParameterCount() const {
  return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}

int CSQLiteStatement::Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

int CSQLiteStatement::StepToEnd() {
  int rc;
  while ((rc = Step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int CSQLiteStatement::Reset() {
  if (!stmt_) return SQLITE_MISUSE;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return SQLITE_OK;
}

int CSQLiteStatement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
int CSQLiteStatement::ColumnType(int col) const {
  return stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
}
int64_t CSQLiteStatement::ColumnInt64(int col) const {
  return stmt_ ? sqlite3_column_int64(stmt_, col) : 0;
}
double CSQLiteStatement::ColumnDouble(int col) const {
  return stmt_ ? sqlite3_column_double(stmt_, col) : 0.0;
}
const char* CSQLiteStatement::ColumnText(int col) const {
  return stmt_ ? reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)) : nullptr;
}
std::string CSQLiteStatement::ColumnString(int col) const {
  const char* t = ColumnText(col);
  if (!t) return std::string();
  return std::string(t, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
const void* CSQLiteStatement::ColumnBlob(int col) const {
  return stmt_ ? sqlite3_column_blob(stmt_, col) : nullptr;
}
int CSQLiteStatement::ColumnBytes(int col) const {
  return stmt_ ? sqlite3_column_bytes(stmt_, col) : 0;
}
std::string CSQLiteStatement::ColumnName(int col) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
  return n ? n : "";
}

int CSQLiteStatement::FindColumn(const char* name) const {
  for (int i = 0; i < ColumnCount(); ++i)
    if (strcasecmp(ColumnName(i).c_str(), name) == 0) return i;
  return -1;
}
