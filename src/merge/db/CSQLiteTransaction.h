// CSQLiteTransaction: RAII transaction on a CSQLiteDB connection.
//
// Begin opens one only when none is open; inside a caller's transaction it
// opens a savepoint instead, so Rollback undoes just this scope, and inside
// a merge's transaction it joins that one (SQLiteScope.h: a rollback then
// fails the whole merge). The destructor rolls back unless Commit succeeded.
//
//   CSQLiteTransaction tx(db);
//   if (int rc = tx.Begin()) return rc;
//   ... if (failed) return rc;           // rolled back by the destructor
//   return tx.Commit();                  // a failed commit is rolled back
#pragma once

#include "merge/db/CSQLiteDB.h"

class CSQLiteTransaction {
 public:
  explicit CSQLiteTransaction(const CSQLiteDB& db);
  ~CSQLiteTransaction();
  CSQLiteTransaction(const CSQLiteTransaction&) = delete;
  CSQLiteTransaction& operator=(const CSQLiteTransaction&) = delete;

  [[nodiscard]] int Begin();
  // Commits (or releases the savepoint). When that fails the scope is rolled
  // back and the commit's code returned. 21 when Begin did not succeed.
  [[nodiscard]] int Commit();
  // Undoes the scope; returns 0 when nothing is active.
  int Rollback();
  bool IsActive() const { return state_ != State::None; }
  // Whether this scope owns the whole transaction (not a savepoint).
  bool OwnsTransaction() const { return state_ == State::Began; }

 private:
  enum class State { None = 0, Began = 1, Savepoint = 2, Joined = 3 };
  CSQLiteDB db_;
  State state_ = State::None;
};
