#include "merge/db/CSQLiteTransaction.h"

#include <sqlite3.h>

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
  if (state_ != State::None) return SQLITE_MISUSE;
  ScopeState s;
  int rc = corvane::sqlite_scope::BeginScope(db_.Handle(), &s);
  state_ = s == ScopeState::Began       ? State::Began
           : s == ScopeState::Savepoint ? State::Savepoint
           : s == ScopeState::Joined    ? State::Joined
                                        : State::None;
  return rc;
}

int CSQLiteTransaction::Commit() {
  if (state_ == State::None) return SQLITE_MISUSE;
  ScopeState s = ToScope(static_cast<int>(state_));
  state_ = State::None;
  return corvane::sqlite_scope::CommitScope(db_.Handle(), s);
}

int CSQLiteTransaction::Rollback() {
  if (state_ == State::None) return SQLITE_OK;
  ScopeState s = ToScope(static_cast<int>(state_));
  state_ = State::None;
  corvane::sqlite_scope::RollbackScope(db_.Handle(), s);
  return SQLITE_OK;
}
