#include "merge/engine/MergeSession.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "corvane/MergeResult.h"
#include "corvane/std_file.h"

namespace corvane {

MergeSession::MergeSession() = default;

MergeSession::~MergeSession() {
  CloseConnections();
  RemoveSaves();
  // In the reverse order of their making: copies sharing a folder leave it
  // to the one that made it.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) RemoveWorkingCopy(it->copy);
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
  int rc = MakeWorkingCopy(destination, &staged.copy);
  if (rc != SQLITE_OK)
    return Fail(MERGE_ERR_PARAM, "no working copy of " + destination + " (" + std::to_string(rc) + ")");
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

// A copy of the destination's present content beside its working copy,
// through SQLite, in a file claimed so that nobody's file is overwritten.
Status MergeSession::SaveDestination(Staged& staged) {
  const std::string save = staged.copy.file + ".restore";
  const int fd = open(save.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(MERGE_ERR_PARAM, "cannot save " + staged.destination + " at " + save);
  close(fd);
  staged.save = save;
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  int rc = OpenDatabaseReadOnly(staged.destination, &from);
  if (rc == SQLITE_OK) rc = sqlite3_open_v2(save.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = BackupDatabase(from, to);
  const int closed = sqlite3_close(to);
  sqlite3_close(from);
  if (rc == SQLITE_OK) rc = closed;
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
  // Every destination but the last is saved first: a failure here writes nothing.
  for (size_t i = 0; i + 1 < staged_.size(); ++i) {
    Status s = SaveDestination(staged_[i]);
    if (!s.ok()) {
      RemoveSaves();
      return s;
    }
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    int rc = CopyBackWorkingCopy(staged_[i].copy.file, staged_[i].destination);
    if (rc == SQLITE_OK) continue;
    Status failed = Fail(rc, "putting the working copy back over " + staged_[i].destination);
    for (size_t j = 0; j < i; ++j) {
      int restored = CopyBackWorkingCopy(staged_[j].save, staged_[j].destination);
      if (restored != SQLITE_OK) {
        failed.what += "; restoring " + staged_[j].destination + " failed too (" +
                       std::to_string(restored) + "): its old content is in " + staged_[j].save;
        staged_[j].save.clear();  // kept: the only copy of what the destination held
      }
    }
    RemoveSaves();
    return failed;
  }
  RemoveSaves();
  return {};
}

}  // namespace corvane
