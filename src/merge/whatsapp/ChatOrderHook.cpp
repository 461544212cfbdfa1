#include "merge/whatsapp/ChatOrderHook.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "merge/whatsapp/ChatOrder.h"
#include "merge/whatsapp/WhatsAppSchema.h"
#include "merge/db/CSQLiteTransaction.h"

namespace corvane {
namespace whatsapp {
namespace {

// Columns 0..2 of a query: Z_PK, ZMESSAGEDATE, ZSORT.
ChatOrderRow ReadRow(const CSQLiteStatement& q, bool added) {
  auto value = [&q](int col) {
    return OrderValue::FromColumn(q.ColumnType(col), q.ColumnInt64(col), q.ColumnDouble(col));
  };
  ChatOrderRow r;
  r.key = q.ColumnInt64(0);
  r.date = value(1);
  r.sort = value(2);
  r.added = added;
  return r;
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

using Arrival = std::pair<int64_t, ChatOrderRow>;  // chat, message

// The inserted messages that belong to a chat, by chat.
Status ReadArrivals(CSQLiteDB& db, const std::vector<int64_t>& inserted, std::vector<Arrival>* out) {
  Status s = FillTempKeys(db, "wa_new_message", inserted);
  if (!s.ok()) return s;
  // The arrivals lead: left to itself, SQLite may walk every message of a
  // chat through the ZCHATSESSION index and look each up among them.
  CSQLiteStatement q;
  int rc = q.Prepare(db,
                     "select m.Z_PK, m.ZMESSAGEDATE, m.ZSORT, m.ZCHATSESSION from temp.wa_new_message n "
                     "cross join ZWAMESSAGE m on m.Z_PK = n.pk where m.ZCHATSESSION is not null");
  if (rc != SQLITE_OK) return SqlFail(rc, db, "reading the messages that arrived");
  while ((rc = q.Step()) == SQLITE_ROW) out->emplace_back(q.ColumnInt64(3), ReadRow(q, true));
  if (rc != SQLITE_DONE) return SqlFail(rc, db, "reading the messages that arrived");
  std::stable_sort(out->begin(), out->end(),
                   [](const Arrival& a, const Arrival& b) { return a.first < b.first; });
  return {};
}

// The old messages of one chat that its order can change: those without a
// ZSORT number, and those from the last one (by ZSORT) dated at or before
// the earliest arrival on, read backwards through the chat's ZSORT index.
// A chat whose messages all arrived after its old ones costs one old row.
class ChatTail {
 public:
  ChatTail(CSQLiteDB& db, const std::vector<int64_t>& inserted) : db_(db), inserted_(inserted) {
    std::sort(inserted_.begin(), inserted_.end());
  }

  Status Prepare() {
    int rc = unsorted_.Prepare(db_, "select Z_PK, ZMESSAGEDATE, ZSORT from ZWAMESSAGE where ZCHATSESSION = ? "
                                    "and ZSORT is null");
    if (rc == SQLITE_OK)
      rc = byOrder_.Prepare(db_, "select Z_PK, ZMESSAGEDATE, ZSORT from ZWAMESSAGE where ZCHATSESSION = ? "
                                 "order by ZSORT desc");
    return rc == SQLITE_OK ? Status() : SqlFail(rc, db_, "preparing the chat order");
  }

  // Appends them to rows, which hold the chat's arrivals.
  Status Read(int64_t chat, std::vector<ChatOrderRow>* rows) {
    OrderValue earliest = rows->front().date;
    for (const ChatOrderRow& r : *rows)
      if (OrderLess(r.date, earliest)) earliest = r.date;
    auto take = [&](const ChatOrderRow& r) {
      rows->push_back(r);
      if (OrderLess(r.date, earliest)) earliest = r.date;
    };
    // Old messages without a number are placed like arrivals.
    int rc = unsorted_.BindInt64(1, chat);
    while (rc == SQLITE_OK && (rc = unsorted_.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      if (!Inserted(unsorted_.ColumnInt64(0))) take(ReadRow(unsorted_, false));
    }
    unsorted_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's messages");
    // Texts and blobs come first backwards (SQLite orders them above numbers),
    // so every date that places rows is known before the first number.
    rc = byOrder_.BindInt64(1, chat);
    bool found = false;
    OrderValue first;  // ZSORT of the tail's first old row: its equals belong to the tail too
    while (rc == SQLITE_OK && (rc = byOrder_.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      if (Inserted(byOrder_.ColumnInt64(0))) continue;
      ChatOrderRow r = ReadRow(byOrder_, false);
      if (r.sort.kind == OrderValue::kNull) continue;  // read above
      if (found && OrderLess(r.sort, first)) {
        rc = SQLITE_DONE;
        break;
      }
      if (r.sort.kind != OrderValue::kNumber) {
        take(r);
        continue;
      }
      rows->push_back(r);
      if (!found && !OrderLess(earliest, r.date)) {
        found = true;
        first = r.sort;
      }
    }
    byOrder_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's messages");
    return {};
  }

 private:
  bool Inserted(int64_t key) const { return std::binary_search(inserted_.begin(), inserted_.end(), key); }

  CSQLiteDB& db_;
  std::vector<int64_t> inserted_;
  CSQLiteStatement unsorted_, byOrder_;
};

// The new ZSORT values, and the chat's last message.
class OrderWriter {
 public:
  explicit OrderWriter(CSQLiteDB& db) : db_(db) {}

  Status Prepare() {
    int rc = setSort_.Prepare(db_, "update ZWAMESSAGE set ZSORT = ? where Z_PK = ?");
    if (rc == SQLITE_OK)
      rc = setLast_.Prepare(db_,
                            "update ZWACHATSESSION set ZLASTMESSAGE = ?1, ZLASTMESSAGEDATE = (select "
                            "ZMESSAGEDATE from ZWAMESSAGE where Z_PK = ?1) where Z_PK = ?2 and "
                            "ZLASTMESSAGE is not ?1");
    return rc == SQLITE_OK ? Status() : SqlFail(rc, db_, "preparing the chat order");
  }

  Status Write(int64_t chat, const std::vector<SortChange>& changes, int64_t last) {
    for (const SortChange& c : changes) {
      int rc = setSort_.BindInt64(1, c.sort);
      if (rc == SQLITE_OK) rc = setSort_.BindInt64(2, c.key);
      if (rc == SQLITE_OK) rc = setSort_.Step();
      setSort_.Reset();
      if (rc != SQLITE_DONE) return SqlFail(rc, db_, "ordering a chat");
    }
    int rc = setLast_.BindInt64(1, last);
    if (rc == SQLITE_OK) rc = setLast_.BindInt64(2, chat);
    if (rc == SQLITE_OK) rc = setLast_.Step();
    setLast_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "setting a chat's last message");
    return {};
  }

 private:
  CSQLiteDB& db_;
  CSQLiteStatement setSort_, setLast_;
};

}  // namespace

Status RecomputeChatOrder(CopyEngine& engine) {
  const std::vector<int64_t>& inserted = engine.InsertedKeys(kMessage);
  if (inserted.empty()) return {};
  CSQLiteDB& db = engine.Dest();
  CSQLiteTransaction tx(db);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "beginning the chat order");
  std::vector<Arrival> arrivals;
  Status s = ReadArrivals(db, inserted, &arrivals);
  ChatTail tail(db, inserted);
  OrderWriter writer(db);
  if (s.ok()) s = tail.Prepare();
  if (s.ok()) s = writer.Prepare();
  std::vector<ChatOrderRow> rows;
  std::vector<SortChange> changes;
  for (size_t at = 0; s.ok() && at < arrivals.size();) {
    const int64_t chat = arrivals[at].first;
    rows.clear();
    changes.clear();
    for (; at < arrivals.size() && arrivals[at].first == chat; ++at) rows.push_back(arrivals[at].second);
    s = tail.Read(chat, &rows);
    if (!s.ok()) break;
    OrderChat(rows, &changes);
    s = writer.Write(chat, changes, rows.back().key);
  }
  if (!s.ok()) return s;
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "committing the chat order");
  return {};
}

}  // namespace whatsapp
}  // namespace corvane
