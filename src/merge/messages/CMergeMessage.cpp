#include "merge/messages/CMergeMessage.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "corvane/log.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/engine/Selection.h"
#include "merge/engine/StoreCheck.h"
#include "merge/messages/MessagesReaders.h"
#include "merge/messages/MessagesTables.h"
#include "merge/messages/PhoneFunctions.h"

using corvane::ConnectionRole;
using corvane::CopyEngine;
using corvane::Fail;
using corvane::MergeSession;
using corvane::RowFilter;
using corvane::SqlFail;
using corvane::Status;
using namespace corvane::messages;

namespace {

Status PhoneFunctionsHook(CSQLiteDB& db, ConnectionRole) {
  int rc = RegisterPhoneFunctions(db);
  return rc == SQLITE_OK ? Status() : Fail(rc, "registering the phone's SQL functions");
}

// The engine's index of one of the four row tables, or -1.
int RowTableIndex(const char* table) {
  if (!table) return -1;
  for (int t : {kHandle, kChat, kAttachment, kMessage}) {
    static const char* const names[] = {"handle", "chat", "attachment", "message"};
    if (std::strcmp(table, names[t]) == 0) return t;
  }
  return -1;
}

// The tables a merge writes, with the columns it may update after the
// insert (the senders re-pointed, the account repair); message is the one
// table it cannot do without.
const std::vector<corvane::WrittenTable>& WrittenTables() {
  static const std::vector<corvane::WrittenTable> tables = {
      {"handle", {}},
      {"chat", {"account_id"}},
      {"attachment", {}},
      {"message", {"handle_id", "other_handle", "account_guid", "has_dd_results"}},
      {"chat_handle_join", {}},
      {"chat_message_join", {}},
      {"message_attachment_join", {}}};
  return tables;
}

// Resets the merger's connections (and the finer steps' engine) on every
// way out of the operation that set them.
struct ConnectionsReset {
  std::function<void()> reset;
  ~ConnectionsReset() { reset(); }
};

}  // namespace

CMergeMessage::CMergeMessage() = default;
CMergeMessage::~CMergeMessage() { CloseConnections(); }

// ---------------------------------------------------------------------------
// Whole merge

int CMergeMessage::MergeAllData(std::string destination, std::string source) {
  CORVANE_LOG(CORVANE_LOG_INFO, "[Corvane]CMergeMessage Merge begin");
  const clock_t start = clock();
  Enter();
  if (destination.empty() || source.empty()) {
    NoteMergeError(destination.empty() ? "no destination path" : "no source path");
    return MERGE_ERR_PARAM;
  }
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  lastStatus_ = Status();
  const int rc = OnWorkingCopy([this]() -> Status {
    const int merged = RunMergeData();
    if (merged == MERGE_OK) return Status();
    return lastStatus_.code == merged ? lastStatus_ : Fail(merged, "the merge");
  });
  if (rc != MERGE_OK && !lastStatus_.ok() && rc == lastStatus_.code)
    CORVANE_LOG(CORVANE_LOG_WARN, "[Corvane]CMergeMessage %s", lastStatus_.what.c_str());
  CORVANE_LOG(CORVANE_LOG_INFO, "[Corvane]CMergeMessage Merge end ret = %d usetime: %d s", rc,
              static_cast<int>((clock() - start) / CLOCKS_PER_SEC));
  return rc;
}

int CMergeMessage::OnWorkingCopy(const std::function<Status()>& merge, int openFailure) {
  return Guarded([&] {
    return RunSession([&](MergeSession& session) -> Status {
      session.SetConnectionHook(&PhoneFunctionsHook);
      CSQLiteDB dest, src;
      Status s = session.Stage(destDBFilePath, &dest);
      if (s.ok()) s = session.OpenSource(sourceDBFilePath, &src);
      if (!s.ok()) return openFailure ? Fail(openFailure, s.what) : s;
      s = CheckStores(dest, src, openFailure ? openFailure : SQLITE_NOTADB);
      if (!s.ok()) return s;
      ConnectionsReset reset{[this] {
        engine_.reset();
        destConnection = MessageSQLite();
        sourceConnection = MessageSQLite();
      }};
      destConnection = MessageSQLite(dest);
      sourceConnection = MessageSQLite(src);
      return merge();
    });
  });
}

// Both stores must be iOS Messages stores, and the destination's triggers
// must call only functions this library provides (the phone's own are
// registered on every connection), before anything is written: else code.
Status CMergeMessage::CheckStores(const CSQLiteDB& dest, const CSQLiteDB& source, int code) const {
  const std::string kind = "iOS Messages store";
  const corvane::StoreName destName{"the destination", destDBFilePath};
  Status s = corvane::RequireTables(dest, destName, kind, {"message"}, code);
  if (s.ok()) s = corvane::RequireTables(source, {"the source", sourceDBFilePath}, kind, {"message"}, code);
  if (s.ok()) s = corvane::RequireKnownFunctions(dest, destName, WrittenTables(), code);
  return s;
}

int CMergeMessage::MergeData() {
  Enter();
  return RunMergeData();
}

int CMergeMessage::RunMergeData() {
  lastStatus_ = Status();
  std::unique_ptr<ConnectionsReset> close;
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) {
    // Called on its own, on the working copy the host made (CreateDestDBtempPath).
    if (destDBtempPath.empty() || sourceDBFilePath.empty()) return MERGE_ERR_PARAM;
    if (int rc = OpenConnections(destDBtempPath, sourceDBFilePath)) return rc;
    close.reset(new ConnectionsReset{[this] { CloseConnections(); }});
    lastStatus_ = CheckStores(destConnection, sourceConnection, SQLITE_NOTADB);
  }
  if (lastStatus_.ok()) lastStatus_ = WholeMerge();
  if (!lastStatus_.ok()) NoteMergeError(lastStatus_.what);
  return lastStatus_.code;
}

Status CMergeMessage::WholeMerge() {
  // The destination's own account ids, before anything changes.
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  CopyEngine e(destConnection, sourceConnection);
  Status s = AddMessagesTables(e);
  if (!s.ok()) return s;
  e.AddAfterMergeHook([this, sms, iMessage](CopyEngine&) -> Status {
    int rc = UpdataChatAccoutID(sms, iMessage);
    return rc == SQLITE_OK ? Status() : SqlFail(rc, destConnection, "repairing the account ids");
  });
  auto prepare = [&e](std::initializer_list<int> tables) {
    return [&e, tables]() -> Status {
      for (int t : tables) {
        Status p = e.PrepareTable(t);
        if (!p.ok()) return p;
        if (e.Skipped(t))
          CORVANE_LOG(CORVANE_LOG_WARN, "[Corvane]CMergeMessage the source has no table %s: nothing merged into it",
                      e.Table(t).name.c_str());
      }
      return {};
    };
  };
  auto copy = [&e](int t, std::initializer_list<int> done) {
    return [&e, t, done]() -> Status {
      Status c = e.CopyRows(t);
      if (c.ok()) c = e.Relink(t);
      for (int d : done) e.ReleaseKeyIndex(d);  // nothing is keyed through them any more
      return c;
    };
  };
  auto nothing = [] { return Status(); };
  const int kStop = kStopPoint;
  // The order of progress reports and stop tests is part of the interface.
  s = Steps({
      {prepare({kMessage}), {6, kStop}},
      {prepare({kChat}), {9, kStop}},
      {prepare({kAttachment}), {12, kStop}},
      {prepare({kHandle}), {15, kStop}},
      {prepare({kChatHandleJoin, kChatMessageJoin, kMessageAttachmentJoin}), {18, kStop}},
      {nothing, {kStop}},  // the join rows are read as they are copied, one statement per table
      {copy(kHandle, {}), {25, kStop}},
      {copy(kChat, {}), {30, kStop}},
      {copy(kAttachment, {}), {35, kStop}},
      {copy(kMessage, {kMessage}), {40}},
      {copy(kChatHandleJoin, {kChatHandleJoin}), {}},
      {copy(kChatMessageJoin, {kChatMessageJoin, kChat}), {80, kStop}},
      {copy(kMessageAttachmentJoin, {kMessageAttachmentJoin, kAttachment, kHandle}), {}},
      {[&e] {
         Status h = e.RunAfterMergeHooks();  // the account repair
         return h.ok() ? e.RaiseKeyCounters() : h;
       },
       {100}},
  });
  if (s.ok()) corvane::ReportRefusedRows(e, "CMergeMessage", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s;
}

// ---------------------------------------------------------------------------
// Candidate lists (none)

CMergeMessage::RecordMap CMergeMessage::GetChatsessionMergeData() { return {}; }
CMergeMessage::RecordMap CMergeMessage::GetMessageMergeData() { return {}; }

// ---------------------------------------------------------------------------
// Connections

int CMergeMessage::OpenConnections(const std::string& workingCopy, const std::string& source) {
  CloseConnections();
  session_ = std::make_unique<MergeSession>();
  session_->SetConnectionHook(&PhoneFunctionsHook);
  CSQLiteDB dest, src;
  Status s = session_->OpenWorkingCopy(workingCopy, &dest);
  if (s.ok()) s = session_->OpenSource(source, &src);
  if (!s.ok()) {
    session_.reset();
    return s.code;
  }
  destConnection = MessageSQLite(dest);
  sourceConnection = MessageSQLite(src);
  return SQLITE_OK;
}

void CMergeMessage::CloseConnections() {
  engine_.reset();
  destConnection = MessageSQLite();
  sourceConnection = MessageSQLite();
  session_.reset();
}

int CMergeMessage::PrepareInitDB(std::string destination, std::string source) {
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  CreateDestDBtempPath(destination);
  if (destDBtempPath.empty()) return MERGE_ERR_PARAM;
  return OpenConnections(destDBtempPath, sourceDBFilePath);
}

CSQLiteDB* CMergeMessage::ConnectionFor(const std::string& path) {
  if (!destDBtempPath.empty() && path == destDBtempPath) return &destConnection;
  if (!sourceDBFilePath.empty() && path == sourceDBFilePath) return &sourceConnection;
  return nullptr;
}

CopyEngine* CMergeMessage::Engine(int* rc) {
  *rc = SQLITE_OK;
  if (engine_) return engine_.get();
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) {
    *rc = SQLITE_MISUSE;
    return nullptr;
  }
  auto e = std::make_unique<CopyEngine>(destConnection, sourceConnection);
  Status s = AddMessagesTables(*e);
  if (!s.ok()) {
    *rc = s.code;
    return nullptr;
  }
  engine_ = std::move(e);
  return engine_.get();
}

// ---------------------------------------------------------------------------
// Readers

int CMergeMessage::ReadTable(const std::string& path, const char* table, const char* sql, const SQLParams& params,
                             CDBRecordData* record) {
  CSQLiteDB* db = ConnectionFor(path);
  return db ? ReadRecordTable(*db, table, sql, params, record) : SQLITE_MISUSE;
}

int CMergeMessage::GetSMSMessage(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record) {
  return ReadTable(path, "message", sql, params, record);
}
int CMergeMessage::GetChatsession(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record) {
  return ReadTable(path, "chat", sql, params, record);
}
int CMergeMessage::GetAttachment(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record) {
  return ReadTable(path, "attachment", sql, params, record);
}
int CMergeMessage::GetHandles(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record) {
  return ReadTable(path, "handle", sql, params, record);
}

int CMergeMessage::GetChatHandleJoin(std::string path, const char* sql, const SQLParams& params,
                                     ChatHandleJoinMap& joins) {
  CSQLiteDB* db = ConnectionFor(path);
  return db ? ReadChatHandleJoins(*db, sql, params, joins) : SQLITE_MISUSE;
}

int CMergeMessage::GetChatMessageJoin(std::string path, const char* sql, const SQLParams& params,
                                      ChatMessageJoinMap& joins) {
  CSQLiteDB* db = ConnectionFor(path);
  return db ? ReadChatMessageJoins(*db, sql, params, joins) : SQLITE_MISUSE;
}

int CMergeMessage::GetMsgAttachmentJoin(std::string path, const char* sql, const SQLParams& params,
                                        MessageAttachmentJoinMap& joins) {
  CSQLiteDB* db = ConnectionFor(path);
  return db ? ReadMessageAttachmentJoins(*db, sql, params, joins) : SQLITE_MISUSE;
}

int64_t CMergeMessage::GetTableMaxZPK(const char* table) {
  if (RowTableIndex(table) < 0 || !destConnection.IsOpen()) return -1;
  bool exists = false;
  if (destConnection.TableExists(table, &exists) != SQLITE_OK) return -1;  // unreadable, not "empty"
  if (!exists) return 0;
  int64_t max = 0;
  return CSQLiteSchema(destConnection).MaxKey(table, "ROWID", &max) == SQLITE_OK ? max : -1;
}

// ---------------------------------------------------------------------------
// Inserters and repairs

CMergeMessage::RecordMap CMergeMessage::MergeDBMap(RecordMap source, RecordMap destination) {
  RecordMap out;
  for (auto& e : source)
    if (!destination.count(e.first)) out.emplace_hint(out.end(), e.first, e.second);
  return out;
}

int CMergeMessage::InsertMessage(RecordMap& records, const char* table) {
  const int t = RowTableIndex(table);
  if (t < 0) return SQLITE_MISUSE;
  if (records.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  CopyEngine* e = Engine(&rc);
  if (!e) return rc;
  Status s = e->PrepareTable(t);
  if (!s.ok()) return s.code;
  // The records name their source rows by ROWID; copy those in one statement.
  std::vector<int64_t*> cells;
  std::vector<int64_t> keys;
  for (auto& r : records) {
    auto it = r.second.find("ROWID");
    if (it == r.second.end() || !it->second) continue;
    cells.push_back(static_cast<int64_t*>(it->second));
    keys.push_back(*cells.back());
  }
  RowFilter filter{e->SourceKey(t) + corvane::kInJsonKeys, {corvane::JsonKeys(keys)}};
  s = e->CopyRows(t, &filter);
  if (s.ok()) s = e->Relink(t);
  for (size_t i = 0; s.ok() && i < cells.size(); ++i) s = e->DestKeyOfSourceRow(t, keys[i], cells[i]);
  return s.code;
}

namespace {

// Inserts the join rows of a map through one statement in one transaction;
// rows with an end of 0 or less, and rows a constraint refuses (there
// already), are passed over.
template <class R, class Ends>
int InsertJoins(CSQLiteDB& db, const std::string& sql, const std::map<std::string, R*>& joins, Ends ends) {
  if (joins.empty()) return SQLITE_OK;
  CSQLiteTransaction tx(db);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return rc;
  CSQLiteStatement st;
  if ((rc = st.Prepare(db, sql.c_str())) != SQLITE_OK) return rc;
  for (const auto& j : joins) {
    if (!j.second) continue;
    const std::pair<int64_t, int64_t> e = ends(*j.second);
    if (e.first <= 0 || e.second <= 0) continue;
    rc = st.BindInt64(1, e.first);
    if (rc == SQLITE_OK) rc = st.BindInt64(2, e.second);
    if (rc != SQLITE_OK) return rc;
    rc = st.Step();
    st.Reset();
    // A refusal that undid the whole transaction (ON CONFLICT ROLLBACK, a
    // trigger's RAISE(ROLLBACK)) ends the inserts: the rest would commit alone.
    if (rc != SQLITE_DONE && ((rc & 0xff) != SQLITE_CONSTRAINT || db.InAutocommit())) return rc;
  }
  return tx.Commit();
}

}  // namespace

int CMergeMessage::InsertChatHandleJoin(ChatHandleJoinMap& joins) {
  return InsertJoins(destConnection, "insert into chat_handle_join(chat_id,handle_id)values(?,?)", joins,
                     [](const STMessageChatHandle& r) { return std::make_pair(r.chatRowId, r.handleRowId); });
}

int CMergeMessage::InsertChatMsgJoin(ChatMessageJoinMap& joins) {
  std::string quoted;
  // A join row carries its message's date where the table keeps one.
  const bool dated = destConnection.QuoteColumnOf("chat_message_join", "message_date", quoted) == SQLITE_OK;
  return InsertJoins(destConnection,
                     dated ? "insert into chat_message_join(chat_id,message_id,message_date)values(?,?,"
                             "ifnull((select date from message where ROWID = ?2), 0))"
                           : "insert into chat_message_join(chat_id,message_id)values(?,?)",
                     joins, [](const STMessageChatSMS& r) { return std::make_pair(r.chatRowId, r.messageRowId); });
}

int CMergeMessage::InsertMsgAttachmentJoin(MessageAttachmentJoinMap& joins) {
  return InsertJoins(destConnection, "insert into message_attachment_join(message_id,attachment_id)values(?,?)", joins,
                     [](const STMessageSMSAta& r) { return std::make_pair(r.messageRowId, r.attachmentRowId); });
}

int CMergeMessage::UpDataMGHandle(RecordMap messages) {
  if (messages.empty()) return SQLITE_OK;
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) return SQLITE_MISUSE;
  std::string quoted;
  auto bothHave = [&](const char* table, const char* column) {
    return destConnection.QuoteColumnOf(table, column, quoted) == SQLITE_OK &&
           sourceConnection.QuoteColumnOf(table, column, quoted) == SQLITE_OK;
  };
  const bool service = bothHave("handle", "service"), other = bothHave("message", "other_handle");
  // The source message's handles as id and service, each looked up in the
  // destination: 0 (no handle) and NULL stay, one the destination lacks is 0.
  const std::string find =
      std::string("select m.handle_id, h.id, ") + (service ? "h.service" : "NULL") + ", " +
      (other ? "m.other_handle, o.id, " + std::string(service ? "o.service" : "NULL") : "NULL, NULL, NULL") +
      " from message m left join handle h on h.ROWID = m.handle_id" +
      (other ? " left join handle o on o.ROWID = m.other_handle" : "") + " where m.guid = ?";
  const char* lookup = service ? "select ROWID from handle where id = ? and service = ? order by ROWID limit 1"
                               : "select ROWID from handle where id = ? and ?2 is ?2 order by ROWID limit 1";
  CSQLiteTransaction tx(destConnection);
  int rc = tx.Begin();
  CSQLiteStatement source, dest, update;
  if (rc == SQLITE_OK) rc = source.Prepare(sourceConnection, find.c_str());
  if (rc == SQLITE_OK) rc = dest.Prepare(destConnection, lookup);
  if (rc == SQLITE_OK)
    rc = update.Prepare(destConnection, other ? "update message set handle_id = ?1, other_handle = ?2 where guid = ?3"
                                              : "update message set handle_id = ?1 where guid = ?3");
  auto resolve = [&](int col, SQLParam* out) -> int {
    if (source.ColumnType(col) == SQLITE_NULL || source.ColumnInt64(col) == 0) {
      *out = source.ColumnType(col) == SQLITE_NULL ? SQLParam() : SQLParam(int64_t{0});
      return SQLITE_OK;
    }
    int step = dest.BindText(1, source.ColumnString(col + 1));
    if (step == SQLITE_OK) step = dest.BindText(2, source.ColumnString(col + 2));
    if (step != SQLITE_OK) return step;
    step = dest.Step();
    *out = SQLParam(step == SQLITE_ROW ? dest.ColumnInt64(0) : int64_t{0});
    dest.Reset();
    return step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
  };
  for (auto it = messages.begin(); rc == SQLITE_OK && it != messages.end(); ++it) {
    rc = source.BindText(1, it->first);
    if (rc == SQLITE_OK) rc = source.Step();
    if (rc == SQLITE_ROW) {
      SQLParam handle, otherHandle;
      rc = resolve(0, &handle);
      if (rc == SQLITE_OK && other) rc = resolve(3, &otherHandle);
      if (rc == SQLITE_OK) rc = update.BindAll({handle, otherHandle, it->first});
      if (rc == SQLITE_OK) {
        const int step = update.Step();
        rc = step == SQLITE_DONE ? SQLITE_OK : step;
      }
      update.Reset();
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;  // the source has no such message: nothing to point
    }
    source.Reset();
  }
  return rc == SQLITE_OK ? tx.Commit() : rc;
}

int CMergeMessage::GetChatAccoutID(std::string& sms, std::string& iMessage) {
  if (!destConnection.IsOpen()) return SQLITE_MISUSE;
  bool chats = false;
  if (int rc = destConnection.TableExists("chat", &chats)) return rc;  // a failed read is no "no table"
  if (!chats) return SQLITE_OK;
  for (auto* out : {&sms, &iMessage}) {
    CSQLiteStatement st;
    int rc = st.Prepare(destConnection, "select account_id from chat where service_name = ? order by ROWID limit 1");
    if (rc == SQLITE_OK) rc = st.BindText(1, out == &sms ? "SMS" : "iMessage");
    if (rc != SQLITE_OK) return rc;
    rc = st.Step();
    if (rc == SQLITE_ROW && st.ColumnType(0) != SQLITE_NULL) *out = st.ColumnString(0);
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

int CMergeMessage::UpdataChatAccoutID(std::string sms, std::string iMessage) {
  if (!destConnection.IsOpen()) return SQLITE_MISUSE;
  CSQLiteTransaction tx(destConnection);
  int rc = tx.Begin();
  bool chats = false;
  if (rc == SQLITE_OK) rc = destConnection.TableExists("chat", &chats);  // a failed read fails the repair
  for (const auto& account : {std::make_pair("SMS", sms), std::make_pair("iMessage", iMessage)}) {
    if (rc != SQLITE_OK || account.second.empty()) continue;
    // Only rows that differ are written: the rest of the store stays as it was.
    if (chats)
      rc = destConnection.Exec("update chat set account_id = ?1 where service_name = ?2 and account_id is not ?1",
                               {account.second, account.first});
    if (rc == SQLITE_OK)
      rc = destConnection.Exec("update message set account_guid = ?1 where service = ?2 and account_guid is not ?1",
                               {account.second, account.first});
  }
  if (rc == SQLITE_OK) rc = destConnection.Exec("update message set has_dd_results = 0 where has_dd_results is not 0", {});
  return rc == SQLITE_OK ? tx.Commit() : rc;
}
