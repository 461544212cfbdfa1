#include "merge/db/SQLiteHandle.h"

#include <sqlite3.h>

#include <utility>

namespace corvane {

SQLiteHandle::~SQLiteHandle() { Close(); }

SQLiteHandle::SQLiteHandle(SQLiteHandle&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SQLiteHandle& SQLiteHandle::operator=(SQLiteHandle&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

sqlite3** SQLiteHandle::Receive() {
  Close();
  return &db_;
}

int SQLiteHandle::Close() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return SQLITE_OK;
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) sqlite3_close_v2(db);
  return rc;
}

}  // namespace corvane
