#include "merge/messages/MessagesReaders.h"

#include <sqlite3.h>

#include "merge/db/CSQLiteStatement.h"

namespace corvane {
namespace messages {
namespace {


// The natural key of a handle as the record caches file it (RecordKeyText).
std::string HandleKey(const CSQLiteStatement& row, int id, int service, bool withService) {
  // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys, where
  // plain joining would give "abc" for both.
  std::string key = row.ColumnString(id);
  if (withService) {
    key.push_back('\0');
    key += row.ColumnString(service);
  }
  return key;
}

// Runs a join query wrapped so that its two ROWIDs come with the natural
// keys of the rows they name, and hands each row to add(row) as
// (first ROWID, second ROWID, first key, second key). keys: the select
// list of the two keys over the parents' aliases p1 and p2.
template <class Add>
int ReadJoins(CSQLiteDB& db, const char* table, const char* first, const char* firstParent, const char* second,
              const char* secondParent, const std::string& keys, const char* sql, const SQLParams& params,
              Add add) {
  const std::string inner = sql ? sql : std::string("select * from ") + table;
  // Left joins keep a join row whose parent is gone: its key columns come back NULL, and it is
  // left to File to drop it. In the result, columns 0 and 1 are the ROWIDs and the keys start at
  // 2.
  const std::string query = std::string("select t.") + first + ", t." + second + ", " + keys + " from (" + inner +
                            ") t left join " + firstParent + " p1 on p1.ROWID = t." + first + " left join " +
                            secondParent + " p2 on p2.ROWID = t." + second;
  CSQLiteStatement st;
  int rc = st.Prepare(db, query.c_str());
  // The wrapper adds no placeholders, so params still line up with those of the caller's query.
  // Binding is skipped only when there are neither values nor placeholders.
  if (rc == SQLITE_OK && (!params.empty() || st.ParameterCount() != 0)) rc = st.BindAll(params);
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) add(st);
  // SQLITE_DONE is the normal end. On another code the rows added so far stay in the map.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Files a new record under key unless a part is empty or the key is taken.
template <class R, class Map>
void File(Map& joins, const std::string& key, const std::string& a, const std::string& b, R* record) {
  // Takes over record, which on return is either in the map or deleted. The callers pass members
  // of record as a and b, so neither may be read after the delete.
  if (a.empty() || b.empty() || joins.count(key)) {
    delete record;
    return;
  }
  joins.emplace(key, record);
}

}  // namespace

int ReadRecordTable(CSQLiteDB db, const char* table, const char* sql, const SQLParams& params,
                    CDBRecordData* record) {
  record->recordTable = table;
  const bool handle = std::string(table) == "handle";
  record->keyColumn = handle ? "id" : "guid";
  // A schema that cannot be read fails the read; it is no handle table without "service".
  bool service = false;
  if (handle)
    if (int rc = CSQLiteSchema(db).HasColumn(table, "service", &service)) return rc;
  record->keyColumn2 = service ? "service" : nullptr;
  if (int rc = record->ReadTableInfo(db)) return rc;
  record->insertSQL = record->GetInsertSQL();
  if (record->columnFields.empty()) return SQLITE_OK;  // no such table: nothing to read
  // By name, in the order of the record's column entries.
  std::string columns, name;
  for (const tagTableKeyValue& f : record->columnFields) {
    if (!QuoteIdentifier(f.key, name)) return SQLITE_ERROR;
    columns += (columns.empty() ? "t." : ", t.") + name;
  }
  std::string quotedTable;
  if (!QuoteIdentifier(table, quotedTable)) return SQLITE_ERROR;
  const std::string query =
      "select " + columns + " from (" + (sql ? std::string(sql) : "select * from " + quotedTable) + ") t";
  std::vector<std::string> types;
  for (const tagTableKeyValue& f : record->columnFields) types.push_back(f.value);
  std::vector<std::vector<void*>> rows;
  const int rc = db.ReadBinData(query.c_str(), types, rows, 64, params);
  for (auto& row : rows) record->insertRecord(std::move(row));
  return rc;
}

int ReadChatHandleJoins(CSQLiteDB db, const char* sql, const SQLParams& params, ChatHandleJoinMap& joins) {
  bool service = false;
  if (int rc = CSQLiteSchema(db).HasColumn("handle", "service", &service)) return rc;
  return ReadJoins(db, "chat_handle_join", "chat_id", "chat", "handle_id", "handle",
                   std::string("p1.guid, p2.id, ") + (service ? "p2.service" : "NULL"), sql, params,
                   [&](const CSQLiteStatement& row) {
                     auto* r = new STMessageChatHandle;
                     r->chatRowId = row.ColumnInt64(0);
                     r->handleRowId = row.ColumnInt64(1);
                     r->chatIdentifier = row.ColumnString(2);
                     if (row.ColumnType(3) != SQLITE_NULL) r->handleIdText = HandleKey(row, 3, 4, service);
                     File(joins, JoinKey(r->handleIdText, r->chatIdentifier), r->chatIdentifier, r->handleIdText, r);
                   });
}

int ReadChatMessageJoins(CSQLiteDB db, const char* sql, const SQLParams& params, ChatMessageJoinMap& joins) {
  return ReadJoins(db, "chat_message_join", "chat_id", "chat", "message_id", "message", "p1.guid, p2.guid", sql,
                   params, [&](const CSQLiteStatement& row) {
                     auto* r = new STMessageChatSMS;
                     r->chatRowId = row.ColumnInt64(0);
                     r->messageRowId = row.ColumnInt64(1);
                     r->chatIdentifier = row.ColumnString(2);
                     r->messageGuid = row.ColumnString(3);
                     // The message guid leads the key although the chat is selected first; a
                     // lookup must call JoinKey in this same order.
                     File(joins, JoinKey(r->messageGuid, r->chatIdentifier), r->chatIdentifier, r->messageGuid, r);
                   });
}

int ReadMessageAttachmentJoins(CSQLiteDB db, const char* sql, const SQLParams& params,
                               MessageAttachmentJoinMap& joins) {
  return ReadJoins(db, "message_attachment_join", "message_id", "message", "attachment_id", "attachment",
                   "p1.guid, p2.guid", sql, params, [&](const CSQLiteStatement& row) {
                     auto* r = new STMessageSMSAta;
                     r->messageRowId = row.ColumnInt64(0);
                     r->attachmentRowId = row.ColumnInt64(1);
                     r->messageGuid = row.ColumnString(2);
                     r->attachmentGuid = row.ColumnString(3);
                     File(joins, JoinKey(r->messageGuid, r->attachmentGuid), r->messageGuid, r->attachmentGuid, r);
                   });
}

}  // namespace messages
}  // namespace corvane
