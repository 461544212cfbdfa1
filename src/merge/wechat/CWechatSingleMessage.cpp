// CWechat's single-message merges: the messages of one conversation chosen
// by their text (MergeMessage, through MergeData), and one message the host
// describes field by field (MergeMessageData). Both run in the frame of
// CWechat.cpp (working copies of both destination files, put back together
// only when something was added) and end in ChatsingularMsg.
//
// The map MergeMessageData reads; the host owns every value and keeps it
// valid for the call, which only reads it:
//   "usrName"     NUL-terminated UTF-8  the conversation read on both sides
//   "Message"     NUL-terminated UTF-8  the message's text
//   "MD5"         NUL-terminated        its table: "Chat_" + 32 lower-case hex digits
//   "CreateTime"  int64_t               its time, stored whole
//   "Type"        int32_t               its type
//   "Des"         int32_t               its direction: Status 4 when not 0, else 2
// The message is stored with MesSvrID 0, ImgStatus 1 and TableVer 1.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

#include "corvane/std_str.h"
#include "merge/engine/CopyEngine.h"
#include "merge/wechat/CWechat.h"
#include "merge/wechat/WeChatNames.h"
#include "merge/wechat/WeChatSchema.h"

using corvane::CopyEngine;
using corvane::RowFilter;
using corvane::Status;

namespace {

const char kKeyUserName[] = "usrName";
const char kKeyMessage[] = "Message";
const char kKeyTable[] = "MD5";
const char kKeyCreateTime[] = "CreateTime";
const char kKeyType[] = "Type";
const char kKeyDes[] = "Des";

// A source message whose stored text has exactly these bytes (an integer or
// a real compared as the text SQLite gives for it), bound by TextIsParams.
const std::string kTextIs = "(" + corvane::wechat::MessageBytes() + ") in (?, ?)";

std::vector<SQLParam> TextIsParams(const std::string& message) {
  return {SQLParam(message), SQLParam::Blob(message.data(), message.size())};
}

struct BuiltMessage {
  std::string userName;
  std::string message;
  std::string table;
  int64_t createTime = 0;
  int32_t type = 0;
  int32_t des = 0;
};

const void* Find(const MessageFieldMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

// False when a key is missing, a value null, or "MD5" no conversation table
// name (it becomes part of a statement, so nothing else is accepted).
bool ReadBuiltMessage(const MessageFieldMap& fields, BuiltMessage* out) {
  const char* userName = static_cast<const char*>(Find(fields, kKeyUserName));
  const char* message = static_cast<const char*>(Find(fields, kKeyMessage));
  const char* table = static_cast<const char*>(Find(fields, kKeyTable));
  const int64_t* createTime = static_cast<const int64_t*>(Find(fields, kKeyCreateTime));
  const int32_t* type = static_cast<const int32_t*>(Find(fields, kKeyType));
  const int32_t* des = static_cast<const int32_t*>(Find(fields, kKeyDes));
  if (!userName || !message || !table || !createTime || !type || !des) return false;
  if (!corvane::wechat::IsConversationTableName(table)) return false;
  out->userName = userName;
  out->message = STD_Utf8ToStringA(message);
  out->table = table;
  out->createTime = *createTime;
  out->type = *type;
  out->des = *des;
  return true;
}

}  // namespace

int CWechat::MergeMessageData(std::string destination, std::string source,
                              MessageFieldMap fields) {
  Enter();
  if (destination.empty() || source.empty())
    return RefuseArguments(MERGE_ERR_PARAM, MissingPath(destination, source));
  if (fields.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no message fields");
  if (int rc = RefuseUnopenablePairs(destination, source)) return rc;
  return Guarded([&] {
    BuiltMessage m;
    if (!ReadBuiltMessage(fields, &m))
      return RefuseArguments(MERGE_ERR_PARAM,
                             "the message fields lack one of \"usrName\", \"Message\", \"MD5\", \"CreateTime\", "
                             "\"Type\" and \"Des\", or \"MD5\" names no conversation table");
    // The host's pointers are valid during this call only: the copy goes
    // with it, and the next MergeMessage chooses by text again.
    struct Reset {
      CWechat* merger;
      ~Reset() {
        merger->messageFields.clear();
        merger->singularMode_ = 0;
      }
    } reset{this};
    messageFields = std::move(fields);
    singularMode_ = 1;
    return RunMerge(destination, source, MERGE_KIND_MESSAGE, m.userName, m.message);
  });
}

int CWechat::ChatsingularMsg(std::string message, int mode) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  std::vector<ChatData> chosen;
  const Status s = RunPlan(nullptr, {
      {Nothing(), {70, kStop}},
      {Work([&] {
         const bool nothing = (destConversations.empty() || sourceConversations.empty()) && message.empty();
         return StepResult(nothing ? MERGE_ERR_NOTHING_TO_MERGE : MERGE_OK,
                           "nothing to merge: a side has no conversation and the message is empty");
       }),
       {75, kStop, 80, kStop}},
      {Work([&] {
         return StepResult(mode == 0 ? ChooseConversationsWithText(message, &chosen) : MERGE_OK, "choosing the conversations");
       }),
       {85, kStop}},
      {Work([&] {
         const int rc = mode == 0 ? CopyMessagesWithText(chosen, message) : mode == 1 ? AddBuiltMessage() : MERGE_OK;
         return StepResult(rc, "copying the messages");
       }),
       {90, kStop}},
  });
  if (s.code == MERGE_ERR_NOTHING_TO_MERGE) return FailWith(MERGE_ERR_NOTHING_TO_MERGE, s);
  return s.ok() ? MERGE_OK : Aborted(s);
}

int CWechat::ChooseConversationsWithText(const std::string& message, std::vector<ChatData>* chosen) {
  std::unordered_set<std::string> seen;
  for (const Conversation& c : sourceConversations) {
    const ChatData& head = c.front();
    const std::string quoted = corvane::wechat::QuotedConversationTable(
        head.messageChat.tableName.substr(sizeof("Chat_") - 1));
    if (quoted.empty() || !seen.insert(head.messageChat.tableName).second) continue;
    CSQLiteStatement st;
    int rc = st.Prepare(sourceMessageDB, "SELECT 1 FROM " + quoted + " WHERE " + kTextIs + " LIMIT 1");
    if (rc == SQLITE_OK) rc = st.BindAll(TextIsParams(message));
    if (rc == SQLITE_OK) rc = st.Step();
    if (rc == SQLITE_ROW) chosen->push_back(head);
    else if (rc != SQLITE_DONE)
      return Aborted(corvane::SqlFail(rc, sourceMessageDB, "looking for the message in the source's " +
                                                                head.messageChat.tableName));
  }
  std::sort(chosen->begin(), chosen->end(), [](const ChatData& a, const ChatData& b) {
    return a.messageChat.tableName < b.messageChat.tableName;
  });
  return MERGE_OK;
}

int CWechat::CopyMessagesWithText(const std::vector<ChatData>& chosen, const std::string& message) {
  std::unordered_set<std::string> partners;
  for (const Conversation& c : destConversations) partners.insert(c.front().messageChat.tableName);
  RowFilter filter;
  filter.where = kTextIs;
  filter.params = TextIsParams(message);
  for (const ChatData& head : chosen) {
    const std::string& name = head.messageChat.tableName;
    // A conversation the destination's reading did not find: its table is
    // made before the messages arrive; its contact, when lost, comes back
    // once one does.
    const bool paired = partners.count(name) > 0;
    bool exists = true;
    if (!paired) {
      if (Status s = TableExists(destMessageDB, name, &exists); !s.ok()) return Aborted(s);
    }
    if (!exists && AddContactsAndTables({head}) != MERGE_OK) return MERGE_ERR_ABORTED;
    if (contactRefused_.count(name)) continue;  // not made: its messages wait for a later merge
    size_t inserted = 0;
    if (CopyMessages(name, &filter, &inserted) != MERGE_OK) return MERGE_ERR_ABORTED;
    if (!paired && exists && inserted > 0 && AddContactsAndTables({head}) != MERGE_OK) {
      return MERGE_ERR_ABORTED;
    }
  }
  return MERGE_OK;
}

int CWechat::AddBuiltMessage() {
  BuiltMessage m;
  if (!ReadBuiltMessage(messageFields, &m))
    return Aborted(corvane::Fail(MERGE_ERR_ABORTED, "the message's fields are incomplete"));
  bool exists = false;
  if (Status s = TableExists(destMessageDB, m.table, &exists); !s.ok()) return Aborted(s);
  if (!exists) {
    std::printf("the destination has no table %s\n", m.table.c_str());
    return Aborted(corvane::Fail(MERGE_ERR_ABORTED, "the destination's message database " + destMessageDBPath +
                                                        " has no table " + m.table));
  }
  // The row is built, not copied: its table is described against itself.
  CopyEngine engine(destMessageDB, destMessageDB);
  engine.SetKeyLookup(corvane::KeyLookup::kProbe);
  const int table = engine.AddTable(corvane::wechat::ConversationTable(m.table));
  int64_t there = 0;
  Status s = engine.DestKeyOfNaturalKey(
      table, corvane::wechat::ConversationKey(m.createTime, 0, m.des, m.type, m.message), &there);
  if (s.ok() && there == 0) {
    const std::vector<std::pair<std::string, SQLParam>> row = {
        {"TableVer", SQLParam(1)},
        {"MesSvrID", SQLParam(0)},
        {"CreateTime", SQLParam(m.createTime)},
        {"Message", SQLParam(m.message)},
        {"Status", SQLParam(m.des != 0 ? 4 : 2)},
        {"ImgStatus", SQLParam(1)},
        {"Type", SQLParam(m.type)},
        {"Des", SQLParam(m.des)},
    };
    int64_t key = 0;
    s = engine.InsertBuiltRow(table, row, &key);
    if (s.ok()) wrote_ = true;
  }
  if (!s.ok()) {
    std::printf("insert into %s failed: %s\n", m.table.c_str(), s.what.c_str());
    return Aborted(s);
  }
  return MERGE_OK;
}
