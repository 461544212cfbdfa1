#include "merge/db/CSQLiteTransaction.h"

#include <sqlite3.h>

#include <string>

#include "merge/db/SQLiteScope.h"

using corvane::sqlite_scope::ScopeState;

namespace {

ScopeState ToScope(int state) {
  return state == 1 ? ScopeState::Began : state == 2 ? ScopeState::Savepoint : ScopeState::Joined;
}

}  // namespace

CSQLiteTransaction::CSQLiteTransaction(const CSQLiteDB& db) : db_(db) {}

CSQLiteTransaction::~CSQLiteTransaction() { Rollback(); }

int CSQLiteTransaction::Begin() {
  if (state_ != State::None) return db_.NoteFailure(SQLITE_MISUSE, "beginning a transaction", "already begun");
  ScopeState s;
  int rc = db_.NoteFailure(corvane::sqlite_scope::BeginScope(db_.Handle(), &s), "beginning a transaction");
  state_ = s == ScopeState::Began       ? State::Began
           : s == ScopeState::Savepoint ? State::Savepoint
           : s == ScopeState::Joined    ? State::Joined
                                        : State::None;
  return rc;
}

int CSQLiteTransaction::Commit() {
  if (state_ == State::None) return db_.NoteFailure(SQLITE_MISUSE, "committing a transaction", "not begun");
  ScopeState s = ToScope(static_cast<int>(state_));
  state_ = State::None;
  std::string why;
  int rc = corvane::sqlite_scope::CommitScope(db_.Handle(), s, &why);
  return db_.NoteFailure(rc, "committing a transaction", why.empty() ? nullptr : why.c_str());
}

int CSQLiteTransaction::Rollback() {
  if (state_ == State::None) return SQLITE_OK;
  ScopeState s = ToScope(static_cast<int>(state_));
  state_ = State::None;
  corvane::sqlite_scope::RollbackScope(db_.Handle(), s);
  return SQLITE_OK;
}
