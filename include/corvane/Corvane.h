// The merger interface a host application uses.
//
// A host asks CMergeBase::MergeFactory for a merger by type code, optionally
// registers a progress callback, then either calls MergeAllData(destination,
// source) or sets both paths and drives the finer merges. Every operation
// returns an int result code (MergeResult.h). The host owns the merger and
// deletes it through the returned pointer.
//
//   CMergeBase* m = CMergeBase::MergeFactory(3);        // WhatsApp chat store
//   m->setCallBack(&OnProgress, this);
//   int rc = m->MergeAllData("/data/dst/ChatStorage.sqlite",
//                            "/data/src/ChatStorage.sqlite");
//   delete m;
//
// Thread safety: one operation of a merger runs at a time, on the caller's
// thread, and the progress callback is called on that thread. stopMerge() may
// be called from any thread (or from the callback) while a merge runs: it only
// sets an atomic flag that the merge tests between its steps.
//
// A merge writes its destination in place, inside one SQLite transaction on
// each destination file, committed only when the merge returns MERGE_OK: a
// failure, a stop or a killed process leaves the old content, and nothing is
// created beside the destination but SQLite's own -journal, -wal and -shm.
// The working-copy operations below are for a host that drives a copy of
// its own; no merge needs them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "corvane/MergeResult.h"
#include "corvane/export.h"

// Progress in percent and the host's context pointer from setCallBack.
typedef void (*MergeProgressCallback)(int percent, void* context);

// One message described field by field for MergeMessageData: column name to a
// pointer to its value. Each merger documents the keys it reads, the types
// pointed to, and which buffers it takes over.
typedef std::map<std::string, void*> MessageFieldMap;

// A new random guid (a version 4 UUID) in upper case, 36 characters and a
// NUL, as the iOS Messages store writes a message's or a chat's: malloc'ed,
// the caller frees it with free(). Null when no random bytes or no memory
// could be had.
CORVANE_API char* GUID_Generator();

namespace corvane {
struct WorkingCopy;
}  // namespace corvane

// Type codes understood by MergeFactory.
enum : int {
  MERGE_TYPE_MESSAGES = 1,        // iOS Messages (sms.db)
  MERGE_TYPE_WHATSAPP = 3,        // WhatsApp chat store (ChatStorage.sqlite)
  MERGE_TYPE_WECHAT = 4,          // WeChat messages and contacts
  MERGE_TYPE_WECHAT_SESSION = 5,  // WeChat session list (SessionAbstract)
};

class CORVANE_API CIMergeBase {
 public:
  virtual int MergeAllData(std::string destination, std::string source) = 0;
  virtual int MergeMessage(std::string destination, std::string source, std::string a,
                           std::string b) = 0;
  virtual int MergeMessageData(std::string destination, std::string source,
                               MessageFieldMap fields) = 0;
  virtual int MergeChatSession(std::string destination, std::string source, std::string a,
                               std::string b) = 0;
  virtual void setCallBack(MergeProgressCallback fn, void* context) = 0;
  virtual void stopMerge() = 0;
  virtual void SetDestDBFilePath(std::string path) = 0;
  virtual void SetSourceDBFilePath(std::string path) = 0;
  virtual int SafeAtoi(char* text) = 0;
  virtual double SafeAtof(char* text) = 0;
  virtual void SafeGetBlob(void*& out, void* in) = 0;
  virtual void SafeGetText(char*& out, char* in) = 0;
  virtual void SafeFree(void*& p) = 0;
  virtual void CreateDestDBtempPath(std::string destination) = 0;
  virtual void RemoveDestDBtempPath() = 0;
  virtual void CoverDestDB(std::string destination) = 0;
  virtual ~CIMergeBase() {}
};

class CORVANE_API CMergeBase : public CIMergeBase {
 public:
  // A new merger of the kind the code names (MERGE_TYPE_*), or null for any
  // other code. The caller owns it.
  static CMergeBase* MergeFactory(int type);

  CMergeBase();

  int MergeAllData(std::string destination, std::string source) override;
  int MergeMessage(std::string destination, std::string source, std::string a,
                   std::string b) override;
  int MergeMessageData(std::string destination, std::string source,
                       MessageFieldMap fields) override;
  int MergeChatSession(std::string destination, std::string source, std::string a,
                       std::string b) override;
  void setCallBack(MergeProgressCallback fn, void* context) override;
  void stopMerge() override;
  void SetDestDBFilePath(std::string path) override;
  void SetSourceDBFilePath(std::string path) override;

  // Cell-to-field helpers. SafeAtoi/SafeAtof give 0 for null; SafeGetText
  // copies a non-empty text into a new malloc'ed buffer (null otherwise);
  // SafeGetBlob copies a length-prefixed blob (null when absent or empty);
  // SafeFree frees and nulls.
  int SafeAtoi(char* text) override;
  double SafeAtof(char* text) override;
  void SafeGetBlob(void*& out, void* in) override;
  void SafeGetText(char*& out, char* in) override;
  void SafeFree(void*& p) override;

  // The working copy, for a host that merges through a copy itself (the
  // mergers write their destinations in place and never call these):
  // CreateDestDBtempPath makes "temp/<name>" beside the destination through
  // SQLite, so rows still only in its -wal are included (destDBtempPath stays
  // empty when it cannot: a missing or read-only destination, one that is not
  // a database, or a file already at "temp/<name>" or beside it, which is
  // never overwritten; the reason is in LastWorkingCopyResult()).
  // CoverDestDB puts it back over the destination in one SQLite transaction
  // (old or new content, never half; stale side files are not replayed); what
  // another program committed to the destination meanwhile is overwritten.
  // The result is in LastCoverResult(). RemoveDestDBtempPath deletes the copy
  // and its side files, and the folders made for it when empty; it then
  // empties both members. A copy still present is removed when the merger is
  // deleted.
  void CreateDestDBtempPath(std::string destination) override;
  void RemoveDestDBtempPath() override;
  void CoverDestDB(std::string destination) override;

  ~CMergeBase() override;

  // The result of the last CoverDestDB: 0, or the SQLite code (or -1) of the
  // failed copy back. Whole merges return it when it is not 0.
  int LastCoverResult() const { return lastCoverResult; }
  // Why the last merge could not open its destination for writing (or the
  // last CreateDestDBtempPath made no working copy): 0 when it could, else
  // the SQLite code of the cause (5 locked by another program past the busy
  // timeout, 8 read-only file, folder or medium, 11 corrupt, 13 disk full,
  // 14 missing or not a regular file, 26 not a database) or MERGE_ERR_PARAM
  // (the path names no file, or two destination files are one). A whole
  // merge then returns MERGE_ERR_PARAM.
  // LastCoverResult is also the last merge's commit result.
  int LastWorkingCopyResult() const { return lastWorkingCopyResult; }
  // The last failure to open, lock or commit the destination (or of the
  // working copy, made or put back) in words, naming the file; empty after
  // success.
  const std::string& LastWorkingCopyError() const { return lastWorkingCopyError; }

  // What the last merge operation of this merger came to, beside its result
  // code. LastMergeError: why it failed, in words, naming the file, table or
  // function it concerns; empty after one that succeeded. LastRefusedRows:
  // the source rows the destination refused (a constraint or a trigger),
  // counted per table; such a row is left out by design and the merge can
  // still succeed. Both are cleared when an operation starts.
  const std::string& LastMergeError() const { return lastMergeError; }
  const std::map<std::string, long long>& LastRefusedRows() const { return lastRefusedRows; }

 protected:
  // Calls the host's callback, if any, with percent and its context.
  void ReportProgress(int percent) const;

  // For mergers that make and put back their working copies themselves (in
  // a merge session of several files): what LastWorkingCopyResult,
  // LastCoverResult and LastWorkingCopyError then report.
  void NoteWorkingCopyOutcome(int copyResult, int coverResult, const std::string& error);
  // What LastMergeError and LastRefusedRows report (see there).
  void ClearMergeNotes();
  void NoteMergeError(const std::string& why);
  void NoteRefusedRows(const std::string& table, long long count);

  MergeProgressCallback callBack;
  void* callBackContext;
  std::string destDBtempPath;    // full path of the working copy; empty while none
  std::string destDBtempFolder;  // its folder, ending in "/"; empty while none

 private:
  std::shared_ptr<corvane::WorkingCopy> workingCopy;  // the copy at destDBtempPath, if any
  int lastCoverResult = 0;
  int lastWorkingCopyResult = 0;
  std::string lastWorkingCopyError;
  std::string lastMergeError;
  std::map<std::string, long long> lastRefusedRows;
};
