// A database the host only reads: opened read-only (a missing file is never
// created, a path that is no regular file is refused), and the empty "-wal"
// and "-shm" files that SQLite makes beside a WAL database for a reader are
// removed again on close when no other connection may hold them (the
// library's own rules, DatabaseFiles.h), so that looking at a database
// leaves its folder as it was found. A WAL database on read-only media is
// read through a private copy, removed on close.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "merge/db/DatabaseFiles.h"
#include "merge/db/SQLiteHandle.h"

namespace corvane_host {

class ReadOnlyDatabase {
 public:
  // Opens path and reads its schema, so a file that is no database fails
  // here; handle() is null then and error() says why. A destination that its
  // app left mid-transaction (a hot rollback journal, which a read-only
  // connection cannot roll back) is first opened for writing once, so that
  // SQLite rolls the journal back, as the merge's own open does; a source
  // is never written.
  explicit ReadOnlyDatabase(const std::string& path, bool destination = false);
  ~ReadOnlyDatabase();
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  sqlite3* handle() const { return db_.get(); }

  // Runs sql, with param (when not null) bound to its one parameter as a
  // text, and collects column 0 of every row as text (NULL as ""); false
  // with SQLite's message in error when it fails.
  bool Texts(const std::string& sql, const char* param, std::vector<std::string>& rows,
             std::string& error) const;
  const std::string& error() const { return error_; }

 private:
  // Opens file read-only and reads its schema; SQLite's result.
  int Open(const std::string& file);
  // Whether the last Open failed only for a hot journal it could not roll back.
  bool NeedsRollback() const;

  corvane::SQLiteHandle db_;
  std::string error_;
  corvane::dbfiles::SideFiles sideFiles_;
  std::string privateFolder_;  // the private copy's folder, when there is one
};

}  // namespace corvane_host
