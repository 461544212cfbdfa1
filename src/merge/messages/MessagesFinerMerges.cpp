// The finer merges of the iOS Messages merger: chosen messages, chosen chats,
// and one message the host builds. They run on the whole merge's table
// descriptions (MessagesTables.h): each chooses source rows, the
// descriptions say what those bring along (Selection.h: a message its join
// rows, the chats they name with their members, its sender and its
// attachments; a chat its members and its messages with theirs), rows are
// recognised by natural key, and references and key counters are finished
// as in the whole merge. What the host chose arrives whole or not at all: a
// row a constraint refuses ends the merge with its code.
//
// Progress values and stop tests follow the interface's fixed order; the
// copying runs set-based (one statement per table and chosen set), so a
// merge of every chat costs about what the whole merge of the same rows does.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "merge/engine/Selection.h"
#include "merge/messages/CMergeMessage.h"
#include "merge/messages/MessagesHostMessage.h"
#include "merge/messages/MessagesTables.h"

using corvane::CopyEngine;
using corvane::Fail;
using corvane::Selection;
using corvane::SqlFail;
using corvane::Status;
using namespace corvane::messages;

namespace {

// The engine of one finer merge on the merger's two connections: the seven
// descriptions, every row the host chose arriving whole, new messages in
// date order (as the phone numbers them), the destination's keys looked up
// as the chosen rows need them.
Status NewEngine(CSQLiteDB& dest, CSQLiteDB& source, std::unique_ptr<CopyEngine>* out,
                 Generations* generations = nullptr) {
  auto e = std::make_unique<CopyEngine>(dest, source);
  e->SetKeyLookup(corvane::KeyLookup::kProbe);
  Status s = AddMessagesTables(*e, generations);
  if (s.ok()) s = e->PrepareTable(kMessage);
  if (!s.ok()) return s;
  e->FailOnRefusedRows(true);
  if (e->SourceHasColumn(kMessage, "date")) e->SetInsertOrder(kMessage, "\"date\"");
  *out = std::move(e);
  return {};
}

// The references left for later, every table, then the key counters.
Status Finish(CopyEngine& e) {
  for (int t = 0; t < kSmsTableCount; ++t) {
    Status s = e.Relink(t);
    if (!s.ok()) return s;
  }
  return e.RaiseKeyCounters();
}

// The host's choice: the rows of table whose column equals value, those the
// destination lacks in *fresh.
Status Choose(CopyEngine& e, int table, const std::string& column, const std::string& value,
              std::vector<int64_t>* fresh, int* nothing) {
  std::vector<int64_t> chosen;
  Status s = corvane::ChooseByColumn(e, table, column, value, &chosen, fresh);
  if (!s.ok()) return s;
  *nothing = chosen.empty() ? MERGE_ERR_NOT_IN_SOURCE : fresh->empty() ? MERGE_ERR_MESSAGE_EXISTS : MERGE_OK;
  return {};
}

Status NothingToMerge(int code, const char* what) {
  return Fail(code, code == MERGE_ERR_NOT_IN_SOURCE ? std::string("no such ") + what + " in the source"
                                                    : std::string("every chosen ") + what + " is there");
}

// The first row's integer of a query on db (0 when it gives no row).
Status QueryKey(CSQLiteDB& db, const char* sql, const SQLParams& params, int64_t* key) {
  *key = 0;
  CSQLiteStatement q;
  int rc = q.Prepare(db, sql);
  if (rc == SQLITE_OK) rc = q.BindAll(params);
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc == SQLITE_ROW) *key = q.ColumnInt64(0);
  else if (rc != SQLITE_DONE) return SqlFail(rc, db, sql);
  return {};
}

// The chat a host-built message goes to, by its identifier (a number or
// address, a group's room name, "contact_N"): one of the store's chats of
// that chat_identifier, that of the message's service first.
Status ChatByIdentifier(CSQLiteDB& db, const std::string& identifier, const std::string& service, int64_t* key) {
  return QueryKey(db,
                  "select ROWID from chat where chat_identifier = ? order by service_name is not ?, ROWID limit 1",
                  {SQLParam(identifier), SQLParam(service)}, key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chosen messages

int CMergeMessage::MergeMessage(std::string destination, std::string source, std::string column,
                                std::string value) {
  return MergeChosen(std::move(destination), std::move(source), column, value, &CMergeMessage::MergeChosenMessages);
}

// The frame of both chosen-row merges: a working copy that cannot be made,
// or a store that cannot be opened, is 10001 like an empty argument.
int CMergeMessage::MergeChosen(std::string destination, std::string source, const std::string& column,
                               const std::string& value, ChosenRowsMerge merge) {
  Enter();
  if (destination.empty() || source.empty() || column.empty() || value.empty()) return MERGE_ERR_PARAM;
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return OnWorkingCopy([&] { return (this->*merge)(column, value); }, MERGE_ERR_PARAM);
}

Status CMergeMessage::MergeChosenMessages(const std::string& column, const std::string& value) {
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  std::unique_ptr<CopyEngine> e;
  Status s = NewEngine(destConnection, sourceConnection, &e);
  std::vector<int64_t> fresh;
  int nothing = MERGE_OK;
  if (s.ok()) s = Choose(*e, kMessage, column, value, &fresh, &nothing);
  if (!s.ok()) return s;
  if (nothing != MERGE_OK) return NothingToMerge(nothing, "message");

  // The messages with every chat their join rows name (a chat the
  // destination lacks with its members), their senders and attachments.
  Selection selection(*e);
  s = selection.Choose(kMessage, fresh);
  if (s.ok()) s = selection.Copy({kHandle, kChat, kAttachment, kMessage});
  if (!s.ok()) return s;
  if (ReportAndTestStop(15)) return Stopped();
  s = selection.Copy({kChatHandleJoin, kChatMessageJoin, kMessageAttachmentJoin});
  if (s.ok()) s = Finish(*e);
  if (!s.ok()) return s;
  const int rc = UpdataChatAccoutID(sms, iMessage);
  return rc == SQLITE_OK ? Status() : SqlFail(rc, destConnection, "repairing the account ids");
}

// ---------------------------------------------------------------------------
// Chosen chats

int CMergeMessage::MergeChatSession(std::string destination, std::string source, std::string column,
                                    std::string value) {
  return MergeChosen(std::move(destination), std::move(source), column, value, &CMergeMessage::MergeChosenChats);
}

Status CMergeMessage::MergeChosenChats(const std::string& column, const std::string& value) {
  if (ReportAndTestStop(5)) return Stopped();
  std::unique_ptr<CopyEngine> e;
  Status s = NewEngine(destConnection, sourceConnection, &e);
  std::vector<int64_t> fresh;
  int nothing = MERGE_OK;
  if (s.ok()) s = e->PrepareTable(kChat);
  if (s.ok()) s = Choose(*e, kChat, column, value, &fresh, &nothing);
  if (!s.ok()) return s;
  ReportProgress(10);
  if (nothing != MERGE_OK) return NothingToMerge(nothing, "chat");

  // Every chosen chat brings its members and its messages, and those their
  // senders, attachments and other chats; messages the destination has are
  // only joined to the new chats.
  Selection selection(*e);
  s = selection.Choose(kChat, fresh);
  if (s.ok()) s = selection.Copy({kChat});
  if (!s.ok()) return s;
  if (ReportAndTestStop(15)) return Stopped();
  s = selection.Copy({kHandle, kChatHandleJoin});
  if (!s.ok()) return s;
  if (ReportAndTestStop(40)) return Stopped();
  s = selection.Copy({kMessage, kChatMessageJoin});
  if (!s.ok()) return s;
  if (ReportAndTestStop(75)) return Stopped();
  s = selection.Copy({kAttachment, kMessageAttachmentJoin});
  if (s.ok()) s = Finish(*e);
  if (!s.ok()) return s;
  ReportProgress(100);
  return {};
}

// ---------------------------------------------------------------------------
// A message the host builds

int CMergeMessage::MergeMessageData(std::string destination, std::string source, MessageFieldMap fields) {
  Enter();
  HostMessage message;  // refused before anything is touched when incomplete
  if (destination.empty() || source.empty() || ReadHostMessage(fields, &message) != MERGE_OK) return MERGE_ERR_PARAM;
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return OnWorkingCopy([&] { return MergeHostMessage(message); });
}

Status CMergeMessage::MergeHostMessage(const HostMessage& m) {
  if (ReportAndTestStop(5)) return Stopped();
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  Generations generations;
  std::unique_ptr<CopyEngine> e;
  Status s = NewEngine(destConnection, sourceConnection, &e, &generations);
  if (!s.ok()) return s;

  // Its chat's identifier: the number or address of its handle in the
  // source, the room name of a group message (no handle), or "contact_N"
  // for a handle the host made up (-N).
  const int64_t h = m.handleId;
  std::string identifier;
  if (h > 0) {
    CSQLiteStatement q;
    int rc = q.Prepare(sourceConnection, "select id from handle where ROWID = ?");
    if (rc == SQLITE_OK) rc = q.BindInt64(1, h);
    if (rc == SQLITE_OK) rc = q.Step();
    if (rc == SQLITE_ROW) identifier = q.ColumnString(0);
    else if (rc != SQLITE_DONE) return SqlFail(rc, sourceConnection, "reading the message's handle");
  } else if (h < 0) {
    identifier = "contact_" + std::to_string(-h);  // 64 bits: -INT32_MIN fits
  } else if (m.roomName.kind() == SQLParam::Kind::Text) {
    identifier = m.roomName.bytes();
  }

  // The destination's chat of that identifier, else the source's, brought
  // along with its members; the handle too when the destination lacks it.
  Selection selection(*e);
  int64_t chat = 0, sourceChat = 0, handle = 0;
  if (!identifier.empty()) s = ChatByIdentifier(destConnection, identifier, m.service, &chat);
  if (s.ok() && !identifier.empty() && chat == 0 && h >= 0)
    s = ChatByIdentifier(sourceConnection, identifier, m.service, &sourceChat);
  if (s.ok() && sourceChat > 0) s = selection.Bring(kChat, {sourceChat});
  if (s.ok() && h > 0) s = selection.Bring(kHandle, {h});
  if (s.ok()) s = selection.Copy({kHandle, kChat, kChatHandleJoin});
  if (s.ok() && sourceChat > 0) s = e->DestKeyOfSourceRow(kChat, sourceChat, &chat);
  if (s.ok() && h > 0) s = e->DestKeyOfSourceRow(kHandle, h, &handle);
  if (!s.ok()) return s;

  if (h < 0) {
    // A contact the host made up: its chat and handle, those the
    // destination has reused (a second "contact_N" would break the
    // handles' UNIQUE(id, service)), the others made.
    const std::string guid = "SMS;-;" + identifier;
    if (chat == 0) s = e->DestKeyOfNaturalKey(kChat, {SQLParam(guid)}, &chat);
    if (s.ok())
      s = QueryKey(destConnection, "select ROWID from handle where id = ? order by service is not 'SMS', ROWID limit 1",
                   {SQLParam(identifier)}, &handle);
    if (!s.ok()) return s;
    const bool madeUp = chat == 0 || handle == 0;
    if (chat == 0) {
      std::unique_ptr<char, decltype(&free)> group(GUID_Generator(), &free);
      if (!group) return Fail(SQLITE_NOMEM, "no guid for the chat");
      s = e->InsertBuiltRow(kChat,
                            {{"guid", SQLParam(guid)},
                             {"style", SQLParam(45)},
                             {"state", SQLParam(3)},
                             {"chat_identifier", SQLParam(identifier)},
                             {"service_name", SQLParam("SMS")},
                             {"account_login", SQLParam("E:")},
                             {"group_id", SQLParam(group.get())}},
                            &chat);
    }
    if (s.ok() && handle == 0)
      s = e->InsertBuiltRow(
          kHandle, {{"id", SQLParam(identifier)}, {"country", SQLParam("cn")}, {"service", SQLParam("SMS")}}, &handle);
    int64_t member = 0;
    if (s.ok() && madeUp)
      s = e->InsertBuiltRow(kChatHandleJoin, {{"chat_id", SQLParam(chat)}, {"handle_id", SQLParam(handle)}}, &member);
    if (!s.ok()) return s;
  }

  std::unique_ptr<char, decltype(&free)> guid(GUID_Generator(), &free);
  if (!guid) return Fail(SQLITE_NOMEM, "no guid for the message");
  const int64_t date = HostDateIn(m.date, generations.destNs);
  const std::vector<std::pair<std::string, SQLParam>> row = {
      {"guid", SQLParam(guid.get())},
      {"text", m.text},
      {"handle_id", SQLParam(handle)},
      {"subject", m.subject},
      {"version", SQLParam(10)},
      {"service", SQLParam(m.service)},
      {"account", SQLParam("E:")},
      {"account_guid", SQLParam(sms)},  // "" when the destination has no SMS chat
      {"date", SQLParam(date)},
      {"is_finished", SQLParam(1)},
      {"is_from_me", SQLParam(m.isFromMe)},
      {"is_read", SQLParam(m.isRead)},
      {"cache_has_attachments", SQLParam(m.hasAttachments)},
      {"cache_roomnames", m.roomName},
      {"was_data_detected", SQLParam(1)},
  };
  int64_t message = 0;
  s = e->InsertBuiltRow(kMessage, row, &message);
  if (!s.ok()) return s;
  if (ReportAndTestStop(15)) return Stopped();

  int64_t joined = 0;
  if (chat > 0)
    s = e->InsertBuiltRow(kChatMessageJoin,
                          {{"chat_id", SQLParam(chat)}, {"message_id", SQLParam(message)}, {"message_date", SQLParam(date)}},
                          &joined);
  if (s.ok()) s = Finish(*e);
  if (!s.ok()) return s;
  // A group message without a room name stays without chat, and the
  // accounts as they are.
  if (h == 0 && identifier.empty()) return {};
  const int rc = UpdataChatAccoutID(sms, iMessage);
  return rc == SQLITE_OK ? Status() : SqlFail(rc, destConnection, "repairing the account ids");
}
