// CMergeMessage's readers, inserters and repairs: the interface's thin
// entries onto the record cache and the two connections, for the finer
// merges and for a host that drives the steps itself.
#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/engine/CopyEngine.h"
#include "merge/messages/CMergeMessage.h"
#include "merge/messages/MessagesReaders.h"
#include "merge/messages/MessagesTables.h"

using corvane::CopyEngine;
using corvane::RowFilter;
using corvane::SqlFail;
using corvane::Status;
using namespace corvane::messages;

namespace {

// The engine's index of one of the four row tables, or -1.
int RowTableIndex(const char* table) {
  if (!table) return -1;
  for (int t : {kHandle, kChat, kAttachment, kMessage}) {
    static const char* const names[] = {"handle", "chat", "attachment", "message"};
    if (std::strcmp(table, names[t]) == 0) return t;
  }
  return -1;
}

}  // namespace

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
  // An operation of its own: no reason of an earlier one may pass for its own.
  ClearMergeNotes();
  const int t = RowTableIndex(table);
  if (t < 0) return SQLITE_MISUSE;
  if (records.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  CopyEngine* e = Engine(&rc);
  if (!e) return rc;
  Status s = e->PrepareTable(t);
  if (!s.ok()) {
    NoteMergeError(s.what);
    return s.code;
  }
  // The records name their source rows by ROWID; copy those, each read by it.
  std::vector<int64_t*> cells;
  std::vector<int64_t> keys;
  for (auto& r : records) {
    auto it = r.second.find("ROWID");
    if (it == r.second.end() || !it->second) continue;
    cells.push_back(static_cast<int64_t*>(it->second));
    keys.push_back(*cells.back());
  }
  const RowFilter filter = RowFilter::OfKeys(keys);
  s = e->CopyRows(t, &filter);
  if (s.ok()) s = e->Relink(t);
  for (size_t i = 0; s.ok() && i < cells.size(); ++i) s = e->DestKeyOfSourceRow(t, keys[i], cells[i]);
  if (!s.ok()) NoteMergeError(s.what);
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
  ClearMergeNotes();  // an operation of its own
  return InsertJoins(destConnection, "insert into chat_handle_join(chat_id,handle_id)values(?,?)", joins,
                     [](const STMessageChatHandle& r) { return std::make_pair(r.chatRowId, r.handleRowId); });
}

int CMergeMessage::InsertChatMsgJoin(ChatMessageJoinMap& joins) {
  ClearMergeNotes();  // an operation of its own
  // A join row carries its message's date where the table keeps one; a
  // schema that cannot be read fails the insert, never drops the date.
  bool dated = false;
  if (int rc = CSQLiteSchema(destConnection).HasColumn("chat_message_join", "message_date", &dated)) return rc;
  return InsertJoins(destConnection,
                     dated ? "insert into chat_message_join(chat_id,message_id,message_date)values(?,?,"
                             "ifnull((select date from message where ROWID = ?2), 0))"
                           : "insert into chat_message_join(chat_id,message_id)values(?,?)",
                     joins, [](const STMessageChatSMS& r) { return std::make_pair(r.chatRowId, r.messageRowId); });
}

int CMergeMessage::InsertMsgAttachmentJoin(MessageAttachmentJoinMap& joins) {
  ClearMergeNotes();  // an operation of its own
  return InsertJoins(destConnection, "insert into message_attachment_join(message_id,attachment_id)values(?,?)", joins,
                     [](const STMessageSMSAta& r) { return std::make_pair(r.messageRowId, r.attachmentRowId); });
}

int CMergeMessage::UpDataMGHandle(RecordMap messages) {
  ClearMergeNotes();  // an operation of its own
  if (messages.empty()) return SQLITE_OK;
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) return SQLITE_MISUSE;
  // Whether both sides have the column; a schema that cannot be read fails
  // the repair rather than reading as "no such column".
  auto bothHave = [&](const char* table, const char* column, bool* both) {
    bool dest = false, source = false;
    int rc = CSQLiteSchema(destConnection).HasColumn(table, column, &dest);
    if (rc == SQLITE_OK) rc = CSQLiteSchema(sourceConnection).HasColumn(table, column, &source);
    *both = dest && source;
    return rc;
  };
  bool service = false, other = false;
  if (int rc = bothHave("handle", "service", &service)) return rc;
  if (int rc = bothHave("message", "other_handle", &other)) return rc;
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
  // One pass over each table, whatever the number of accounts: a scan of a
  // million messages costs as much as the rest of a merge's repair. Only
  // rows that differ are written; the rest of the store stays as it was.
  SQLParams params;  // ?1, ?2: the first account and its service; ?3, ?4: the second
  for (const auto& account : {std::make_pair("SMS", sms), std::make_pair("iMessage", iMessage)}) {
    if (account.second.empty()) continue;
    params.emplace_back(account.second);
    params.emplace_back(account.first);
  }
  // "case <service> when ?2 then ?1 ... else <account> end" and the rows it changes.
  auto repaired = [&params](const char* service, const char* account) {
    std::string value = std::string("case ") + service, differs;
    for (size_t i = 1; i < params.size(); i += 2) {
      const std::string id = "?" + std::to_string(i), name = "?" + std::to_string(i + 1);
      value += " when " + name + " then " + id;
      differs += std::string(differs.empty() ? "" : " or ") + "(" + service + " = " + name + " and " + account +
                 " is not " + id + ")";
    }
    return std::make_pair(value + " else " + account + " end", differs);
  };
  if (rc == SQLITE_OK && chats && !params.empty()) {
    const auto chat = repaired("service_name", "account_id");
    rc = destConnection.Exec("update chat set account_id = " + chat.first + " where " + chat.second, params);
  }
  if (rc == SQLITE_OK) {
    std::string sql = "update message set has_dd_results = 0";
    std::string where = " where has_dd_results is not 0";
    if (!params.empty()) {
      const auto message = repaired("service", "account_guid");
      sql += ", account_guid = " + message.first;
      where += " or " + message.second;
    }
    rc = destConnection.Exec(sql + where, params);
  }
  return rc == SQLITE_OK ? tx.Commit() : rc;
}
