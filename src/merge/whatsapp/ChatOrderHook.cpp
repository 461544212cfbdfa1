#include "merge/whatsapp/ChatOrderHook.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "merge/whatsapp/WhatsAppSchema.h"

namespace corvane {
namespace whatsapp {
namespace {

// One message of a chat being renumbered, with what orders it: the date,
// then the order it had, then its key (NULL first, then numbers, as SQLite
// orders them).
struct OrderRow {
  int64_t chat;
  int64_t pk;
  double date;
  double sort;
  uint8_t dateClass;
  uint8_t sortClass;
  bool sortIsInteger;  // then sort holds the integer ZSORT exactly
};

int ValueClass(int type) {
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

// keys into a temporary table of the working copy, for one set-based query.
Status FillTempKeys(CSQLiteDB& db, const std::string& table, const std::vector<int64_t>& keys) {
  int rc = db.Exec("create temp table if not exists " + table + "(pk integer primary key)");
  if (rc == SQLITE_OK) rc = db.Exec("delete from temp." + table);
  if (rc != SQLITE_OK) return SqlFail(rc, db, "making a temporary table");
  CSQLiteStatement ins;
  rc = ins.Prepare(db, "insert or ignore into temp." + table + " values(?)");
  if (rc != SQLITE_OK) return SqlFail(rc, db, "filling a temporary table");
  for (int64_t k : keys) {
    rc = ins.BindInt64(1, k);
    if (rc == SQLITE_OK) rc = ins.Step();
    ins.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db, "filling a temporary table");
  }
  return {};
}

// The chats the messages inserted into ZWAMESSAGE belong to.
Status TouchedChats(CSQLiteDB& db, const std::vector<int64_t>& inserted, std::vector<int64_t>* chats) {
  Status s = FillTempKeys(db, "wa_new_message", inserted);
  if (!s.ok()) return s;
  CSQLiteStatement q;
  int rc = q.Prepare(db,
                     "select distinct ZCHATSESSION from ZWAMESSAGE where Z_PK in (select pk from "
                     "temp.wa_new_message) and ZCHATSESSION is not null");
  if (rc != SQLITE_OK) return SqlFail(rc, db, "finding the chats that received messages");
  while ((rc = q.Step()) == SQLITE_ROW) chats->push_back(q.ColumnInt64(0));
  if (rc != SQLITE_DONE) return SqlFail(rc, db, "finding the chats that received messages");
  return {};
}

// Every message of the chats, in their new order: by chat, then date, then old order, then key.
Status ReadOrderRows(CSQLiteDB& db, const std::vector<int64_t>& chats, std::vector<OrderRow>* rows) {
  Status s = FillTempKeys(db, "wa_touched_chat", chats);
  if (!s.ok()) return s;
  int64_t allChats = 0;
  {
    CSQLiteStatement q;
    int rc = q.Prepare(db, "select count(*) from ZWACHATSESSION");
    if (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
      allChats = q.ColumnInt64(0);
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) return SqlFail(rc, db, "counting the chats");
  }
  // In one statement: through the chat index for a few chats, by one scan of
  // the table when most chats are concerned.
  std::string sql = "select ZCHATSESSION, Z_PK, ZMESSAGEDATE, ZSORT from ZWAMESSAGE where ";
  sql += static_cast<int64_t>(chats.size()) * 4 > allChats ? "+ZCHATSESSION" : "ZCHATSESSION";
  sql += " in (select pk from temp.wa_touched_chat)";
  CSQLiteStatement q;
  int rc = q.Prepare(db, sql);
  if (rc != SQLITE_OK) return SqlFail(rc, db, "reading the chats' messages");
  while ((rc = q.Step()) == SQLITE_ROW) {
    OrderRow r;
    r.chat = q.ColumnInt64(0);
    r.pk = q.ColumnInt64(1);
    r.dateClass = static_cast<uint8_t>(ValueClass(q.ColumnType(2)));
    r.date = r.dateClass == 1 ? q.ColumnDouble(2) : 0;
    int sortType = q.ColumnType(3);
    r.sortClass = static_cast<uint8_t>(ValueClass(sortType));
    r.sort = r.sortClass == 1 ? q.ColumnDouble(3) : 0;
    r.sortIsInteger = sortType == SQLITE_INTEGER;
    rows->push_back(r);
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, db, "reading the chats' messages");
  std::sort(rows->begin(), rows->end(), [](const OrderRow& a, const OrderRow& b) {
    if (a.chat != b.chat) return a.chat < b.chat;
    if (a.dateClass != b.dateClass) return a.dateClass < b.dateClass;
    if (a.date != b.date) return a.date < b.date;
    if (a.sortClass != b.sortClass) return a.sortClass < b.sortClass;
    if (a.sort != b.sort) return a.sort < b.sort;
    return a.pk < b.pk;
  });
  return {};
}

// ZSORT 1..n where it changed, and each chat's last message.
Status WriteOrder(CSQLiteDB& db, const std::vector<OrderRow>& rows) {
  CSQLiteStatement setSort, setLast;
  int rc = setSort.Prepare(db, "update ZWAMESSAGE set ZSORT = ? where Z_PK = ?");
  if (rc == SQLITE_OK)
    rc = setLast.Prepare(db,
                         "update ZWACHATSESSION set ZLASTMESSAGE = ?1, ZLASTMESSAGEDATE = (select "
                         "ZMESSAGEDATE from ZWAMESSAGE where Z_PK = ?1) where Z_PK = ?2 and "
                         "ZLASTMESSAGE is not ?1");
  if (rc != SQLITE_OK) return SqlFail(rc, db, "preparing the chat order");
  int64_t rank = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const OrderRow& r = rows[i];
    rank = (i > 0 && rows[i - 1].chat == r.chat) ? rank + 1 : 1;
    if (!r.sortIsInteger || r.sort != static_cast<double>(rank)) {  // only changes are written
      rc = setSort.BindInt64(1, rank);
      if (rc == SQLITE_OK) rc = setSort.BindInt64(2, r.pk);
      if (rc == SQLITE_OK) rc = setSort.Step();
      setSort.Reset();
      if (rc != SQLITE_DONE) return SqlFail(rc, db, "renumbering a chat");
    }
    if (i + 1 == rows.size() || rows[i + 1].chat != r.chat) {
      rc = setLast.BindInt64(1, r.pk);
      if (rc == SQLITE_OK) rc = setLast.BindInt64(2, r.chat);
      if (rc == SQLITE_OK) rc = setLast.Step();
      setLast.Reset();
      if (rc != SQLITE_DONE) return SqlFail(rc, db, "setting a chat's last message");
    }
  }
  return {};
}

}  // namespace

Status RecomputeChatOrder(CopyEngine& engine) {
  const std::vector<int64_t>& inserted = engine.InsertedKeys(kMessage);
  if (inserted.empty()) return {};
  CSQLiteDB& db = engine.Dest();
  CSQLiteTransaction tx(db);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "beginning the chat order");
  std::vector<int64_t> chats;
  Status s = TouchedChats(db, inserted, &chats);
  if (!s.ok()) return s;
  if (!chats.empty()) {
    std::vector<OrderRow> rows;
    s = ReadOrderRows(db, chats, &rows);
    if (s.ok()) s = WriteOrder(db, rows);
    if (!s.ok()) return s;
  }
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "committing the chat order");
  return {};
}

}  // namespace whatsapp
}  // namespace corvane
