#include "merge/wechat/WeChatNames.h"

#include "platform/digest.h"

std::string CalculateMD5(const std::string& text) {
  if (text.empty()) return std::string();
  return corvane::platform::ToHex(corvane::platform::Md5(text.data(), text.size()));
}

namespace corvane {
namespace wechat {

namespace {

const char kTablePrefix[] = "Chat_";
constexpr size_t kTablePrefixLength = sizeof(kTablePrefix) - 1;
constexpr size_t kMd5Length = 32;

}  // namespace

bool SplitPathPair(const std::string& pair, std::string* messages, std::string* contacts) {
  const size_t at = pair.find(kPathPairSeparator);
  if (at == std::string::npos) return false;
  // The - 1 drops the array's terminating zero. For "a^#^#b", at is 1 and rest is 1 + 5 - 1 = 5,
  // the index of "b".
  const size_t rest = at + sizeof(kPathPairSeparator) - 1;
  if (at == 0 || rest == pair.size()) return false;
  *messages = pair.substr(0, at);
  *contacts = pair.substr(rest);
  return true;
}

bool IsConversationMd5(const std::string& text) {
  if (text.size() != kMd5Length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsConversationTableName(const std::string& name) {
  // 5 + 32 = 37 characters exactly, so a longer name that merely starts like a table name fails.
  return name.size() == kTablePrefixLength + kMd5Length &&
         name.compare(0, kTablePrefixLength, kTablePrefix) == 0 &&
         IsConversationMd5(name.substr(kTablePrefixLength));
}

std::string QuotedConversationTable(const std::string& md5) {
  if (!IsConversationMd5(md5)) return std::string();
  // Digits and letters only: no quote inside to double.
  return std::string("\"") + kTablePrefix + md5 + "\"";
}

std::string UserNameIn(size_t names) {
  std::string in = "userName in (";
  for (size_t i = 0; i < names; ++i) in += i == 0 ? "?,?" : ",?,?";
  return in + ")";
}

void AddUserNameParams(const std::string& userName, std::vector<SQLParam>* params) {
  params->push_back(SQLParam(userName));
  params->push_back(SQLParam::Blob(userName.data(), userName.size()));
}

}  // namespace wechat
}  // namespace corvane
