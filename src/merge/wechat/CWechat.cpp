// CWechat's frame: the path pairs, the merge in place (a merge session with
// a transaction on each destination file, the messages committed first),
// the interface's working copies for a host that drives them, the entry
// points with their checks, progress values and result codes, and the
// dispatcher MergeData. The reading is in CWechatReading.cpp, the
// writing in CWechatWriting.cpp.
#include "merge/wechat/CWechat.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "merge/db/CSQLiteSchema.h"
#include "merge/db/DatabaseFiles.h"
#include "merge/wechat/WeChatNames.h"

using corvane::MergeSession;
using corvane::Status;
using corvane::wechat::SplitPathPair;

const std::string ksUserTag = "#^zhanghao^#";

namespace {

// The schema the destination's contacts are ATTACHed under (rollback mode).
const char kContactsSchema[] = "contacts";

}  // namespace

namespace {

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/') + 1); }

// The halves of a pair as the setters keep them: a text without a separator
// is all message path (the merge then refuses it).
void SplitForSetter(const std::string& pair, std::string* messages, std::string* contacts) {
  const size_t at = pair.find(corvane::wechat::kPathPairSeparator);
  if (at == std::string::npos) {
    *messages = pair;
    contacts->clear();
    return;
  }
  *messages = pair.substr(0, at);
  *contacts = pair.substr(at + sizeof(corvane::wechat::kPathPairSeparator) - 1);
}

}  // namespace

CWechat::CWechat() = default;

CWechat::~CWechat() { RemoveDestDBtempPath(); }

int CWechat::MergeAllData(std::string destination, std::string source) {
  Enter();
  return RunMerge(destination, source, MERGE_KIND_ALL_DATA, "", "");
}

int CWechat::MergeMessage(std::string destination, std::string source, std::string userName,
                          std::string message) {
  Enter();
  if (userName.empty() || message.empty())
    return RefuseArguments(MERGE_ERR_PARAM, userName.empty() ? "no user name" : "no message text");
  return RunMerge(destination, source, MERGE_KIND_MESSAGE, userName, message);
}

int CWechat::MergeChatSession(std::string destination, std::string source, std::string userName,
                              std::string) {
  Enter();
  if (userName.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no user name");
  return RunMerge(destination, source, MERGE_KIND_CHAT_SESSION, userName, "");
}

int CWechat::RunMerge(const std::string& destination, const std::string& source, int kind,
                      const std::string& userName, const std::string& message) {
  // Both arguments must be whole pairs before anything is opened.
  std::string messages, contacts;
  if (!SplitPathPair(destination, &messages, &contacts) ||
      !SplitPathPair(source, &messages, &contacts)) {
    NoteMergeError("a path is not a pair \"<messages>^#^#<contacts>\" of two non-empty paths");
    return MERGE_ERR_PARAM;
  }
  if (int rc = RefuseUnopenablePairs(destination, source)) return rc;
  // The conversation merge reports its 5 once its transactions have begun
  // and reports neither 10 nor 95 and 100.
  const bool whole = kind != MERGE_KIND_CHAT_SESSION;
  // Everything from the first report on: a host's callback may throw too.
  const int result = Guarded([&] {
    if (whole && ReportAndTestStop(5)) return Aborted(Stopped());
    // Every way out rolls back what did not commit and closes the connections.
    struct CleanUp {
      CWechat* merger;
      ~CleanUp() { merger->EndSession(); }
    } cleanUp{this};
    SetDestDBFilePath(destination);
    SetSourceDBFilePath(source);
    const Status staged = BeginInPlace(destination);
    if (ReportAndTestStop(whole ? 10 : 5)) return Aborted(Stopped());
    if (!staged.ok()) {
      NoteMergeError(staged.what);
      return static_cast<int>(whole ? MERGE_ERR_PARAM : MERGE_ERR_NO_WORKING_COPY);
    }
    int r = MergeData(kind, userName, message);
    // A stop seen now still comes before the commit.
    if (whole && stopFlag) return Aborted(Stopped());
    if (r == MERGE_OK && wrote_) {
      Status s = session_->Commit();
      // Attached, the contacts commit in the messages' one commit, which
      // names only the messages' file: a reader of either file holds it up.
      if (!s.ok() && !contactsSchema_.empty() && !session_->FailedOnASource()) {
        s.what = "committing " + destMessageDBPath + " and " + destContactDBPath + " together: " +
                 ((s.code & 0xFF) == SQLITE_BUSY ? "another program kept reading one of them past the busy timeout"
                                                 : s.what);
      }
      NoteWorkingCopyOutcome(0, s.code, s.ok() ? session_->LastError() : s.what);
      if (!s.ok()) {
        std::printf("%s\n", s.what.c_str());
        NoteMergeError(s.what);
      }
      r = s.code;
    }
    EndSession();
    // Committed: a stop now cannot undo that, and is passed over; so is an
    // exception from the host's callback, which would report a failure of a
    // merge that is done.
    if (whole) {
      try {
        ReportProgress(95);
        ReportProgress(100);
      } catch (...) {
      }
    }
    return r;
  });
  if (result != MERGE_OK) ForgetRefusedRows();
  return result;
}

int CWechat::RefuseUnopenablePairs(const std::string& destination, const std::string& source) {
  for (const std::string* pair : {&destination, &source}) {
    // Split where the merge splits it: at the first separator only, for the
    // contacts' path may hold one itself. A text that is no pair is checked
    // whole (the merge then refuses it as no pair).
    std::string messages, contacts;
    const bool split = SplitPathPair(*pair, &messages, &contacts);
    const std::vector<const std::string*> files =
        split ? std::vector<const std::string*>{&messages, &contacts} : std::vector<const std::string*>{pair};
    for (const std::string* file : files) {
      std::string why;
      if (int rc = corvane::dbfiles::CheckOpenable(*file, &why)) {
        NoteMergeError(why);
        return rc;
      }
    }
  }
  return MERGE_OK;
}

Status CWechat::BeginInPlace(const std::string& pair) {
  EndSession();
  wrote_ = false;
  std::string messages, contacts;
  if (!SplitPathPair(pair, &messages, &contacts)) return corvane::Fail(MERGE_ERR_PARAM, "no path pair");
  auto session = std::make_unique<MergeSession>();
  CSQLiteDB messageDB, contactDB;
  // The messages commit first: nearly all that a merge writes is theirs, so
  // a full disk stops that commit, and both files stay as they were. Should
  // the contacts' commit fail after it, the next merge of the pair brings
  // the contacts its conversations lack (a table whose contact is gone gets
  // it back).
  //
  // Where neither file is in WAL mode, both are one transaction instead (the
  // contacts ATTACHed to the messages' connection): SQLite then commits the
  // two together, through its super-journal. A WAL file commits on its own
  // even when attached, so the two commits stay apart there; and SQLite
  // attaches no file of another text encoding, so such a pair commits
  // apart as well.
  contactsSchema_.clear();
  Status s;
  const int messagesEncoding = corvane::dbfiles::TextEncodingOf(messages);
  const int contactsEncoding = corvane::dbfiles::TextEncodingOf(contacts);
  const bool sameEncoding = messagesEncoding == 0 || contactsEncoding == 0 || messagesEncoding == contactsEncoding;
  if (!corvane::dbfiles::InWalMode(messages) && !corvane::dbfiles::InWalMode(contacts) && sameEncoding) {
    s = session->StageWithAttached(messages, contacts, kContactsSchema, &messageDB);
    if (s.ok()) {
      contactDB = messageDB;
      contactsSchema_ = kContactsSchema;
    }
  } else {
    s = session->Stage(messages, &messageDB);
    if (s.ok()) s = session->Stage(contacts, &contactDB);
  }
  NoteWorkingCopyOutcome(session->LastStageResult(), 0, session->LastError());
  if (!s.ok()) {
    std::printf("%s\n", s.what.c_str());
    return s;
  }
  destContactDB = contactDB;
  destMessageDB = messageDB;
  session_ = std::move(session);
  return {};
}

std::string CWechat::DestFriend() const {
  return contactsSchema_.empty() ? "Friend" : contactsSchema_ + ".Friend";
}

void CWechat::EndSession() {
  if (session_) session_->CloseConnections();  // rolls back what did not commit
  CleanData();
  session_.reset();
  contactsSchema_.clear();
}

void CWechat::SetDestDBFilePath(std::string pair) {
  destDBFilePath = pair;
  SplitForSetter(pair, &destMessageDBPath, &destContactDBPath);
}

void CWechat::SetSourceDBFilePath(std::string pair) {
  sourceDBFilePath = pair;
  SplitForSetter(pair, &sourceMessageDBPath, &sourceContactDBPath);
}

void CWechat::CreateDestDBtempPath(std::string pair) {
  // The copies of an earlier round go first, also when no new ones can be
  // made: a MergeData must never write into them.
  RemoveDestDBtempPath();
  contactsSchema_.clear();
  wrote_ = false;
  std::string messages, contacts;
  if (!SplitPathPair(pair, &messages, &contacts)) {
    NoteWorkingCopyOutcome(MERGE_ERR_PARAM, 0,
                           "the destination is not a pair \"<messages>^#^#<contacts>\" of two non-empty paths");
    return;
  }
  // For a host that drives the working copies itself: a copy of each file
  // in "temp" beside it, merged by MergeData and put back by CoverDestDB().
  std::vector<corvane::WorkingCopy> copies(2);
  Status made = corvane::MakeWorkingCopy(contacts, &copies[0]);
  if (made.ok()) {
    made = corvane::MakeWorkingCopy(messages, &copies[1]);
    if (!made.ok()) corvane::RemoveWorkingCopy(copies[0]);
  }
  NoteWorkingCopyOutcome(made.code, 0, made.what);
  if (!made.ok()) {
    std::printf("%s\n", made.what.c_str());
    return;
  }
  auto session = std::make_unique<MergeSession>();
  CSQLiteDB messageCopy, contactCopy;
  Status s = session->OpenWorkingCopy(copies[0].file, &contactCopy);
  if (s.ok()) s = session->OpenWorkingCopy(copies[1].file, &messageCopy);
  if (!s.ok()) {
    // No copies after all: the result says why, not the 0 of their making.
    NoteWorkingCopyOutcome(s.code, 0, s.what);
    std::printf("%s\n", s.what.c_str());
    session.reset();
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) corvane::RemoveWorkingCopy(*it);
    return;
  }
  hostCopies_ = copies;
  destContactDBtempPath = copies[0].file;
  destContactDBtempFolder = FolderOf(destContactDBtempPath);
  destMessageDBtempPath = copies[1].file;
  destMessageDBtempFolder = FolderOf(destMessageDBtempPath);
  destContactDB = contactCopy;
  destMessageDB = messageCopy;
  session_ = std::move(session);
}

void CWechat::RemoveDestDBtempPath() {
  EndSession();
  // In the reverse order of their making: the one that made a shared folder
  // removes it last.
  for (auto it = hostCopies_.rbegin(); it != hostCopies_.rend(); ++it) corvane::RemoveWorkingCopy(*it);
  hostCopies_.clear();
  destMessageDBtempPath.clear();
  destMessageDBtempFolder.clear();
  destContactDBtempPath.clear();
  destContactDBtempFolder.clear();
}

void CWechat::CoverDestDB(std::string pair) {
  std::string messages, contacts;
  if (!SplitPathPair(pair, &messages, &contacts)) {
    coverResult_ = MERGE_ERR_FAILED;
    NoteWorkingCopyOutcome(0, MERGE_ERR_FAILED,
                           "the destination is not a pair \"<messages>^#^#<contacts>\" of two non-empty paths");
    return;
  }
  // Both copies over one file would leave it holding the contacts alone.
  struct stat m, c;
  if (stat(messages.c_str(), &m) == 0 && stat(contacts.c_str(), &c) == 0 && m.st_dev == c.st_dev &&
      m.st_ino == c.st_ino) {
    coverResult_ = MERGE_ERR_FAILED;
    NoteWorkingCopyOutcome(0, MERGE_ERR_FAILED, "the pair names one file twice: " + messages + " is " + contacts);
    return;
  }
  PutBackCopies(messages, contacts);
}

void CWechat::CoverDestDB() {
  if (hostCopies_.size() != 2) {
    coverResult_ = MERGE_ERR_FAILED;  // nothing to put back is a failed copy back
    return;
  }
  PutBackCopies(hostCopies_[1].destination, hostCopies_[0].destination);
}

void CWechat::PutBackCopies(const std::string& messages, const std::string& contacts) {
  if (hostCopies_.size() != 2 || destMessageDBtempPath.empty() || destContactDBtempPath.empty()) {
    coverResult_ = MERGE_ERR_FAILED;  // nothing to put back is a failed copy back
    NoteWorkingCopyOutcome(0, MERGE_ERR_FAILED, "no working copies to put back");
    return;
  }
  // The copies' connections end first, so that every change is in the files.
  if (session_) session_->CloseConnections();
  CleanData();
  session_.reset();
  // The messages first, as a merge in place commits them.
  Status put = corvane::CopyBackWorkingCopy(hostCopies_[1], messages);
  if (put.ok()) put = corvane::CopyBackWorkingCopy(hostCopies_[0], contacts);
  coverResult_ = put.code;
  NoteWorkingCopyOutcome(0, put.code, put.what);
  if (!put.ok()) std::printf("putting the working copies back failed: %s\n", put.what.c_str());
}

void CWechat::CleanData() {
  for (CSQLiteDB* db : {&sourceMessageDB, &sourceContactDB, &destMessageDB, &destContactDB, &manifestDB}) {
    db->CloseDB();  // never fails: statements still alive keep the connection until they end
    *db = CSQLiteDB();
  }
  std::vector<Conversation>().swap(destConversations);
  std::vector<Conversation>().swap(sourceConversations);
}

int CWechat::MergeData(int kind, std::string userName, std::string message) {
  // A host driving the working copies calls this alone: it is an operation
  // of its own, and no reason of an earlier one may pass for its own.
  ClearMergeNotes();
  if (kind != MERGE_KIND_ALL_DATA && kind != MERGE_KIND_CHAT_SESSION && kind != MERGE_KIND_MESSAGE) {
    return FailWith(MERGE_ERR_BAD_KIND, corvane::Fail(MERGE_ERR_BAD_KIND, "no merge kind " + std::to_string(kind)));
  }
  reading_ = Reading::kNothing;
  // A host driving the working copies may merge source after source into
  // them: what an earlier call read is not this source's.
  std::vector<Conversation>().swap(destConversations);
  std::vector<Conversation>().swap(sourceConversations);
  if (!session_ || !destMessageDB.IsOpen() || !destContactDB.IsOpen()) {
    return FailWith(MERGE_ERR_OPEN_DEST,
                    corvane::Fail(MERGE_ERR_OPEN_DEST, "the destination's files are not open for a merge"));
  }
  // A merge reads each conversation table once, whole, and writes a few
  // pages of each: a cache of 32 MiB keeps what it writes, where the
  // session's larger one would have every page read allocated and faulted
  // in anew (a third of the time of a merge that adds little).
  if (int rc = destMessageDB.DoSQLexec("pragma main.cache_size = -32768"))
    return FailWith(MERGE_ERR_ABORTED, corvane::SqlFail(rc, destMessageDB, "tuning the connection to " +
                                                                               destMessageDBPath));
  Status opened = session_->OpenSource(sourceMessageDBPath, &sourceMessageDB);
  if (opened.ok()) opened = session_->OpenSource(sourceContactDBPath, &sourceContactDB);
  if (!opened.ok()) return FailWith(MERGE_ERR_OPEN_SOURCE, opened);
  contactRefused_.clear();
  if (int rc = CheckStores()) return rc;
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  const Status s = RunPlan(nullptr, {
      {Nothing(), {15, kStop}},
      {Work([&] { return ReadSourceConversations(kind, userName); }), {40, kStop}},
      {Work([&] { return ReadDestinationConversations(kind, userName); }), {65, kStop}},
      {Work([&] { return WriteMerge(kind, message); }), {}},
  });
  // A step's own reason, when it noted one, stays; the plan's is for a stop.
  if (s.ok()) return MERGE_OK;
  const int code = Aborted(s);
  ForgetRefusedRows();
  return code;
}

int CWechat::FailWith(int code, const Status& why) {
  if (LastMergeError().empty()) NoteMergeError(why.ok() || why.what.empty() ? std::string("a step failed") : why.what);
  return code;
}

int CWechat::Aborted(const Status& why) { return FailWith(MERGE_ERR_ABORTED, why); }

Status CWechat::FailureOf(const CSQLiteDB& db, const std::string& doing) {
  return corvane::SqlFail(db.Failures().code, db, doing);
}

Status CWechat::TableExists(const CSQLiteDB& db, const std::string& table, bool* exists) {
  *exists = false;
  if (int rc = CSQLiteSchema(db).TableExists(table.c_str(), exists))
    return corvane::SqlFail(rc, db, "looking for the table " + table);
  return {};
}

Status CWechat::DestHasContact(const std::string& userName, bool* has) {
  int64_t found = 0;
  SQLParams params;
  corvane::wechat::AddUserNameParams(userName, &params);
  const int rc = Sql_SelectID("SELECT 1 FROM " + DestFriend() + " WHERE " + corvane::wechat::UserNameIn(1), params,
                              found, destContactDB);
  *has = rc == 1;
  if (rc == 0 || rc == 1) return {};
  return FailureOf(destContactDB, "looking for the contact " + userName + " in the destination");
}

Status CWechat::StepResult(int rc, const char* what) { return rc == MERGE_OK ? Status() : corvane::Fail(rc, what); }

Status CWechat::ReadSourceConversations(int kind, const std::string& userName) {
  return StepResult(kind == MERGE_KIND_ALL_DATA ? OpenWCDBSqlite(sourceMessageDBPath, 0) : ChatSeesion(userName, 0),
                    "reading the source's conversations");
}

Status CWechat::ReadDestinationConversations(int kind, const std::string& userName) {
  return StepResult(kind == MERGE_KIND_ALL_DATA ? OpenWCDBSqlite("", 1) : ChatSeesion(userName, 1),
                    "reading the destination's conversations");
}

Status CWechat::WriteMerge(int kind, const std::string& message) {
  return StepResult(kind == MERGE_KIND_MESSAGE ? ChatsingularMsg(message, singularMode_) : EstimateData(),
                    "writing the merge");
}

void CWechat::stopMerge() { stopFlag = true; }

CSQLiteDB& CWechat::ContactDB(int which) { return which == 0 ? sourceContactDB : destContactDB; }
CSQLiteDB& CWechat::MessageDB(int which) { return which == 0 ? sourceMessageDB : destMessageDB; }

