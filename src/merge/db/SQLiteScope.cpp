#include "merge/db/SQLiteScope.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

namespace corvane {
namespace sqlite_scope {
namespace {

int Exec(sqlite3* h, const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); }

// Connections in a merge's transaction -> whether a joined scope failed.
// Merges may run on several threads at once.
std::mutex joinedMutex;
std::map<sqlite3*, bool>& Joined() {
  static std::map<sqlite3*, bool> joined;
  return joined;
}

bool IsJoined(sqlite3* h) {
  std::lock_guard<std::mutex> lock(joinedMutex);
  return Joined().count(h) != 0;
}

}  // namespace

void JoinScopes(sqlite3* h) {
  std::lock_guard<std::mutex> lock(joinedMutex);
  Joined()[h] = false;
}

void LeaveScopes(sqlite3* h) {
  std::lock_guard<std::mutex> lock(joinedMutex);
  Joined().erase(h);
}

bool ScopeFailed(sqlite3* h) {
  std::lock_guard<std::mutex> lock(joinedMutex);
  auto it = Joined().find(h);
  return it != Joined().end() && it->second;
}

int BeginScope(sqlite3* h, ScopeState* state) {
  *state = ScopeState::None;
  if (!h) return SQLITE_MISUSE;
  if (IsJoined(h)) {
    if (!sqlite3_get_autocommit(h)) {
      *state = ScopeState::Joined;
      return SQLITE_OK;
    }
    // SQLite itself ended the merge's transaction (an I/O error, a full disk
    // or no memory rolls it back), and the failure that did it was passed
    // over. Each write from here would commit alone: the scope fails, and so
    // does the merge's commit.
    std::lock_guard<std::mutex> lock(joinedMutex);
    Joined()[h] = true;
    return SQLITE_ABORT;
  }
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
  if (state == ScopeState::Joined) {
    std::lock_guard<std::mutex> lock(joinedMutex);
    auto it = Joined().find(h);
    if (it != Joined().end()) it->second = true;
  } else if (state == ScopeState::Began) {
    // SQLite may already have rolled back on its own (full disk, I/O error).
    if (!sqlite3_get_autocommit(h)) Exec(h, "rollback");
  } else if (state == ScopeState::Savepoint) {
    Exec(h, "rollback to corvane_scope");
    Exec(h, "release corvane_scope");
  }
}

// A failed commit (a deferred foreign key, a full disk, a busy lock) is
// rolled back so that no transaction of ours stays open.
int CommitScope(sqlite3* h, ScopeState state, std::string* why) {
  if (state == ScopeState::None || state == ScopeState::Joined) return SQLITE_OK;
  if (!h) return SQLITE_MISUSE;
  int rc = Exec(h, state == ScopeState::Began ? "commit" : "release corvane_scope");
  if (rc != SQLITE_OK) {
    if (why) *why = sqlite3_errmsg(h);
    RollbackScope(h, state);
  }
  return rc;
}

}  // namespace sqlite_scope
}  // namespace corvane
