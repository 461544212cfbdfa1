#include "merge/engine/MergeSession.h"

#include <sqlite3.h>

#include "corvane/MergeResult.h"
#include "corvane/std_file.h"

namespace corvane {

MergeSession::MergeSession() = default;

MergeSession::~MergeSession() {
  CloseConnections();
  RemoveSaves();
  // In the reverse order of their making: copies sharing a folder leave it
  // to the one that made it.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it)
    if (!it->keep) RemoveWorkingCopy(it->copy);
}

void MergeSession::SetConnectionHook(ConnectionHook hook) { hook_ = std::move(hook); }

Status MergeSession::Open(const std::string& path, bool readOnly, CSQLiteDB* db) {
  CSQLiteDB conn;
  int rc = readOnly ? conn.OpenReadOnlyDB(path.c_str()) : conn.OpenDB(path.c_str());
  if (rc != SQLITE_OK) return Fail(rc, "opening " + path);
  if (!readOnly) {
    // The working copy is ours alone and is discarded unless the merge
    // succeeds, so it needs no fsync; temp tables stay in memory. Inserts
    // into a big table touch pages of all its indexes: a 128 MiB cache keeps
    // them (a bigger one measured no faster on a million messages).
    rc = conn.DoSQLexec(
        "pragma synchronous = off; pragma temp_store = memory; pragma cache_size = -131072");
    if (rc != SQLITE_OK) {
      Status s = SqlFail(rc, conn, "tuning the working copy");
      conn.CloseDB();
      return s;
    }
  }
  if (hook_) {
    Status s = hook_(conn, readOnly ? ConnectionRole::kSource : ConnectionRole::kWorkingCopy);
    if (!s.ok()) {
      conn.CloseDB();
      return s;
    }
  }
  connections_.push_back(conn);
  if (db) *db = conn;
  return {};
}

Status MergeSession::Stage(const std::string& destination, CSQLiteDB* db) {
  Staged staged;
  staged.destination = destination;
  std::string why;
  int rc = MakeWorkingCopy(destination, &staged.copy, &why);
  stageResult_ = rc;
  lastError_ = why;
  if (rc != SQLITE_OK) return Fail(MERGE_ERR_PARAM, "no working copy: " + why);
  staged_.push_back(staged);
  return Open(staged.copy.file, false, db);
}

Status MergeSession::OpenWorkingCopy(const std::string& path, CSQLiteDB* db) {
  return Open(path, false, db);
}

Status MergeSession::OpenSource(const std::string& path, CSQLiteDB* db) {
  return Open(path, true, db);
}

void MergeSession::CloseConnections() {
  for (CSQLiteDB& db : connections_) db.CloseDB();
  connections_.clear();
}

// A copy of the destination's present content in a file claimed beside its
// working copy (named by its marker, so a killed run's save is recognised
// and removed like the copy), through SQLite.
Status MergeSession::SaveDestination(Staged& staged) {
  std::string why;
  int rc = ClaimFileBesideCopy(staged.copy, ".restore", &staged.save, &why);
  if (rc != SQLITE_OK) return Fail(rc, why);
  // Written durably: when a restore fails it is the only copy of what the
  // destination held, and it is kept for the user.
  rc = CopyDatabaseFile(staged.destination, staged.save, CopyTarget::kUserFile);
  if (rc != SQLITE_OK) return Fail(rc, "saving " + staged.destination + " before the copy back");
  return {};
}

void MergeSession::RemoveSaves() {
  for (Staged& s : staged_) {
    if (s.save.empty()) continue;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) STD_FILE_DeleteFileA(s.save + suffix);
    s.save.clear();
  }
}

Status MergeSession::PutBack() {
  CloseConnections();
  Status s = PutBackAll();
  putBackResult_ = s.code;
  lastError_ = s.what;
  return s;
}

Status MergeSession::PutBackAll() {
  // Every destination but the last is saved first, for a failure to write a
  // later one; a failure here writes nothing. Taken before the destinations
  // are locked (a lock keeps readers out too): should anybody write between
  // a save and the lock, the check below refuses the copy back.
  for (size_t i = 0; i + 1 < staged_.size(); ++i) {
    Status s = SaveDestination(staged_[i]);
    if (!s.ok()) {
      RemoveSaves();
      return s;
    }
  }
  // Every destination is locked and checked unchanged since its copy was
  // made before any is written, so the only failure left between two files
  // is one of writing.
  std::vector<PendingCopyBack> pending(staged_.size());
  for (size_t i = 0; i < staged_.size(); ++i) {
    std::string why;
    int rc = BeginCopyBack(staged_[i].copy, staged_[i].destination, &pending[i], &why);
    if (rc != SQLITE_OK) {
      RemoveSaves();
      return Fail(rc, why);
    }
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    std::string why;
    int rc = FinishCopyBack(&pending[i], &why);
    if (rc == SQLITE_OK) continue;
    Status failed = Fail(rc, why);
    for (size_t j = i + 1; j < staged_.size(); ++j) pending[j].Abandon();
    for (size_t j = 0; j < i; ++j) {
      int restored = CopyDatabaseFile(staged_[j].save, staged_[j].destination, CopyTarget::kUserFile);
      if (restored == SQLITE_OK) {
        failed.what += "; " + staged_[j].destination + " was put back to what it held";
      } else {
        failed.what += "; restoring " + staged_[j].destination + " failed too (" +
                       std::to_string(restored) + "): its old content is in " + staged_[j].save;
        // Kept with its copy: the only copy of what the destination held.
        staged_[j].save.clear();
        staged_[j].keep = true;
      }
    }
    RemoveSaves();
    return failed;
  }
  RemoveSaves();
  return {};
}

}  // namespace corvane
