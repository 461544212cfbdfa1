/*
 * Wraps SQLite connections and prepared statements so that both are released on destruction and
 * failures are kept as text in the Db. A Stmt remembers the Db it was prepared on and reports step
 * errors there, so that Db must still exist while the statement runs. The free functions build
 * URIs and literals and read column names.
 */
#include "store_sqlite.h"

#include <sqlite3.h>

namespace corvane_storegen {

Db::~Db() { Close(); }

bool Db::Open(const std::string& path, bool readOnly) {
  Close();
  int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
              SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It carries the message and
    // still has to be closed, so the text is read first.
    error_ = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

void Db::Close() {
  // The v2 close waits for statements that are still open, so a Stmt may be finalized after its Db
  // was closed.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Db::SetError(const std::string& what) {
  error_ = what + ": " + (db_ ? sqlite3_errmsg(db_) : "no connection");
}

bool Db::Exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    error_ = std::string(msg ? msg : sqlite3_errstr(rc)) + " in: " + sql.substr(0, 300);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

int64_t Db::QueryInt(const std::string& sql, int64_t fallback) {
  Stmt st;
  if (!st.Prepare(*this, sql)) return fallback;
  if (!st.Step()) return fallback;
  // A NULL result, such as max() over an empty table, also gives the fallback.
  if (sqlite3_column_type(st.handle(), 0) == SQLITE_NULL) return fallback;
  return sqlite3_column_int64(st.handle(), 0);
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

bool Stmt::Prepare(Db& db, const std::string& sql) {
  db_ = &db;
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    db.SetError("prepare " + sql.substr(0, 300));
    ok_ = false;
    return false;
  }
  ok_ = true;
  return true;
}

void Stmt::BindNull(int i) { sqlite3_bind_null(stmt_, i); }
void Stmt::BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Stmt::BindDouble(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
void Stmt::BindText(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before the
  // step.
  sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void Stmt::BindBlob(int i, const void* data, int size) {
  if (!data) {
    sqlite3_bind_null(stmt_, i);
    return;
  }
  sqlite3_bind_blob(stmt_, i, data, size, SQLITE_TRANSIENT);
}

bool Stmt::Run() {
  int rc = sqlite3_step(stmt_);
  // The reset comes before the check of rc, so the statement can be bound again after a failure
  // too. Cleared parameters are NULL until bound anew.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    db_->SetError("step");
    ok_ = false;
    return false;
  }
  return true;
}

bool Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // False means either the end of the rows or an error; ok() tells them apart after the loop.
  if (rc != SQLITE_DONE) {
    db_->SetError("step");
    ok_ = false;
  }
  return false;
}

std::string ReadOnlyUri(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    // These characters would end the path or be misread in a URI. A blank becomes %20 and the two
    // bytes of ü become %C3%BC.
    if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?mode=ro";
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> TableColumns(Db& db, const std::string& schema, const std::string& table) {
  std::vector<std::string> out;
  Stmt st;
  if (!st.Prepare(db, "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid")) return out;
  st.BindText(1, table);
  st.BindText(2, schema);
  while (st.Step()) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 0)));
  return out;
}

}  // namespace corvane_storegen
