#include "merge/db/CSQLiteStatement.h"

#include <sqlite3.h>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/LastFailure.h"

CSQLiteStatement::~CSQLiteStatement() { Finalize(); }

CSQLiteStatement::CSQLiteStatement(CSQLiteStatement&& other) noexcept
    : stmt_(other.stmt_), failures_(std::move(other.failures_)) {
  other.stmt_ = nullptr;
}

CSQLiteStatement& CSQLiteStatement::operator=(CSQLiteStatement&& other) noexcept {
  if (this != &other) {
    Finalize();
    stmt_ = other.stmt_;
    failures_ = std::move(other.failures_);
    other.stmt_ = nullptr;
  }
  return *this;
}

int CSQLiteStatement::Note(int rc, const char* what, const char* detail) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE || !failures_) return rc;
  return failures_->Note(rc, stmt_ ? sqlite3_db_handle(stmt_) : nullptr,
                         corvane::DoingSql(what, stmt_ ? sqlite3_sql(stmt_) : ""), detail);
}

int CSQLiteStatement::NoteBind(int rc, int index) const {
  if (rc == SQLITE_OK) return rc;
  return Note(rc, ("binding parameter " + std::to_string(index) + " of").c_str(),
              stmt_ ? nullptr : "no statement");
}

int CSQLiteStatement::Prepare(const CSQLiteDB& db, const char* sql) {
  Finalize();
  failures_ = db.SharedFailures();
  sqlite3* h = db.Handle();
  if (!h) return db.NoteFailure(SQLITE_MISUSE, corvane::DoingSql("preparing", sql));
  if (!sql) return db.NoteFailure(SQLITE_MISUSE, "preparing", "no SQL");
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(h, sql, -1, &stmt_, &tail);
  if (rc != SQLITE_OK) {
    stmt_ = nullptr;
    return db.NoteFailure(rc, corvane::DoingSql("preparing", sql));
  }
  if (!stmt_) return db.NoteFailure(SQLITE_ERROR, corvane::DoingSql("preparing", sql), "no statement in the text");
  // A second statement in the text would silently not run: refuse it. The
  // tail may hold blanks, semicolons and comments only.
  if (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    int trc = sqlite3_prepare_v2(h, tail, -1, &next, nullptr);
    if (trc != SQLITE_OK || next) {
      sqlite3_finalize(next);
      Finalize();
      return db.NoteFailure(SQLITE_ERROR, corvane::DoingSql("preparing", sql),
                            "more than one statement in the text");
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
  return NoteBind(stmt_ ? sqlite3_bind_int64(stmt_, index, value) : SQLITE_MISUSE, index);
}

int CSQLiteStatement::BindDouble(int index, double value) {
  return NoteBind(stmt_ ? sqlite3_bind_double(stmt_, index, value) : SQLITE_MISUSE, index);
}

int CSQLiteStatement::BindText(int index, const std::string& text) {
  if (!stmt_) return NoteBind(SQLITE_MISUSE, index);
  return NoteBind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                  index);
}

int CSQLiteStatement::BindText(int index, const char* text, int bytes, bool noCopy) {
  if (!stmt_) return NoteBind(SQLITE_MISUSE, index);
  if (!text) return NoteBind(sqlite3_bind_null(stmt_, index), index);
  return NoteBind(sqlite3_bind_text(stmt_, index, text, bytes, noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT), index);
}

int CSQLiteStatement::BindBlob(int index, const void* data, int bytes, bool noCopy) {
  if (!stmt_) return NoteBind(SQLITE_MISUSE, index);
  int rc;
  if (!data) rc = sqlite3_bind_null(stmt_, index);
  else if (bytes <= 0) rc = sqlite3_bind_zeroblob(stmt_, index, 0);
  else rc = sqlite3_bind_blob(stmt_, index, data, bytes, noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT);
  return NoteBind(rc, index);
}

int CSQLiteStatement::BindNull(int index) {
  return NoteBind(stmt_ ? sqlite3_bind_null(stmt_, index) : SQLITE_MISUSE, index);
}

int CSQLiteStatement::Bind(int index, const SQLParam& p, bool noCopy) {
  if (!stmt_) return NoteBind(SQLITE_MISUSE, index);
  const auto keep = noCopy ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = SQLITE_MISUSE;
  switch (p.kind()) {
    case SQLParam::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    case SQLParam::Kind::Integer: rc = sqlite3_bind_int64(stmt_, index, p.integer()); break;
    case SQLParam::Kind::Real: rc = sqlite3_bind_double(stmt_, index, p.real()); break;
    case SQLParam::Kind::Text:
      rc = sqlite3_bind_text64(stmt_, index, p.bytes().data(), p.bytes().size(), keep, SQLITE_UTF8);
      break;
    case SQLParam::Kind::Blob:
      rc = p.bytes().empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                             : sqlite3_bind_blob64(stmt_, index, p.bytes().data(), p.bytes().size(), keep);
      break;
  }
  return NoteBind(rc, index);
}

int CSQLiteStatement::BindAll(const SQLParams& params) {
  if (!stmt_) return Note(SQLITE_MISUSE, "binding the values of", "no statement");
  if (static_cast<int>(params.size()) != ParameterCount()) {
    const std::string detail = std::to_string(params.size()) + " values for " +
                               std::to_string(ParameterCount()) + " parameters";
    return Note(SQLITE_RANGE, "binding the values of", detail.c_str());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int rc = Bind(static_cast<int>(i) + 1, params[i]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int CSQLiteStatement::ParameterCount() const {
  return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}

int CSQLiteStatement::Step() {
  if (!stmt_) return Note(SQLITE_MISUSE, "stepping", "no statement");
  const int rc = sqlite3_step(stmt_);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : Note(rc, "stepping");
}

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
    if (sqlite3_stricmp(ColumnName(i).c_str(), name) == 0) return i;
  return -1;
}
