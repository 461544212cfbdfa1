// CSQLiteDB's bulk inserts: rows of cells inserted through one prepared
// statement in one transaction (or a savepoint inside the caller's), and the
// bracket that lets a caller step such a statement itself.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteConnection.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/db/SQLiteScope.h"

using corvane::sqlite_scope::BeginScope;
using corvane::sqlite_scope::CommitScope;
using corvane::sqlite_scope::RollbackScope;
using corvane::sqlite_scope::ScopeState;

int CSQLiteDB::StepInsert(sqlite3_stmt* s, int64_t* key) {
  *key = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  // A row ignored by "insert or ignore" changes nothing and gets no key.
  if (rc == SQLITE_DONE && sqlite3_changes(sqlite3_db_handle(s)) > 0)
    *key = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
  // Nothing of this row stays bound, so no pointer into the caller's cells
  // outlives the call.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc;
}

int CSQLiteDB::FastInsertData(const char* sql, const std::vector<std::string>& declaredTypes,
                              const std::vector<void*>& row, int intWidth, int64_t* newKey) {
  if (newKey) *newKey = 0;
  if (declaredTypes.size() != row.size())
    return NoteFailure(MERGE_ERR_FAILED, corvane::DoingSql("inserting by", sql),
                       (std::to_string(row.size()) + " cells for " + std::to_string(declaredTypes.size()) +
                        " types")
                           .c_str());
  std::vector<std::vector<void*>> rows(1, row);
  std::vector<int64_t> keys;
  int rc = InsertLayout(sql, CellFormsOf(declaredTypes), rows, intWidth, &keys,
                        /*skipRefused=*/false);
  if (rc == SQLITE_OK && newKey) *newKey = keys[0];
  return rc;
}

int CSQLiteDB::InsertRows(const char* sql, const std::vector<std::string>& declaredTypes,
                          const std::vector<std::vector<void*>>& rows, int intWidth,
                          std::vector<int64_t>* keys) {
  return InsertLayout(sql, CellFormsOf(declaredTypes), rows, intWidth, keys, /*skipRefused=*/true);
}

int CSQLiteDB::InsertLayout(const char* sql, const std::vector<CellForm>& forms,
                            const std::vector<std::vector<void*>>& rows, int intWidth,
                            std::vector<int64_t>* keys, bool skipRefused) {
  if (keys) keys->assign(rows.size(), 0);
  // Every row is checked before anything runs, so a malformed batch changes nothing.
  for (const auto& row : rows)
    if (row.size() < forms.size())
      return NoteFailure(MERGE_ERR_FAILED, corvane::DoingSql("inserting by", sql), "a row has fewer cells than types");
  sqlite3* h = Handle();
  if (!h || !sql) return NoteFailure(SQLITE_MISUSE, corvane::DoingSql("inserting by", sql));

  CSQLiteTransaction tx(*this);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return rc;
  CSQLiteStatement st;
  rc = st.Prepare(*this, sql);
  if (rc != SQLITE_OK) return rc;
  if (st.ParameterCount() != static_cast<int>(forms.size()))
    return NoteFailure(SQLITE_RANGE, corvane::DoingSql("inserting by", sql),
                       (std::to_string(forms.size()) + " types for " + std::to_string(st.ParameterCount()) +
                        " parameters")
                           .c_str());

  std::vector<int64_t> got(rows.size(), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    rc = BindRow(st.Handle(), forms, rows[r], intWidth);
    if (rc != SQLITE_OK) {
      NoteFailure(rc, corvane::DoingSql(("binding row " + std::to_string(r + 1) + " of").c_str(), sql));
      st.Reset();
      return rc;
    }
    rc = StepInsert(st.Handle(), &got[r]);
    if (rc == SQLITE_DONE) continue;
    // A row a constraint refuses is passed over; any other failure (full
    // disk, I/O, busy, corrupt) undoes the whole batch. So does a conflict
    // clause that rolled the transaction back itself ("or rollback").
    if (rc == SQLITE_CONSTRAINT && skipRefused && !sqlite3_get_autocommit(h)) continue;
    return NoteFailure(rc, corvane::DoingSql(("inserting row " + std::to_string(r + 1) + " by").c_str(), sql));
  }
  st.Finalize();
  rc = tx.Commit();
  if (rc != SQLITE_OK) return rc;
  if (keys) *keys = std::move(got);
  return SQLITE_OK;
}

int CSQLiteDB::BeginAndPrepare(const char* sql, sqlite3_stmt** statement) {
  const std::string doing = corvane::DoingSql("beginning a bulk insert by", sql);
  if (!statement) return NoteFailure(SQLITE_MISUSE, doing, "no statement to fill");
  *statement = nullptr;
  sqlite3* h = Handle();
  if (!h || !sql) return NoteFailure(SQLITE_MISUSE, doing);
  if (conn_->bulk != ScopeState::None) return NoteFailure(SQLITE_MISUSE, doing, "a bulk insert is open");
  ScopeState state;
  int rc = BeginScope(h, &state);
  if (rc != SQLITE_OK) return NoteFailure(rc, doing);
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && !s) NoteFailure(rc = SQLITE_ERROR, doing, "no statement in the text");
  else NoteFailure(rc, doing);
  if (rc != SQLITE_OK) {
    RollbackScope(h, state);
    return rc;
  }
  conn_->bulk = state;
  *statement = s;
  return SQLITE_OK;
}

int CSQLiteDB::CommitAndFinalize(sqlite3_stmt* statement) {
  if (statement) {
    // A statement left mid-way would keep the commit from completing.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  sqlite3* h = Handle();
  std::string why;
  int rc = h ? CommitScope(h, conn_->bulk, &why) : SQLITE_MISUSE;
  NoteFailure(rc, "committing a bulk insert", why.empty() ? nullptr : why.c_str());
  if (conn_) conn_->bulk = ScopeState::None;
  int frc = sqlite3_finalize(statement);
  return rc != SQLITE_OK ? rc : frc;
}

int CSQLiteDB::RollbackAndFinalize(sqlite3_stmt* statement) {
  if (statement) sqlite3_reset(statement);
  sqlite3* h = Handle();
  if (h) RollbackScope(h, conn_->bulk);
  if (conn_) conn_->bulk = ScopeState::None;
  sqlite3_finalize(statement);
  return h ? SQLITE_OK : SQLITE_MISUSE;
}
