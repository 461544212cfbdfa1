#include "read_only_db.h"

#include <filesystem>
#include <system_error>

#include "merge/db/DatabaseFiles.h"

namespace corvane_host {

namespace {

// Rolls back the hot journal beside a destination: any read-write open that
// reads the schema does, as the merge's own open would.
void RollBackHotJournal(const std::string& path) {
  corvane::SQLiteHandle db;
  if (sqlite3_open_v2(path.c_str(), db.Receive(), SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_exec(db.get(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
}

}  // namespace

ReadOnlyDatabase::ReadOnlyDatabase(const std::string& path, bool destination) {
  if (corvane::dbfiles::CheckOpenable(path, &error_) != SQLITE_OK) return;
  sideFiles_ = corvane::dbfiles::BeforeReadOnlyOpen(path);
  int rc = Open(path);
  if (rc != SQLITE_OK && destination && NeedsRollback()) {
    RollBackHotJournal(path);
    rc = Open(path);
  }
  if (rc == SQLITE_OK) return;
  error_ = path + ": " + (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
  if (db_.Close() == SQLITE_OK) corvane::dbfiles::AfterReadOnlyClose(sideFiles_);
  sideFiles_ = {};
  // A WAL database on read-only media cannot be read in place (SQLite cannot
  // make its -shm there): read a private copy of it and its -wal, as the
  // library's merge does.
  if (((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY) &&
      corvane::dbfiles::ReadableThroughPrivateCopy(path)) {
    std::string copy;
    if (corvane::dbfiles::MakePrivateCopy(path, &privateFolder_, &copy) == SQLITE_OK &&
        Open(copy) == SQLITE_OK) {
      error_.clear();
      return;
    }
    db_.Close();
  }
}

int ReadOnlyDatabase::Open(const std::string& file) {
  db_.Close();
  int rc = sqlite3_open_v2(file.c_str(), db_.Receive(), SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_.get(), 5000);
    rc = sqlite3_exec(db_.get(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  return rc;
}

bool ReadOnlyDatabase::NeedsRollback() const {
  return db_ && sqlite3_extended_errcode(db_.get()) == SQLITE_READONLY_ROLLBACK;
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
  if (db_.Close() == SQLITE_OK && privateFolder_.empty()) {
    corvane::dbfiles::AfterReadOnlyClose(sideFiles_);
  }
  if (!privateFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(privateFolder_, ignored);
  }
}

}  // namespace corvane_host
