// MergeSession: the connections and the transaction of one merge operation.
//
// A merge writes each destination in place, inside one SQLite transaction
// on that file: Stage opens the destination read-write (never creating it)
// and takes its write lock at once (BEGIN IMMEDIATE, waiting up to the busy
// timeout for another writer); every step of the merge then runs on that
// connection, the engine's own transactions joining it (SQLiteScope.h).
// Commit commits when the merge succeeded. Every other way out (a failure,
// a stop, an exception, the session's end) rolls back, and a killed process
// leaves what SQLite recovers from its journal or WAL: the old content. So
// the destination holds its old or its merged content, nothing is created
// beside it but SQLite's own -journal, -wal and -shm, and the user's file
// keeps its journal mode and its synchronous setting (the commit is as
// durable as that file's own).
//
// Other programs meanwhile: in WAL mode their readers see the old content
// until the commit; in rollback-journal mode they read until the commit
// needs the file to itself (it waits up to the busy timeout for their reads
// to end, then gives SQLITE_BUSY with nothing written). A writer waits for
// the commit up to its own busy timeout; one that holds the destination
// when the merge starts makes Stage wait up to the busy timeout, then fail.
//
// Several destination files (WeChat's messages and contacts): in
// rollback-journal mode they are one connection and one transaction
// (StageWithAttached), and SQLite commits them together. A WAL file commits
// on its own, so there each is staged apart and they commit in staging
// order: a failure before the first commit leaves all as they were, and a
// failure between two commits leaves the earlier ones merged (the merger
// orders its files so that the next merge of the same pair completes that
// state).
//
//   MergeSession session;
//   CSQLiteDB dest, source;
//   if (Status s = session.Stage(destinationPath, &dest); !s.ok()) return s;
//   if (Status s = session.OpenSource(sourcePath, &source); !s.ok()) return s;
//   ... merge through a CopyEngine, end it ...
//   return session.Commit();
//
// The connections handed out share the session's: whatever uses them (a
// CopyEngine) must end before Commit. One thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/Status.h"

struct sqlite3;

namespace corvane {

// How long a merge waits for another connection's lock before giving up.
constexpr int kMergeBusyTimeoutMs = 5000;

enum class ConnectionRole { kWorkingCopy, kSource };
// Runs on every connection the session opens, right after the open (a
// merger registers the SQL functions its stores' triggers call). A failure
// fails the open.
using ConnectionHook = std::function<Status(CSQLiteDB& db, ConnectionRole role)>;

class MergeSession {
 public:
  MergeSession();
  ~MergeSession();
  MergeSession(const MergeSession&) = delete;
  MergeSession& operator=(const MergeSession&) = delete;

  void SetConnectionHook(ConnectionHook hook);

  // Opens the existing destination for writing and begins the merge's
  // transaction on it, holding its write lock. A destination that is not a
  // regular file, cannot be opened, is not a database, cannot be written (a
  // read-only file, folder or medium), is a WAL database with several names
  // (hard links: each name keeps its own -wal) or stays locked by another
  // connection past the busy timeout: MERGE_ERR_PARAM, with SQLite's code of
  // the cause in LastStageResult() and the reason in what; nothing is left
  // beside it. db, when given, shares the connection.
  Status Stage(const std::string& destination, CSQLiteDB* db);
  // Stage for two destination files on one connection: destination is its
  // main database, attached is ATTACHed to it as schema, and one transaction
  // holds both, so SQLite commits them together (in rollback-journal mode;
  // neither may be in WAL mode, where an attached file commits on its own).
  // Each file is checked as Stage checks it.
  Status StageWithAttached(const std::string& destination, const std::string& attached,
                           const std::string& schema, CSQLiteDB* db);
  // Opens a database for writing outside the session's transaction (a
  // working copy the host made with CreateDestDBtempPath); the session
  // neither commits nor rolls it back.
  Status OpenWorkingCopy(const std::string& path, CSQLiteDB* db);
  // Opens a source read-only; it is never created or written. In a session
  // without a working copy it is read as it was at one moment: a WAL source
  // in one read transaction, and a rollback-journal source another program
  // commits to before Commit fails the Commit with SQLITE_BUSY (nothing
  // written).
  Status OpenSource(const std::string& path, CSQLiteDB* db);

  size_t StagedCount() const { return staged_.size(); }

  // Closes the sources, then commits every staged destination in staging
  // order and closes it. 0, or the code of the commit that failed: that
  // destination and those after it are rolled back.
  Status Commit();
  // Rolls every staged destination back and closes every connection.
  void CloseConnections();

  // Why the last Stage failed (0, or the SQLite code of the cause), the
  // last Commit's code, and the last failure of either in words.
  int LastStageResult() const { return stageResult_; }
  int LastCommitResult() const { return commitResult_; }
  // The last Commit failed on a source before any destination committed:
  // another program wrote to it while it was read, or held it locked.
  bool FailedOnASource() const { return failedOnASource_; }
  const std::string& LastError() const { return lastError_; }

 private:
  Status Open(const std::string& path, bool readOnly, CSQLiteDB* db);
  Status StageFailed(int cause, const std::string& why);
  // The checks of a destination file before SQLite sees it (see Stage).
  Status CheckDestination(const std::string& destination, const std::string& other);
  // Its write lock, the transaction begun, and the connection kept.
  Status Begin(CSQLiteDB& conn, const std::string& destination, CSQLiteDB* db);
  Status ReadAtOneMoment(CSQLiteDB& conn, const std::string& path);
  bool IsStaged(const std::string& path) const;  // the same file as a staged destination
  static Status DataVersion(CSQLiteDB& conn, const std::string& path, int64_t* version);

  std::vector<CSQLiteDB> staged_;       // in transaction, in staging order
  std::vector<sqlite3*> joined_;        // their handles, as SQLiteScope knows them
  std::vector<CSQLiteDB> connections_;  // every other connection opened
  std::vector<std::string> stagedFiles_;  // the files staged_ holds locked
  // Rollback-journal sources, with their data_version when opened.
  struct Unpinned {
    CSQLiteDB db;
    std::string path;
    int64_t version;
  };
  std::vector<Unpinned> unpinned_;
  bool workingCopy_ = false;  // OpenWorkingCopy was called
  std::vector<std::string> attachedMain_;  // the main files of StageWithAttached
  int stageResult_ = 0;
  int commitResult_ = 0;
  bool failedOnASource_ = false;
  std::string lastError_;
  ConnectionHook hook_;
};

// The merge's one transaction on a connection that no session staged: the
// host's working copy, which MergeData merges into. The engine's own
// transactions join it, as in a merge in place, so a MergeData that fails
// or is stopped leaves the copy as it was (a retry then merges from the
// start, not from what a stopped run left half done).
//
//   MergeTransaction t(workingCopy);
//   if (Status s = t.Begin(); !s.ok()) return s;
//   ... merge ...
//   return t.Commit();  // every other way out rolls back
class MergeTransaction {
 public:
  explicit MergeTransaction(CSQLiteDB db);
  ~MergeTransaction();
  MergeTransaction(const MergeTransaction&) = delete;
  MergeTransaction& operator=(const MergeTransaction&) = delete;

  // Takes the write lock (BEGIN IMMEDIATE, waiting up to the connection's
  // busy timeout) and begins the transaction the engine's scopes join.
  Status Begin();
  // Commits, unless a joined step was rolled back (then rolls back and
  // fails); the code of the commit that failed otherwise.
  Status Commit();

 private:
  void End(bool commit, Status* result);

  CSQLiteDB db_;
  bool open_ = false;
};

}  // namespace corvane
