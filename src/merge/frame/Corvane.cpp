// The merger base: value helpers, the working copy and progress reporting.
// The factory is in MergeFactory.cpp.
#include "corvane/Corvane.h"

#include <sqlite3.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "merge/db/ValueCell.h"
#include "merge/frame/WorkingCopy.h"

namespace {

// The "C" locale, made once, so that reals parse with "." whatever locale
// the host has set.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Removes the working copy recorded in the members, if any, and empties them.
void ForgetWorkingCopy(std::shared_ptr<corvane::WorkingCopy>& copy, std::string& file,
                       std::string& folder) {
  if (copy) corvane::RemoveWorkingCopy(*copy);
  copy.reset();
  file.clear();
  folder.clear();
}

}  // namespace

CMergeBase::CMergeBase() : callBack(nullptr), callBackContext(nullptr) {}

CMergeBase::~CMergeBase() { ForgetWorkingCopy(workingCopy, destDBtempPath, destDBtempFolder); }

int CMergeBase::MergeAllData(std::string, std::string) { return MERGE_OK; }

int CMergeBase::MergeMessage(std::string, std::string, std::string, std::string) { return MERGE_OK; }

int CMergeBase::MergeMessageData(std::string, std::string, MessageFieldMap) { return MERGE_OK; }

int CMergeBase::MergeChatSession(std::string, std::string, std::string, std::string) {
  return MERGE_OK;
}

void CMergeBase::setCallBack(MergeProgressCallback fn, void* context) {
  callBack = fn;
  callBackContext = context;
}

void CMergeBase::stopMerge() {}

void CMergeBase::SetDestDBFilePath(std::string) {}

void CMergeBase::SetSourceDBFilePath(std::string) {}

int CMergeBase::SafeAtoi(char* text) {
  if (text == nullptr) return 0;
  // strtoll is defined on overflow (it saturates); narrow by saturating too.
  const long long value = strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double CMergeBase::SafeAtof(char* text) {
  if (text == nullptr) return 0.0;
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(0)) return strtod(text, nullptr);
  return strtod_l(text, nullptr, c);
}

void CMergeBase::SafeGetBlob(void*& out, void* in) {
  // The header (short or long form), the data and one zero byte after it.
  out = LengthPrefixedBlob::Copy(in);
}

void CMergeBase::SafeGetText(char*& out, char* in) {
  out = nullptr;
  if (in == nullptr || in[0] == '\0') return;
  const size_t length = strlen(in);
  char* copy = static_cast<char*>(calloc(length + 1, 1));
  if (copy == nullptr) return;
  memcpy(copy, in, length);
  out = copy;
}

void CMergeBase::SafeFree(void*& p) {
  if (p == nullptr) return;
  free(p);
  p = nullptr;
}

void CMergeBase::CreateDestDBtempPath(std::string destination) {
  // A copy still recorded from an earlier merge is ours: remove it, so no
  // stale path or file survives into this one.
  ForgetWorkingCopy(workingCopy, destDBtempPath, destDBtempFolder);
  lastWorkingCopyError.clear();
  if (destination.empty()) {
    lastWorkingCopyResult = MERGE_ERR_PARAM;
    lastWorkingCopyError = "the destination path is empty";
    return;
  }
  auto copy = std::make_shared<corvane::WorkingCopy>();
  const corvane::Status made = corvane::MakeWorkingCopy(destination, copy.get());
  lastWorkingCopyResult = made.code;
  lastWorkingCopyError = made.what;
  if (!made.ok()) return;
  workingCopy = copy;
  destDBtempPath = copy->file;
  destDBtempFolder = copy->folder;
}

void CMergeBase::RemoveDestDBtempPath() {
  ForgetWorkingCopy(workingCopy, destDBtempPath, destDBtempFolder);
}

void CMergeBase::CoverDestDB(std::string destination) {
  lastWorkingCopyError.clear();
  if (!workingCopy || destDBtempPath.empty() || destDBtempFolder.empty() || destination.empty()) {
    lastCoverResult = MERGE_ERR_FAILED;  // nothing to put back is a failed copy back
    lastWorkingCopyError = "no working copy to put back";
    return;
  }
  const corvane::Status put = corvane::CopyBackWorkingCopy(*workingCopy, destination);
  lastCoverResult = put.code;
  lastWorkingCopyError = put.what;
}

void CMergeBase::ReportProgress(int percent) const {
  if (callBack) callBack(percent, callBackContext);
}

void CMergeBase::NoteWorkingCopyOutcome(int copyResult, int coverResult, const std::string& error) {
  lastWorkingCopyResult = copyResult;
  lastCoverResult = coverResult;
  lastWorkingCopyError = error;
}

void CMergeBase::ClearMergeNotes() {
  lastMergeError.clear();
  lastRefusedRows.clear();
}

void CMergeBase::NoteMergeError(const std::string& why) { lastMergeError = why; }

void CMergeBase::NoteRefusedRows(const std::string& table, long long count) {
  if (count > 0) lastRefusedRows[table] += count;
}
