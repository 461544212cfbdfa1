#include "merge/engine/CStoreMerger.h"

#include <sqlite3.h>

#include <exception>

#include "corvane/MergeResult.h"
#include "merge/db/DatabaseFiles.h"

using corvane::MergeSession;
using corvane::Status;

void CStoreMerger::stopMerge() { stopFlag = true; }
void CStoreMerger::SetDestDBFilePath(std::string path) { destDBFilePath = std::move(path); }
void CStoreMerger::SetSourceDBFilePath(std::string path) { sourceDBFilePath = std::move(path); }

Status CStoreMerger::RunPlan(corvane::CopyEngine* engine, const corvane::Plan& plan,
                             corvane::Selection* selection) {
  corvane::PlanRunner runner(engine, Progress());
  runner.CopySelected(selection);
  return runner.Run(plan);
}

corvane::PlanProgress CStoreMerger::Progress() {
  return {[this](int percent) { ReportProgress(percent); }, [this] { return stopFlag.load(); }};
}

Status CStoreMerger::Stopped() { return corvane::StoppedByHost(); }

bool CStoreMerger::ReportAndTestStop(int percent) {
  ReportProgress(percent);
  return stopFlag;
}

int CStoreMerger::RefuseArguments(int code, const std::string& why) {
  NoteMergeError(why);
  return code;
}

std::string CStoreMerger::MissingPath(const std::string& destination, const std::string& source) {
  if (destination.empty()) return "no destination path";
  return source.empty() ? "no source path" : "";
}

int CStoreMerger::RefuseUnopenablePaths(const std::string& destination, const std::string& source) {
  // Each path names one file, "^#^#" and all: the mergers that take a pair
  // of files per side (WeChat) check their halves themselves.
  for (const std::string* path : {&destination, &source}) {
    std::string why;
    const int rc = corvane::dbfiles::CheckOpenable(*path, &why);
    if (rc != SQLITE_OK) {
      NoteMergeError(why);
      return rc;
    }
  }
  return SQLITE_OK;
}

int CStoreMerger::Guarded(const std::function<int()>& op) noexcept {
  std::string why;
  try {
    return op();
  } catch (const std::exception& e) {  // allocation, the host's callback: the session and engine are gone
    try {
      why = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  // A failure says why, as every other one does (a reason noted first stays).
  try {
    if (LastMergeError().empty())
      NoteMergeError("the operation was ended by an exception" + (why.empty() ? std::string() : ": " + why));
  } catch (...) {
  }
  return MERGE_ERR_FAILED;
}

void CStoreMerger::Enter() {
  EnterOnWorkingCopy();
  NoteWorkingCopyOutcome(0, 0, "");
}

void CStoreMerger::EnterOnWorkingCopy() {
  stopFlag = false;
  ClearMergeNotes();
}

int CStoreMerger::RunSession(const std::function<Status(MergeSession&)>& merge) {
  MergeSession session;
  NoteWorkingCopyOutcome(0, 0, "");
  Status s = merge(session);
  if (s.ok()) s = session.Commit();
  else session.CloseConnections();  // rolls back
  NoteWorkingCopyOutcome(session.LastStageResult(), session.LastCommitResult(), session.LastError());
  if (!s.ok()) {
    NoteMergeError(s.what);
    ForgetRefusedRows();
  }
  return s.code;
}

void CStoreMerger::ForgetRefusedRows() {
  // Rows refused by a merge that was rolled back were refused by nothing
  // that happened: only the reason it failed stays.
  const std::string why = LastMergeError();
  ClearMergeNotes();
  if (!why.empty()) NoteMergeError(why);
}
