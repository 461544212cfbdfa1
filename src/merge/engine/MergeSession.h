// MergeSession: the connections and working copies of one merge operation.
//
// A merge never writes a destination directly. The session makes a working
// copy of each destination file it stages (WorkingCopy.h: through SQLite, so
// rows still only in a -wal arrive) and opens it for writing; it opens the
// sources read-only. When the merge succeeded, PutBack puts every staged
// copy back over its destination, together: it first locks every
// destination and checks that nobody wrote to it since its copy was made
// (WorkingCopy.h; nothing is written when one changed), saves each but the
// last beside its copy, then writes them in order; when writing a later
// file fails, the files already written are restored from their saves, so
// the destinations end all old or all merged. Every other
// way out (a failure, a stop, an exception) leaves every destination as it
// was: the destructor closes the connections and removes the copies and the
// saves.
//
// A crash between putting back two files leaves the first merged and the
// second old; the first one's "temp" folder then still holds its working
// copy and its save ("<name>.restore", its content before the merge), and a
// new merge refuses to start there until they are removed.
//
//   MergeSession session;
//   CSQLiteDB messages, contacts, messagesSource, contactsSource;
//   if (Status s = session.Stage(messagesPath, &messages); !s.ok()) return s.code;
//   if (Status s = session.Stage(contactsPath, &contacts); !s.ok()) return s.code;
//   ... OpenSource ..., merge through two CopyEngines, end them ...
//   return session.PutBack().code;
//
// The connections handed out share the session's: whatever uses them (a
// CopyEngine) must end before PutBack. One thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "merge/CSQLiteDB.h"
#include "merge/WorkingCopy.h"
#include "merge/engine/Status.h"

namespace corvane {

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

  // Makes the working copy of destination (the destination is only read)
  // and opens it for writing, tuned for one big writer (it is private to the
  // merge and thrown away on failure). No copy: MERGE_ERR_PARAM, the reason
  // in what; nothing is left behind. db, when given, shares the connection.
  Status Stage(const std::string& destination, CSQLiteDB* db);
  // Opens a working copy made by someone else (CMergeBase's
  // CreateDestDBtempPath) for writing, tuned like a staged one; the session
  // neither puts it back nor removes it.
  Status OpenWorkingCopy(const std::string& path, CSQLiteDB* db);
  // Opens a source read-only; it is never created or written.
  Status OpenSource(const std::string& path, CSQLiteDB* db);

  size_t StagedCount() const { return staged_.size(); }
  const std::string& WorkingCopyPath(size_t i) const { return staged_[i].copy.file; }

  // Closes every connection, then puts every staged copy back over its
  // destination in staging order (see above). 0, or the code of the copy
  // back that failed (the destinations then as they were; what says whether
  // a restore failed too). The copies stay until the session ends.
  Status PutBack();
  // Closes every connection the session opened.
  void CloseConnections();

  // Why the last Stage made no copy (0, or the SQLite code or MERGE_ERR_PARAM
  // of MakeWorkingCopy), the last PutBack's code, and the last failure of
  // either in words.
  int LastStageResult() const { return stageResult_; }
  int LastPutBackResult() const { return putBackResult_; }
  const std::string& LastWorkingCopyError() const { return lastError_; }

 private:
  struct Staged {
    std::string destination;
    WorkingCopy copy;
    std::string save;  // the destination's content before PutBack; "" while none
    bool keep = false;  // a restore failed: the copy and the save stay for the user
  };
  Status Open(const std::string& path, bool readOnly, CSQLiteDB* db);
  Status SaveDestination(Staged& staged);
  void RemoveSaves();

  Status PutBackAll();

  std::vector<Staged> staged_;
  std::vector<CSQLiteDB> connections_;
  int stageResult_ = 0;
  int putBackResult_ = 0;
  std::string lastError_;
  ConnectionHook hook_;
};

}  // namespace corvane
