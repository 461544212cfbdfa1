// The transaction scopes behind CSQLiteTransaction and CSQLiteDB's bulk
// bracket (internal): a transaction when none is open, else a savepoint
// inside the caller's, so a failed scope is undone on its own.
//
// Inside a merge's transaction (JoinScopes) a scope joins that transaction
// instead: the merge is all or nothing, so no step is ever rolled back on
// its own, and a savepoint would keep a copy of every page it changes (its
// sub-journal) for nothing: gigabytes for a big store. A joined scope that
// is rolled back marks the transaction failed, and the merge refuses to
// commit it (ScopeFailed), so a failure passed over can never be committed.
#pragma once

#include <string>

struct sqlite3;

namespace corvane {
namespace sqlite_scope {

enum class ScopeState { None, Began, Savepoint, Joined };

// Scopes on h join its open transaction until LeaveScopes(h).
void JoinScopes(sqlite3* h);
void LeaveScopes(sqlite3* h);
// Whether a joined scope on h was rolled back since JoinScopes.
bool ScopeFailed(sqlite3* h);

// Opens a transaction when none is open, else a savepoint; *state says which.
// On a joined connection whose transaction SQLite has rolled back, it opens
// nothing, marks the transaction failed and returns SQLITE_ABORT.
int BeginScope(sqlite3* h, ScopeState* state);
// Undoes the scope (a transaction SQLite already rolled back is left alone).
void RollbackScope(sqlite3* h, ScopeState state);
// Commits the scope; a failed commit is rolled back and its code returned,
// and *why (when given) gets SQLite's message for it, taken before the
// rollback replaces it.
int CommitScope(sqlite3* h, ScopeState state, std::string* why = nullptr);

}  // namespace sqlite_scope
}  // namespace corvane
