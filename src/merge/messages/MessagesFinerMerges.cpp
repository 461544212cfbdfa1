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
// Each is a plan in the engine's finer-merge frame (FinerMerge.h): its
// progress values and stop tests, in the interface's fixed order, are the
// plan's table. The copying runs set-based (one statement per table and chosen set), so a
// merge of every chat costs about what the whole merge of the same rows does.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "merge/engine/FinerMerge.h"
#include "merge/messages/CMergeMessage.h"
#include "merge/messages/MessagesHostMessage.h"
#include "merge/messages/MessagesTables.h"

using corvane::CopyEngine;
using corvane::Fail;
using corvane::FinerMerge;
using corvane::Plan;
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

// The finish of every finer merge: the references left for later, every
// table, the merger's hooks (the account repair, where it was added), the
// key counters.
corvane::PlanActions Finish() {
  std::vector<int> all;
  for (int t = 0; t < kSmsTableCount; ++t) all.push_back(t);
  return corvane::plan::Relink(all) + corvane::plan::Hooks() + corvane::plan::RaiseCounters();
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

// The chosen chats the destination lacks, and with them every other chat
// the destination lacks that shares a message with one of them (a number's
// SMS and iMessage chats): such a chat comes with that message anyway, and
// coming without its own messages it would be left short, every later
// choice of it answering that the destination has it.
Status SelectChatsWhole(CopyEngine& e, FinerMerge& f) {
  std::vector<int64_t> chats = f.Fresh(), added = chats;
  Status prepared = e.PrepareTable(kChatMessageJoin);
  if (!prepared.ok()) return prepared;
  if (e.Skipped(kChatMessageJoin)) added.clear();  // a source without the joins shares nothing
  while (!added.empty() && e.SourceHasColumn(kChatMessageJoin, "chat_id")) {
    // The joins of the added chats' messages, each looked up through the
    // index on its column where the source has one (its statistics may lead
    // SQLite to scan the joins once per message) and the lookups are few.
    std::string byChat, byMessage;
    Status s = e.SourceIndexOn(kChatMessageJoin, "chat_id", added.size(), &byChat);
    if (!s.ok()) return s;
    const std::string messages =
        "from chat_message_join" + byChat + " where chat_id" + std::string(corvane::kInJsonKeys);
    int64_t joins = 0;
    s = QueryKey(e.Source(), ("select count(*) " + messages).c_str(), {corvane::JsonKeys(added)}, &joins);
    if (s.ok()) s = e.SourceIndexOn(kChatMessageJoin, "message_id", static_cast<size_t>(joins), &byMessage);
    if (!s.ok()) return s;
    const std::string sql = "select distinct chat_id from chat_message_join" + byMessage +
                            " where message_id in (select message_id " + messages + ") and chat_id not" +
                            corvane::kInJsonKeys;
    std::vector<int64_t> shared;
    CSQLiteStatement q;
    int rc = q.Prepare(e.Source(), sql);
    if (rc == SQLITE_OK) rc = q.Bind(1, corvane::JsonKeys(added));
    if (rc == SQLITE_OK) rc = q.Bind(2, corvane::JsonKeys(chats));
    while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
      shared.push_back(q.ColumnInt64(0));
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, e.Source(), "reading the chats that share a message");
    added.clear();
    if (shared.empty()) break;
    s = e.ChooseRows(kChat, corvane::RowFilter::OfKeys(std::move(shared)), nullptr, &added);
    if (!s.ok()) return s;
    chats.insert(chats.end(), added.begin(), added.end());
  }
  return f.Selected().Choose(kChat, chats);
}

}  // namespace

namespace {

// Where a host-built message goes, as its steps find it.
struct HostTarget {
  std::string identifier;  // its chat's chat_identifier, "" for none
  int64_t chat = 0, sourceChat = 0, handle = 0, message = 0, date = 0;
};

// Its chat's identifier: the number or address of its handle in the
// source, the room name of a group message (no handle), or "contact_N" for
// a handle the host made up (-N). The destination's chat of that
// identifier, else the source's, is brought along with its members; the
// handle too when the destination lacks it.
Status FindHostChat(FinerMerge& f, CSQLiteDB& dest, CSQLiteDB& source, const HostMessage& m, HostTarget* t) {
  const int64_t h = m.handleId;
  if (h > 0) {
    CSQLiteStatement q;
    int rc = q.Prepare(source, "select id from handle where ROWID = ?");
    if (rc == SQLITE_OK) rc = q.BindInt64(1, h);
    if (rc == SQLITE_OK) rc = q.Step();
    if (rc == SQLITE_ROW) t->identifier = q.ColumnString(0);
    else if (rc != SQLITE_DONE) return SqlFail(rc, source, "reading the message's handle");
  } else if (h < 0) {
    t->identifier = "contact_" + std::to_string(-h);  // 64 bits: -INT32_MIN fits
  } else if (m.roomName.kind() == SQLParam::Kind::Text) {
    t->identifier = m.roomName.bytes();
  }
  Status s;
  if (!t->identifier.empty()) s = ChatByIdentifier(dest, t->identifier, m.service, &t->chat);
  bool sourceChats = false;  // a source without chats has none to bring
  if (s.ok() && !t->identifier.empty() && t->chat == 0 && h >= 0) {
    if (int rc = source.TableExists("chat", &sourceChats)) return SqlFail(rc, source, "reading the tables");
    if (sourceChats) s = ChatByIdentifier(source, t->identifier, m.service, &t->sourceChat);
  }
  if (s.ok() && t->sourceChat > 0) s = f.Selected().Bring(kChat, {t->sourceChat});
  if (s.ok() && h > 0) s = f.Selected().Bring(kHandle, {h});
  return s;
}

// Once its chat and handle are in: the message itself, after a contact the
// host made up has its chat and handle.
Status InsertHostMessage(CopyEngine& e, CSQLiteDB& dest, const HostMessage& m, bool destNs, const std::string& sms,
                         HostTarget* t) {
  const int64_t h = m.handleId;
  Status s;
  if (t->sourceChat > 0) s = e.DestKeyOfSourceRow(kChat, t->sourceChat, &t->chat);
  if (s.ok() && h > 0) s = e.DestKeyOfSourceRow(kHandle, h, &t->handle);
  if (!s.ok()) return s;
  int64_t& chat = t->chat;
  int64_t& handle = t->handle;
  const std::string& identifier = t->identifier;
  if (h < 0) {
    // A contact the host made up: its chat and handle, those the
    // destination has reused (a second "contact_N" would break the
    // handles' UNIQUE(id, service)), the others made.
    const std::string guid = "SMS;-;" + identifier;
    if (chat == 0)
      s = QueryKey(dest, "select ROWID from chat where guid = ? order by ROWID limit 1", {SQLParam(guid)}, &chat);
    if (s.ok())
      s = QueryKey(dest, "select ROWID from handle where id = ? order by service is not 'SMS', ROWID limit 1",
                   {SQLParam(identifier)}, &handle);
    if (!s.ok()) return s;
    const bool madeUp = chat == 0 || handle == 0;
    if (chat == 0) {
      std::unique_ptr<char, decltype(&free)> group(GUID_Generator(), &free);
      if (!group) return Fail(SQLITE_NOMEM, "no guid for the chat");
      s = e.InsertBuiltRow(kChat,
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
      s = e.InsertBuiltRow(
          kHandle, {{"id", SQLParam(identifier)}, {"country", SQLParam("cn")}, {"service", SQLParam("SMS")}}, &handle);
    int64_t member = 0;
    if (s.ok() && madeUp)
      s = e.InsertBuiltRow(kChatHandleJoin, {{"chat_id", SQLParam(chat)}, {"handle_id", SQLParam(handle)}}, &member);
    if (!s.ok()) return s;
  }

  std::unique_ptr<char, decltype(&free)> guid(GUID_Generator(), &free);
  if (!guid) return Fail(SQLITE_NOMEM, "no guid for the message");
  const int64_t date = HostDateIn(m.date, destNs);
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
  t->date = date;
  return e.InsertBuiltRow(kMessage, row, &t->message);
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
  if (destination.empty() || source.empty())
    return RefuseArguments(MERGE_ERR_PARAM, MissingPath(destination, source));
  if (column.empty() || value.empty())
    return RefuseArguments(MERGE_ERR_PARAM, column.empty() ? "no column to choose by" : "no value to choose by");
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return OnWorkingCopy([&] { return (this->*merge)(column, value); }, MERGE_ERR_PARAM);
}

Status CMergeMessage::MergeChosenMessages(const std::string& column, const std::string& value) {
  using namespace corvane::plan;
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  std::unique_ptr<CopyEngine> e;
  Status s = NewEngine(destConnection, sourceConnection, &e);
  if (!s.ok()) return s;
  AddAccountRepair(*e, sms, iMessage);
  FinerMerge f(*e, Progress());
  // The messages with every chat their join rows name (a chat the
  // destination lacks with its members), their senders and attachments.
  return f.Run({
      {Work([&] { return f.ChooseByColumn(kMessage, column, value); }) +
           Work([&] { return f.RequireChosen("message"); }) +
           Work([&] { return f.RequireFresh(MERGE_ERR_MESSAGE_EXISTS, "message"); }) +
           Work([&] { return f.Select(kMessage); }) + Copy({kHandle, kChat, kAttachment, kMessage}),
       {15, corvane::kStopPoint}},
      {Copy({kChatHandleJoin, kChatMessageJoin, kMessageAttachmentJoin}) + Finish(), {}},
  });
}

// ---------------------------------------------------------------------------
// Chosen chats

int CMergeMessage::MergeChatSession(std::string destination, std::string source, std::string column,
                                    std::string value) {
  return MergeChosen(std::move(destination), std::move(source), column, value, &CMergeMessage::MergeChosenChats);
}

Status CMergeMessage::MergeChosenChats(const std::string& column, const std::string& value) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  Status s = RunPlan(nullptr, {{Nothing(), {5, kStop}}});
  std::unique_ptr<CopyEngine> e;
  if (s.ok()) s = NewEngine(destConnection, sourceConnection, &e);
  if (!s.ok()) return s;
  FinerMerge f(*e, Progress());
  // Every chosen chat brings its members and its messages, and those their
  // senders, attachments and other chats (each of those whole, see
  // SelectChatsWhole); messages the destination has are only joined to the
  // new chats.
  return f.Run({
      {Prepare({kChat}) + Work([&] { return f.ChooseByColumn(kChat, column, value); }), {10}},
      {Work([&] { return f.RequireChosen("chat"); }) +
           Work([&] { return f.RequireFresh(MERGE_ERR_MESSAGE_EXISTS, "chat"); }) +
           Work([&] { return SelectChatsWhole(*e, f); }) + Copy(kChat),
       {15, kStop}},
      {Copy({kHandle, kChatHandleJoin}), {40, kStop}},
      {Copy({kMessage, kChatMessageJoin}), {75, kStop}},
      {Copy({kAttachment, kMessageAttachmentJoin}) + Finish(), {100}},
  });
}

// ---------------------------------------------------------------------------
// A message the host builds

int CMergeMessage::MergeMessageData(std::string destination, std::string source, MessageFieldMap fields) {
  Enter();
  HostMessage message;  // refused before anything is touched when incomplete
  if (destination.empty() || source.empty())
    return RefuseArguments(MERGE_ERR_PARAM, MissingPath(destination, source));
  if (ReadHostMessage(fields, &message) != MERGE_OK)
    return RefuseArguments(MERGE_ERR_PARAM, "the message fields lack \"handle_id\" or \"date\"");
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return OnWorkingCopy([&] { return MergeHostMessage(message); });
}

Status CMergeMessage::MergeHostMessage(const HostMessage& m) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  Status s = RunPlan(nullptr, {{Nothing(), {5, kStop}}});
  if (!s.ok()) return s;
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  Generations generations;
  std::unique_ptr<CopyEngine> e;
  s = NewEngine(destConnection, sourceConnection, &e, &generations);
  if (!s.ok()) return s;
  HostTarget t;
  // A group message without a room name stays without chat, and the
  // accounts as they are.
  bool repair = false;
  AddAccountRepair(*e, sms, iMessage, &repair);
  FinerMerge f(*e, Progress());
  return f.Run({
      {Work([&] { return FindHostChat(f, destConnection, sourceConnection, m, &t); }) +
           Copy({kHandle, kChat, kChatHandleJoin}) +
           Work([&] { return InsertHostMessage(*e, destConnection, m, generations.destNs, sms, &t); },
                {kChat, kHandle}),
       {15, kStop}},
      {Work([&] {
         repair = m.handleId != 0 || !t.identifier.empty();
         if (t.chat <= 0) return Status();
         int64_t joined = 0;
         return e->InsertBuiltRow(
             kChatMessageJoin,
             {{"chat_id", SQLParam(t.chat)}, {"message_id", SQLParam(t.message)}, {"message_date", SQLParam(t.date)}},
             &joined);
       }) + Finish(),
       {}},
  });
}
