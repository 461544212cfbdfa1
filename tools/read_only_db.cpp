#include "read_only_db.h"

#include "merge/db/DatabaseFiles.h"

namespace corvane_host {

ReadOnlyDatabase::ReadOnlyDatabase(const std::string& path) {
  if (corvane::dbfiles::CheckOpenable(path, &error_) != SQLITE_OK) return;
  sideFiles_ = corvane::dbfiles::BeforeReadOnlyOpen(path);
  int rc = sqlite3_open_v2(path.c_str(), db_.Receive(), SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_.get(), 5000);
    rc = sqlite3_exec(db_.get(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    error_ = path + ": " + (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
    db_.Close();
  }
}

bool ReadOnlyDatabase::Texts(const std::string& sql, const char* param,
                             std::vector<std::string>& rows, std::string& error) const {
  rows.clear();
  if (!db_) {
    error = error_;
    return false;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK && param != nullptr) {
    rc = sqlite3_bind_text(st, 1, param, -1, SQLITE_TRANSIENT);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_.get());
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
  // Statements are finalized by their users before this; a close that still
  // fails leaves the side files alone, as they are in use.
  if (db_.Close() == SQLITE_OK) corvane::dbfiles::AfterReadOnlyClose(sideFiles_);
}

}  // namespace corvane_host
