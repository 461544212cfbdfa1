// The connection that CSQLiteDB copies share (internal to the database
// layer): the SQLite handle and what its close must undo.
#pragma once

#include <memory>
#include <string>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/DatabaseFiles.h"
#include "merge/db/SQLiteScope.h"

struct CSQLiteDB::Connection {
  sqlite3* db = nullptr;
  // The open BeginAndPrepare bracket.
  corvane::sqlite_scope::ScopeState bulk = corvane::sqlite_scope::ScopeState::None;
  // A read-only connection to a WAL database makes "-wal" and "-shm" files
  // beside the source; those it made are removed after it closes, when no
  // other connection may hold them (DatabaseFiles.h).
  corvane::dbfiles::SideFiles sideFiles;  // base empty unless read-only
  // Why the last open failed before SQLite was reached, for LastErrorMessage.
  std::string openError;
  // The last failure of an operation on the connection, and its file; the
  // statements prepared on it share it (they may outlive this block).
  std::shared_ptr<corvane::LastFailure> failures = std::make_shared<corvane::LastFailure>();

  // A source that could not be opened in place (read-only media) is read
  // through a private copy in this folder, removed at close.
  std::string privateFolder;

  // Closes the handle (once the last statement is finalised, if some are
  // still alive), removes the side files this connection made and the
  // private copy. Closing a closed connection does nothing.
  void Close();

  ~Connection() { Close(); }
};
