// The transaction scopes behind CSQLiteTransaction and CSQLiteDB's bulk
// bracket (internal): a transaction when none is open, else a savepoint
// inside the caller's, so a failed scope is undone on its own.
#pragma once

struct sqlite3;

namespace corvane {
namespace sqlite_scope {

enum class ScopeState { None, Began, Savepoint };

// Opens a transaction when none is open, else a savepoint; *state says which.
int BeginScope(sqlite3* h, ScopeState* state);
// Undoes the scope (a transaction SQLite already rolled back is left alone).
void RollbackScope(sqlite3* h, ScopeState state);
// Commits the scope; a failed commit is rolled back and its code returned.
int CommitScope(sqlite3* h, ScopeState state);

}  // namespace sqlite_scope
}  // namespace corvane
