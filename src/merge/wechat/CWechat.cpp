// CWechat's frame: the path pairs, the two-file working copy (a merge
// session that stages both destination files and puts them back together),
// the entry points with their checks, progress values and result codes, and
// the dispatcher MergeData. The reading is in CWechatReading.cpp, the
// writing in CWechatWriting.cpp.
#include "merge/wechat/CWechat.h"

#include <sqlite3.h>

#include "merge/wechat/WeChatNames.h"

using corvane::MergeSession;
using corvane::Status;
using corvane::wechat::SplitPathPair;

const std::string ksUserTag = "#^zhanghao^#";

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

CWechat::CWechat() : readPhase(0) {}

CWechat::~CWechat() {
  CleanData();
  session_.reset();
}

int CWechat::MergeAllData(std::string destination, std::string source) {
  stopFlag = false;
  return RunMerge(destination, source, MERGE_KIND_ALL_DATA, "", "");
}

int CWechat::MergeMessage(std::string destination, std::string source, std::string userName,
                          std::string message) {
  stopFlag = false;
  if (userName.empty() || message.empty()) return MERGE_ERR_PARAM;
  return RunMerge(destination, source, MERGE_KIND_MESSAGE, userName, message);
}

int CWechat::MergeChatSession(std::string destination, std::string source, std::string userName,
                              std::string) {
  stopFlag = false;
  if (userName.empty()) return MERGE_ERR_PARAM;
  return RunMerge(destination, source, MERGE_KIND_CHAT_SESSION, userName, "");
}

int CWechat::RunMerge(const std::string& destination, const std::string& source, int kind,
                      const std::string& userName, const std::string& message) {
  // Both arguments must be whole pairs before anything is opened.
  std::string messages, contacts;
  if (!SplitPathPair(destination, &messages, &contacts) ||
      !SplitPathPair(source, &messages, &contacts)) {
    return MERGE_ERR_PARAM;
  }
  // The conversation merge reports its 5 once its working copies exist and
  // reports neither 10 nor 95 and 100.
  const bool whole = kind != MERGE_KIND_CHAT_SESSION;
  if (whole && ReportAndTestStop(5)) return MERGE_ERR_ABORTED;
  return Guarded([&] {
    // Every way out closes the connections and removes the working copies.
    struct CleanUp {
      CWechat* merger;
      ~CleanUp() {
        merger->CleanData();
        merger->RemoveDestDBtempPath();
      }
    } cleanUp{this};
    SetDestDBFilePath(destination);
    SetSourceDBFilePath(source);
    CreateDestDBtempPath(destination);
    if (ReportAndTestStop(whole ? 10 : 5)) return static_cast<int>(MERGE_ERR_ABORTED);
    if (destMessageDBtempPath.empty() || destContactDBtempPath.empty()) {
      return static_cast<int>(whole ? MERGE_ERR_PARAM : MERGE_ERR_NO_WORKING_COPY);
    }
    int r = MergeData(kind, userName, message);
    CleanData();
    // A stop seen now still comes before the copy back.
    if (whole && stopFlag) return static_cast<int>(MERGE_ERR_ABORTED);
    if (r == MERGE_OK && wrote_) {
      CoverDestDB();
      r = coverResult_;
    }
    // The files are put back: a stop now cannot undo that, and is passed over.
    if (whole) ReportProgress(95);
    RemoveDestDBtempPath();
    if (whole) ReportProgress(100);
    return r;
  });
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
  if (pair.empty()) return;
  destMessageDBtempPath.clear();
  destMessageDBtempFolder.clear();
  destContactDBtempPath.clear();
  destContactDBtempFolder.clear();
  CleanData();
  session_.reset();
  wrote_ = false;
  std::string messages, contacts;
  if (!SplitPathPair(pair, &messages, &contacts)) return;
  auto session = std::make_unique<MergeSession>();
  CSQLiteDB messageCopy, contactCopy;
  // The contacts first: before the files are put back, each but the last is
  // saved for a failure of a later one, and the contact database is the
  // small one.
  Status s = session->Stage(contacts, &contactCopy);
  if (s.ok()) s = session->Stage(messages, &messageCopy);
  NoteWorkingCopyOutcome(session->LastStageResult(), 0, session->LastWorkingCopyError());
  if (!s.ok()) {
    std::printf("%s\n", s.what.c_str());
    return;  // the session removes the copy it made
  }
  destContactDBtempPath = session->WorkingCopyPath(0);
  destContactDBtempFolder = FolderOf(destContactDBtempPath);
  destMessageDBtempPath = session->WorkingCopyPath(1);
  destMessageDBtempFolder = FolderOf(destMessageDBtempPath);
  destContactDB = contactCopy;
  destMessageDB = messageCopy;
  session_ = std::move(session);
}

void CWechat::RemoveDestDBtempPath() {
  CleanData();
  session_.reset();  // the copies, their saves and the folders made for them
}

void CWechat::CoverDestDB() {
  if (!session_ || destMessageDBtempPath.empty() || destContactDBtempPath.empty()) {
    coverResult_ = MERGE_ERR_FAILED;  // nothing to put back is a failed copy back
    return;
  }
  const Status s = session_->PutBack();
  coverResult_ = s.code;
  NoteWorkingCopyOutcome(session_->LastStageResult(), s.code, session_->LastWorkingCopyError());
  if (!s.ok()) std::printf("putting the working copies back failed: %s\n", s.what.c_str());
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
  if (kind != MERGE_KIND_ALL_DATA && kind != MERGE_KIND_CHAT_SESSION && kind != MERGE_KIND_MESSAGE) {
    return MERGE_ERR_BAD_KIND;
  }
  if (kind == MERGE_KIND_ALL_DATA) readPhase = -1;
  if (!session_ || !destMessageDB.IsOpen() || !destContactDB.IsOpen()) return MERGE_ERR_OPEN_DEST;
  if (!session_->OpenSource(sourceMessageDBPath, &sourceMessageDB).ok() ||
      !session_->OpenSource(sourceContactDBPath, &sourceContactDB).ok()) {
    return MERGE_ERR_OPEN_SOURCE;
  }
  auto step = [](int rc) { return rc == MERGE_OK ? Status() : corvane::Fail(rc, "a step of the merge"); };
  const Status s = Steps({
      {[] { return Status(); }, {15, kStopPoint}},
      {[&] {
         readPhase = 0;
         return step(kind == MERGE_KIND_ALL_DATA ? OpenWCDBSqlite(sourceMessageDBPath, 0)
                                                 : ChatSeesion(userName, 0));
       },
       {40, kStopPoint}},
      {[&] {
         readPhase = 1;
         return step(kind == MERGE_KIND_ALL_DATA ? OpenWCDBSqlite("", 1) : ChatSeesion(userName, 1));
       },
       {65, kStopPoint}},
      {[&] { return step(kind == MERGE_KIND_MESSAGE ? ChatsingularMsg(message, singularMode_) : EstimateData()); },
       {}},
  });
  return s.ok() ? MERGE_OK : MERGE_ERR_ABORTED;
}

void CWechat::stopMerge() { stopFlag = true; }

CSQLiteDB& CWechat::ContactDB(int which) { return which == 0 ? sourceContactDB : destContactDB; }
CSQLiteDB& CWechat::MessageDB(int which) { return which == 0 ? sourceMessageDB : destMessageDB; }

std::vector<CWechat::Conversation>& CWechat::ListOf(int phase) {
  return phase == 0 ? sourceConversations : destConversations;
}
