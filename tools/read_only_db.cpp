/*
 * Reads a SQLite file without writing to it and clears away side files that appeared while it was
 * open. The constructor notes which of them exist before it opens anything, and the destructor
 * checks against that note. A failed open leaves a null handle and a stored message, which Texts
 * then returns for each query.
 */
#include "read_only_db.h"

#include <sys/stat.h>
#include <unistd.h>

namespace corvane_host {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A symbolic link, or a -wal that holds data, fails this test and so is not unlinked.
bool IsEmptyFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

ReadOnlyDatabase::ReadOnlyDatabase(const std::string& path) : path_(path) {
  walExisted_ = Exists(path + "-wal");
  shmExisted_ = Exists(path + "-shm");
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_, 5000);
    // sqlite3_open_v2 does not read the file yet; this query makes SQLite do so.
    rc = sqlite3_exec(db_, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close.
    error_ = path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

bool ReadOnlyDatabase::Texts(const std::string& sql, const char* param,
                             std::vector<std::string>& rows, std::string& error) const {
  rows.clear();
  if (db_ == nullptr) {
    error = error_;
    return false;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK && param != nullptr) {
    rc = sqlite3_bind_text(st, 1, param, -1, SQLITE_TRANSIENT);
  }
  // A failed prepare or bind skips the loop; rows read before a failing step stay in rows.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// Closing a null handle returns SQLITE_OK, so the clean-up also runs after a failed open.
ReadOnlyDatabase::~ReadOnlyDatabase() {
  // Statements are finalized by their users before this; a close that still
  // fails leaves the side files alone, as they are in use.
  const bool closed = sqlite3_close(db_) == SQLITE_OK;
  if (!closed) return;
  const std::string wal = path_ + "-wal", shm = path_ + "-shm";
  const bool walGone =
      walExisted_ || !Exists(wal) || (IsEmptyFile(wal) && unlink(wal.c_str()) == 0);
  // The -shm only indexes the -wal; the next reader rebuilds it.
  if (!shmExisted_ && walGone && Exists(shm)) unlink(shm.c_str());
}

}  // namespace corvane_host
