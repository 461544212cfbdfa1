#include "merge/SQLiteScope.h"

#include <sqlite3.h>

namespace corvane {
namespace sqlite_scope {
namespace {

int Exec(sqlite3* h, const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); }

}  // namespace

int BeginScope(sqlite3* h, ScopeState* state) {
  *state = ScopeState::None;
  if (!h) return SQLITE_MISUSE;
  if (sqlite3_get_autocommit(h)) {
    int rc = Exec(h, "begin");
    if (rc == SQLITE_OK) *state = ScopeState::Began;
    return rc;
  }
  int rc = Exec(h, "savepoint corvane_scope");
  if (rc == SQLITE_OK) *state = ScopeState::Savepoint;
  return rc;
}

void RollbackScope(sqlite3* h, ScopeState state) {
  if (!h) return;
  if (state == ScopeState::Began) {
    // SQLite may already have rolled back on its own (full disk, I/O error).
    if (!sqlite3_get_autocommit(h)) Exec(h, "rollback");
  } else if (state == ScopeState::Savepoint) {
    Exec(h, "rollback to corvane_scope");
    Exec(h, "release corvane_scope");
  }
}

// A failed commit (a deferred foreign key, a full disk, a busy lock) is
// rolled back so that no transaction of ours stays open.
int CommitScope(sqlite3* h, ScopeState state) {
  if (state == ScopeState::None) return SQLITE_OK;
  if (!h) return SQLITE_MISUSE;
  int rc = Exec(h, state == ScopeState::Began ? "commit" : "release corvane_scope");
  if (rc != SQLITE_OK) RollbackScope(h, state);
  return rc;
}

}  // namespace sqlite_scope
}  // namespace corvane
