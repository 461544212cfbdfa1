// Placeholder bodies: the merger framework is filled in with the working copy.
#include "corvane/Corvane.h"

#include <cstdlib>

CMergeBase* CMergeBase::MergeFactory(int) { return nullptr; }
CMergeBase::CMergeBase() : callBack(nullptr), callBackContext(nullptr) {}
CMergeBase::~CMergeBase() {}
int CMergeBase::MergeAllData(std::string, std::string) { return MERGE_OK; }
int CMergeBase::MergeMessage(std::string, std::string, std::string, std::string) { return MERGE_OK; }
int CMergeBase::MergeMessageData(std::string, std::string, MessageFieldMap) { return MERGE_OK; }
int CMergeBase::MergeChatSession(std::string, std::string, std::string, std::string) { return MERGE_OK; }
void CMergeBase::setCallBack(MergeProgressCallback fn, void* context) {
  callBack = fn;
  callBackContext = context;
}
void CMergeBase::stopMerge() {}
void CMergeBase::SetDestDBFilePath(std::string) {}
void CMergeBase::SetSourceDBFilePath(std::string) {}
int CMergeBase::SafeAtoi(char*) { return 0; }
double CMergeBase::SafeAtof(char*) { return 0; }
void CMergeBase::SafeGetBlob(void*& out, void*) { out = nullptr; }
void CMergeBase::SafeGetText(char*& out, char*) { out = nullptr; }
void CMergeBase::SafeFree(void*& p) {
  free(p);
  p = nullptr;
}
void CMergeBase::CreateDestDBtempPath(std::string) {}
void CMergeBase::RemoveDestDBtempPath() {}
void CMergeBase::CoverDestDB(std::string) {}
void CMergeBase::ReportProgress(int percent) const {
  if (callBack) callBack(percent, callBackContext);
}
