#include "merge/engine/MergeSession.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/DatabaseFiles.h"
#include "merge/db/SQLiteScope.h"

namespace corvane {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A connection opened for the session (s says whether it was): kept until
// the session ends, and handed out through db when asked for.
Status Keep(Status s, const CSQLiteDB& conn, std::vector<CSQLiteDB>& kept, CSQLiteDB* db) {
  if (s.ok()) kept.push_back(conn);
  if (s.ok() && db) *db = conn;
  return s;
}

// Statistics an app gathered long ago (ANALYZE while its tables held a row
// or two, or the same value everywhere) make SQLite take every table for a
// row or two and every index for one that narrows nothing, and then scan
// whole tables where an index or the rowid serves: a merge, and the app's
// own triggers it runs, cost tens of times more. The merge plans with
// SQLite's own estimates instead, as on a store never ANALYZEd: inside a
// write transaction that is then rolled back whole (so that not a byte of
// any file changes), the statistics are emptied and loaded (none). They are
// loaded again only with the schema, which nothing reloads while the merge
// holds the write lock. *setAside: whether there were any.
Status PlanWithoutStatistics(CSQLiteDB& conn, bool* setAside) {
  *setAside = false;
  std::vector<std::string> schemas;
  {
    CSQLiteStatement q;
    int rc = q.Prepare(conn, "select name from pragma_database_list where name <> 'temp'");
    while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      schemas.push_back(q.ColumnString(0));
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, conn, "listing the destination's files");
  }
  for (const std::string& schema : schemas) {
    std::string quoted;
    QuoteIdentifier(schema, quoted);
    CSQLiteStatement has;
    int rc = has.Prepare(conn, "select count(*) from " + quoted +
                                   ".sqlite_master where type = 'table' and name = 'sqlite_stat1'");
    if (rc == SQLITE_OK) rc = has.Step();
    if (rc != SQLITE_ROW)
      return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, conn, "reading the destination's statistics");
    if (has.ColumnInt64(0) == 0) continue;
    has.Finalize();
    rc = conn.Exec("delete from " + quoted + ".sqlite_stat1");
    if (rc == SQLITE_OK) rc = conn.Exec("analyze " + quoted + ".sqlite_master");
    if (rc != SQLITE_OK) return SqlFail(rc, conn, "setting the destination's statistics aside");
    *setAside = true;
  }
  return {};
}

}  // namespace

MergeSession::MergeSession() = default;

MergeSession::~MergeSession() { CloseConnections(); }

void MergeSession::SetConnectionHook(ConnectionHook hook) { hook_ = std::move(hook); }

Status MergeSession::Open(const std::string& path, bool readOnly, CSQLiteDB* db) {
  CSQLiteDB conn;
  // Both with the busy timeout: a source may be briefly locked too (another
  // reader's check that it may remove the side files it made).
  int rc = readOnly ? conn.OpenReadOnlyDB(path.c_str(), kMergeBusyTimeoutMs)
                    : conn.OpenExistingDB(path.c_str(), kMergeBusyTimeoutMs);
  if (rc != SQLITE_OK) return SqlFail(rc, conn, "opening " + path);
  if (!readOnly) {
    // Only this connection is tuned, never the file: inserts into a big
    // table touch pages of all its indexes, and a 128 MiB cache keeps them
    // (a bigger one measured no faster on a million messages); temporary
    // tables stay in memory.
    rc = conn.DoSQLexec("pragma temp_store = memory; pragma cache_size = -131072");
    if (rc != SQLITE_OK) {
      Status s = SqlFail(rc, conn, "tuning the connection to " + path);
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
  if (db) *db = conn;
  return {};
}

Status MergeSession::StageFailed(int cause, const std::string& why) {
  stageResult_ = cause;
  lastError_ = why;
  return Fail(MERGE_ERR_PARAM, why);
}

Status MergeSession::CheckDestination(const std::string& destination, const std::string& other) {
  if (destination.empty()) return StageFailed(MERGE_ERR_PARAM, "the destination path is empty");
  // Checked before SQLite sees the path: a FIFO would block its open, and a
  // read-write open of a read-only file would quietly read only.
  struct stat st;
  if (stat(destination.c_str(), &st) != 0) {
    return StageFailed(SQLITE_CANTOPEN, "the destination " + destination + " cannot be opened: " +
                                            std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return StageFailed(SQLITE_CANTOPEN, "the destination " + destination + " is not a regular file");
  if (access(destination.c_str(), W_OK) != 0) {
    return StageFailed(SQLITE_READONLY, "the destination " + destination +
                                            " cannot be written (a read-only file or medium)");
  }
  const std::string folder = FolderOf(destination);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return StageFailed(SQLITE_READONLY, "the folder " + folder + " of the destination cannot be written" +
                                            " (SQLite keeps its journal beside the file)");
  }
  if (st.st_nlink > 1 && dbfiles::InWalMode(destination)) {
    // SQLite keeps a WAL database's -wal beside the name it was opened by:
    // what another name (a hard link) commits would be invisible here.
    return StageFailed(SQLITE_CANTOPEN, "the destination " + destination + " is a WAL database with " +
                                            std::to_string(st.st_nlink) +
                                            " names (hard links), each with its own -wal; merge into a "
                                            "file of one name");
  }
  std::vector<std::string> others;
  for (const CSQLiteDB& staged : staged_) {
    const char* name = sqlite3_db_filename(staged.Handle(), "main");
    if (name) others.push_back(name);
  }
  if (!other.empty()) others.push_back(other);
  for (const std::string& name : others) {
    struct stat o;
    if (stat(name.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) {
      return StageFailed(MERGE_ERR_PARAM, "the destination " + destination + " is the same file as " + name);
    }
  }
  return {};
}

Status MergeSession::Begin(CSQLiteDB& conn, const std::string& destination, CSQLiteDB* db) {
  // The write lock now, before any work: a destination another program
  // writes is found at once, and nobody can commit between what the merge
  // reads and what it writes.
  int rc = conn.Exec("begin immediate");
  bool setAside = false;
  if (rc == SQLITE_OK) {
    Status planned = PlanWithoutStatistics(conn, &setAside);
    if (!planned.ok()) {
      conn.CloseDB();  // rolls the statistics back
      return StageFailed(planned.code, "cannot begin writing " + destination + ": " + planned.what);
    }
  }
  // Nothing was read yet: another program may commit in between.
  if (rc == SQLITE_OK && setAside) rc = conn.Exec("rollback");
  if (rc == SQLITE_OK && setAside) rc = conn.Exec("begin immediate");
  if (rc != SQLITE_OK) {
    const std::string why = (rc & 0xFF) == SQLITE_BUSY
                                ? "the destination " + destination + " is locked by another program"
                                : "cannot begin writing " + destination + ": " + conn.LastErrorMessage();
    conn.CloseDB();
    return StageFailed(rc & 0xFF, why);
  }
  sqlite_scope::JoinScopes(conn.Handle());
  joined_.push_back(conn.Handle());
  staged_.push_back(conn);
  if (db) *db = conn;
  return {};
}

Status MergeSession::Stage(const std::string& destination, CSQLiteDB* db) {
  stageResult_ = 0;
  lastError_.clear();
  Status s = CheckDestination(destination, "");
  if (!s.ok()) return s;
  CSQLiteDB conn;
  s = Open(destination, false, &conn);
  if (!s.ok()) return StageFailed(s.code, "the destination: " + s.what);
  if (sqlite3_db_readonly(conn.Handle(), "main") == 1) {
    conn.CloseDB();
    return StageFailed(SQLITE_READONLY, "the destination " + destination +
                                            " cannot be written (a read-only file or medium)");
  }
  s = Begin(conn, destination, db);
  if (s.ok()) stagedFiles_.push_back(destination);
  return s;
}

Status MergeSession::StageWithAttached(const std::string& destination, const std::string& attached,
                                       const std::string& schema, CSQLiteDB* db) {
  stageResult_ = 0;
  lastError_.clear();
  Status s = CheckDestination(destination, attached);
  if (s.ok()) s = CheckDestination(attached, destination);
  if (!s.ok()) return s;
  CSQLiteDB conn;
  s = Open(destination, false, &conn);
  if (!s.ok()) return StageFailed(s.code, "the destination: " + s.what);
  // Before the transaction: SQLite attaches no database inside one. The
  // name is bound, never written into the statement.
  int rc = conn.Exec("attach database ? as " + schema, {SQLParam(FileNameForSQLite(attached))});
  if (rc == SQLITE_OK) rc = conn.Exec("select count(*) from " + schema + ".sqlite_master");
  if (rc != SQLITE_OK) {
    const std::string why = "the destination " + attached + ": " + conn.LastErrorMessage();
    conn.CloseDB();
    return StageFailed(rc & 0xFF, why);
  }
  for (const auto& file : {std::make_pair(std::string("main"), destination), std::make_pair(schema, attached)}) {
    if (sqlite3_db_readonly(conn.Handle(), file.first.c_str()) == 1) {
      conn.CloseDB();
      return StageFailed(SQLITE_READONLY, "the destination " + file.second +
                                              " cannot be written (a read-only file or medium)");
    }
  }
  s = Begin(conn, destination + " and " + attached, db);
  if (s.ok()) stagedFiles_.insert(stagedFiles_.end(), {destination, attached});
  // Both files locked, and any commit a killed run left half-way rolled back
  // by SQLite: what super-journal is still there is nobody's.
  if (s.ok()) attachedMain_.push_back(destination);
  if (s.ok()) dbfiles::RemoveOrphanSuperJournals(destination);
  return s;
}

Status MergeSession::OpenWorkingCopy(const std::string& path, CSQLiteDB* db) {
  // The host's calls on a working copy each read the source anew.
  workingCopy_ = true;
  CSQLiteDB conn;
  return Keep(Open(path, false, &conn), conn, connections_, db);
}

Status MergeSession::OpenSource(const std::string& path, CSQLiteDB* db) {
  CSQLiteDB conn;
  Status s = Open(path, true, &conn);
  if (s.ok() && !workingCopy_) s = ReadAtOneMoment(conn, path);
  if (!s.ok()) conn.CloseDB();
  return Keep(s, conn, connections_, db);
}

// A source another program writes during the merge must not be read half
// before and half after its commit (a message copied without the chat it
// arrived with). A WAL source is read in one read transaction, which blocks
// none of its writers; a rollback-journal one would block them all for the
// whole merge, so there a commit in the meantime fails the merge instead.
Status MergeSession::ReadAtOneMoment(CSQLiteDB& conn, const std::string& path) {
  CSQLiteStatement q;
  int rc = q.Prepare(conn, "pragma journal_mode");
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc != SQLITE_ROW)
    return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, conn, "reading the journal mode of " + path);
  const bool wal = sqlite3_stricmp(q.ColumnString(0).c_str(), "wal") == 0;
  q.Finalize();
  if (wal) {
    rc = conn.Exec("begin");
    if (rc == SQLITE_OK) rc = conn.Exec("select count(*) from sqlite_master");
    return rc == SQLITE_OK ? Status() : SqlFail(rc, conn, "beginning to read " + path);
  }
  int64_t version = 0;
  Status s = DataVersion(conn, path, &version);
  if (s.ok()) unpinned_.push_back({conn, path, version});
  return s;
}

bool MergeSession::IsStaged(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  for (const std::string& name : stagedFiles_) {
    struct stat o;
    if (stat(name.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) return true;
  }
  return false;
}

Status MergeSession::DataVersion(CSQLiteDB& conn, const std::string& path, int64_t* version) {
  CSQLiteStatement q;
  int rc = q.Prepare(conn, "pragma data_version");
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc != SQLITE_ROW) return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, conn, "reading " + path);
  *version = q.ColumnInt64(0);
  return {};
}

void MergeSession::CloseConnections() {
  unpinned_.clear();
  for (CSQLiteDB& db : connections_) db.CloseDB();
  connections_.clear();
  // By the handles kept at Stage, before any closes: a connection another
  // copy already closed answers no handle, and its mark must not outlive it
  // (a later connection may get the same address).
  for (sqlite3* h : joined_) sqlite_scope::LeaveScopes(h);
  joined_.clear();
  for (CSQLiteDB& db : staged_) {
    // Explicitly, before the close: a statement still alive would keep the
    // connection, and with it the transaction, open past CloseDB.
    if (!db.InAutocommit()) (void)db.Exec("rollback");
    db.CloseDB();
  }
  staged_.clear();
  stagedFiles_.clear();
  // A commit that failed half-way (a full disk) may leave its super-journal.
  for (const std::string& main : attachedMain_) dbfiles::RemoveOrphanSuperJournals(main);
  attachedMain_.clear();
}

Status MergeSession::Commit() {
  Status result;
  failedOnASource_ = false;
  for (Unpinned& u : unpinned_) {
    // A source that is one of the destinations cannot have changed: the
    // merge's own write lock keeps every other writer out. Reading it now
    // would wait for that very lock once the merge's writes spilled to it.
    if (IsStaged(u.path)) continue;
    int64_t now = 0;
    result = DataVersion(u.db, u.path, &now);
    if (result.ok() && now != u.version)
      result = Fail(SQLITE_BUSY, "another program wrote to the source " + u.path +
                                     " while it was read; nothing was merged");
    // A source a writer holds locked fails the check too, and is no commit's failure.
    failedOnASource_ = !result.ok();
    if (!result.ok()) break;
  }
  unpinned_.clear();
  // The sources first: in rollback-journal mode a source that is the
  // destination itself would otherwise hold the read lock the commit waits for.
  for (CSQLiteDB& db : connections_) db.CloseDB();
  connections_.clear();
  if (!result.ok()) {
    commitResult_ = result.code;
    lastError_ = result.what;
    CloseConnections();
    return result;
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    CSQLiteDB& db = staged_[i];
    const char* name = sqlite3_db_filename(db.Handle(), "main");
    const std::string file = name ? name : "the destination";
    if (sqlite_scope::ScopeFailed(db.Handle())) {
      result = Fail(MERGE_ERR_FAILED, "a step that failed was passed over; " + file + " was not committed");
      break;
    }
    const int rc = db.Exec("commit");
    if (rc == SQLITE_OK) continue;
    result = SqlFail(rc, db, "committing " + file);
    if ((rc & 0xFF) == SQLITE_BUSY)
      result.what = "committing " + file + ": another program kept reading it past the busy timeout";
    if (i > 0) result.what += "; the files before it were committed";
    break;
  }
  commitResult_ = result.code;
  lastError_ = result.what;
  CloseConnections();  // rolls back whatever did not commit
  return result;
}

MergeTransaction::MergeTransaction(CSQLiteDB db) : db_(std::move(db)) {}

MergeTransaction::~MergeTransaction() { End(false, nullptr); }

Status MergeTransaction::Begin() {
  if (open_) return {};
  const int rc = db_.Exec("begin immediate");
  if (rc != SQLITE_OK) return SqlFail(rc, db_, "beginning the merge's transaction");
  sqlite_scope::JoinScopes(db_.Handle());
  open_ = true;
  return {};
}

Status MergeTransaction::Commit() {
  Status result;
  End(true, &result);
  return result;
}

void MergeTransaction::End(bool commit, Status* result) {
  if (!open_) return;
  open_ = false;
  sqlite3* h = db_.Handle();
  if (commit && sqlite_scope::ScopeFailed(h)) {
    commit = false;
    if (result) *result = Fail(MERGE_ERR_FAILED, "a step that failed was passed over; nothing was committed");
  }
  sqlite_scope::LeaveScopes(h);
  if (commit) {
    const int rc = db_.Exec("commit");
    if (rc == SQLITE_OK) return;
    if (result) *result = SqlFail(rc, db_, "committing the merge");
  }
  if (!db_.InAutocommit()) (void)db_.Exec("rollback");
}

}  // namespace corvane
