#include "merge/whatsapp/ChatOrderHook.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Each row's date costs a lookup in the table; a tail longer than
// kLookupRows is read again from indexes alone, the dates in one pass over
// an index that holds them (when the store has one) and the order from the
// chat's ZSORT index, which is cheaper than a lookup per row.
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
    if (rc == SQLITE_OK) rc = keysByOrder_.Prepare(db_, kKeysByOrder);
    if (rc == SQLITE_OK) rc = dates_.Prepare(db_, kDates);
    if (rc == SQLITE_OK)
      rc = whole_.Prepare(db_, "select Z_PK, ZMESSAGEDATE, ZSORT from ZWAMESSAGE where ZCHATSESSION = ?");
    if (rc != SQLITE_OK) return SqlFail(rc, db_, "preparing the chat order");
    // An older store may lack the indexes that answer both from themselves:
    // there the second read costs a lookup per message of the whole chat
    // (and a sort of it), more than the lookups of the tail alone.
    bool dates = false, order = false;
    Status s = FromIndexAlone(kDates, &dates);
    if (s.ok()) s = FromIndexAlone(kKeysByOrder, &order);
    lookupRows_ = s.ok() && dates && order ? kLookupRows : SIZE_MAX;
    return s;
  }

  // Appends them to rows, which hold the chat's arrivals.
  Status Read(int64_t chat, std::vector<ChatOrderRow>* rows) {
    OrderValue earliest = rows->front().date;
    for (const ChatOrderRow& r : *rows)
      if (OrderLess(r.date, earliest)) earliest = r.date;
    // Old messages without a number are placed like arrivals.
    int rc = unsorted_.BindInt64(1, chat);
    while (rc == SQLITE_OK && (rc = unsorted_.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      if (Inserted(unsorted_.ColumnInt64(0))) continue;
      rows->push_back(ReadRow(unsorted_, false));
      if (OrderLess(rows->back().date, earliest)) earliest = rows->back().date;
    }
    unsorted_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's messages");
    const size_t before = rows->size();
    bool complete = false;
    Status s = Backwards(byOrder_, chat, earliest, lookupRows_, rows, &complete);
    if (!s.ok() || complete) return s;
    rows->resize(before);
    s = ReadDates(chat);
    if (s.ok()) s = Backwards(keysByOrder_, chat, earliest, SIZE_MAX, rows, &complete);
    return s;
  }

  // Appends every old message of the chat to rows: for a chat whose tail
  // could not be numbered without the rows before it.
  Status ReadWhole(int64_t chat, std::vector<ChatOrderRow>* rows) {
    int rc = whole_.BindInt64(1, chat);
    while (rc == SQLITE_OK && (rc = whole_.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      if (!Inserted(whole_.ColumnInt64(0))) rows->push_back(ReadRow(whole_, false));
    }
    whole_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's messages");
    return {};
  }

 private:
  static constexpr size_t kLookupRows = 64;
  static constexpr const char* kKeysByOrder =
      "select Z_PK, ZSORT from ZWAMESSAGE where ZCHATSESSION = ? order by ZSORT desc";
  static constexpr const char* kDates = "select Z_PK, ZMESSAGEDATE from ZWAMESSAGE where ZCHATSESSION = ?";

  // Whether SQLite answers sql from an index alone, in its order.
  Status FromIndexAlone(const char* sql, bool* alone) {
    CSQLiteStatement plan;
    int rc = plan.Prepare(db_, std::string("explain query plan ") + sql);
    bool covering = false, sorted = false;
    while (rc == SQLITE_OK && (rc = plan.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      const std::string detail = plan.ColumnString(3);
      covering |= detail.find("COVERING INDEX") != std::string::npos;
      sorted |= detail.find("TEMP B-TREE") != std::string::npos;
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "planning the chat order");
    *alone = covering && !sorted;
    return {};
  }

  bool Inserted(int64_t key) const { return std::binary_search(inserted_.begin(), inserted_.end(), key); }

  // Every message of the chat with its date, by key.
  Status ReadDates(int64_t chat) {
    dateByKey_.clear();
    int rc = dates_.BindInt64(1, chat);
    while (rc == SQLITE_OK && (rc = dates_.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      dateByKey_.emplace_back(dates_.ColumnInt64(0), OrderValue::FromColumn(dates_.ColumnType(1), dates_.ColumnInt64(1),
                                                                           dates_.ColumnDouble(1)));
    }
    dates_.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's dates");
    std::sort(dateByKey_.begin(), dateByKey_.end(),
              [](const std::pair<int64_t, OrderValue>& a, const std::pair<int64_t, OrderValue>& b) {
                return a.first < b.first;
              });
    return {};
  }

  // The row q holds: Z_PK, ZMESSAGEDATE, ZSORT, or Z_PK, ZSORT with the date
  // from dateByKey_.
  ChatOrderRow Row(const CSQLiteStatement& q) const {
    if (&q == &byOrder_) return ReadRow(q, false);
    ChatOrderRow r;
    r.key = q.ColumnInt64(0);
    r.sort = OrderValue::FromColumn(q.ColumnType(1), q.ColumnInt64(1), q.ColumnDouble(1));
    auto at = std::lower_bound(dateByKey_.begin(), dateByKey_.end(), r.key,
                               [](const std::pair<int64_t, OrderValue>& e, int64_t k) { return e.first < k; });
    if (at != dateByKey_.end() && at->first == r.key) r.date = at->second;
    return r;
  }

  // The tail through q, backwards by ZSORT: *complete once it was read
  // whole within limit rows.
  Status Backwards(CSQLiteStatement& q, int64_t chat, OrderValue earliest, size_t limit,
                   std::vector<ChatOrderRow>* rows, bool* complete) {
    *complete = false;
    // Texts and blobs come first backwards (SQLite orders them above numbers),
    // so every date that places rows is known before the first number.
    int rc = q.BindInt64(1, chat);
    bool found = false;
    OrderValue first;  // ZSORT of the tail's first old row: its equals belong to the tail too
    size_t read = 0;
    while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
      rc = SQLITE_OK;
      if (Inserted(q.ColumnInt64(0))) continue;
      if (++read > limit) break;
      ChatOrderRow r = Row(q);
      if (r.sort.kind == OrderValue::kNull) continue;  // read with the unsorted ones
      if (found && OrderLess(r.sort, first)) {
        rc = SQLITE_DONE;
        break;
      }
      rows->push_back(r);
      if (r.sort.kind != OrderValue::kNumber) {
        if (OrderLess(r.date, earliest)) earliest = r.date;
        continue;
      }
      if (!found && !OrderLess(earliest, r.date)) {
        found = true;
        first = r.sort;
      }
    }
    q.Reset();
    if (rc == SQLITE_OK) return {};  // past the limit
    if (rc != SQLITE_DONE) return SqlFail(rc, db_, "reading a chat's messages");
    *complete = true;
    return {};
  }

  CSQLiteDB& db_;
  std::vector<int64_t> inserted_;
  CSQLiteStatement unsorted_, byOrder_, keysByOrder_, dates_, whole_;
  size_t lookupRows_ = SIZE_MAX;  // old rows looked up before the tail is read from indexes
  std::vector<std::pair<int64_t, OrderValue>> dateByKey_;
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

// A stanza id as a key of the forecast: its storage class and its bytes,
// hashed. Two ids of one hash get no forecast number.
uint64_t StanzaHash(const SQLParam& v) {
  std::string_view bytes;
  int64_t whole = 0;
  double real = 0;
  switch (v.kind()) {
    case SQLParam::Kind::Integer:
      whole = v.integer();
      bytes = std::string_view(reinterpret_cast<const char*>(&whole), sizeof whole);
      break;
    case SQLParam::Kind::Real:
      real = v.real();
      bytes = std::string_view(reinterpret_cast<const char*>(&real), sizeof real);
      break;
    case SQLParam::Kind::Text:
    case SQLParam::Kind::Blob: bytes = v.bytes(); break;
    default: return 0;
  }
  const uint64_t kind = static_cast<uint64_t>(v.kind()) * 0x9E3779B97F4A7C15ull;
  return std::hash<std::string_view>()(bytes) ^ kind;
}

SQLParam ColumnParam(const CSQLiteStatement& q, int col) {
  switch (q.ColumnType(col)) {
    case SQLITE_INTEGER: return SQLParam(q.ColumnInt64(col));
    case SQLITE_FLOAT: return SQLParam(q.ColumnDouble(col));
    case SQLITE_TEXT: return SQLParam(q.ColumnString(col));
    case SQLITE_BLOB: {
      const std::string b = q.ColumnString(col);
      return SQLParam::Blob(b.data(), b.size());
    }
    default: return SQLParam();
  }
}

// The forecast's stand-ins for the keys the new rows will take, in the same
// order (and, but in a store with keys near the 64-bit limit, above the old
// ones, as the real keys are: a stand-in that is not only costs writes).
constexpr int64_t kForecastKeys = int64_t{1} << 62;

}  // namespace

class OrderForecast {
 public:
  void Clear() {
    armed = false;
    sourceKeys.clear();
    brought.clear();
    sortByStanza.clear();
    chats.clear();
  }

  bool armed = false;
  std::vector<int64_t> sourceKeys;   // the new messages, ascending
  std::vector<OrderValue> brought;   // the ZSORT each brought, by its place in sourceKeys
  std::vector<std::pair<uint64_t, int64_t>> sortByStanza;  // (StanzaHash, ZSORT), by hash
  struct Chat {
    size_t arrivals = 0;
    OrderValue earliest;                // of the arrivals' dates
    std::vector<ChatOrderRow> old;      // what the chat's tail read gave
  };
  std::unordered_map<int64_t, Chat> chats;  // by destination chat
};

std::shared_ptr<OrderForecast> NewOrderForecast() { return std::make_shared<OrderForecast>(); }

SQLParam ForecastSort(const OrderForecast& forecast, const SQLParam& sort, const SQLParam& stanza) {
  const auto& guesses = forecast.sortByStanza;
  if (guesses.empty() || stanza.kind() == SQLParam::Kind::Null) return sort;
  const uint64_t hash = StanzaHash(stanza);
  auto at = std::lower_bound(guesses.begin(), guesses.end(), std::make_pair(hash, std::numeric_limits<int64_t>::min()));
  return at == guesses.end() || at->first != hash ? sort : SQLParam(at->second);
}

Status ForecastChatOrder(OrderForecast& f, CopyEngine& engine, const std::vector<int64_t>& keys, bool whole) {
  f.Clear();
  if (!whole || keys.empty()) return {};
  CSQLiteDB& source = engine.Source();
  const std::string& key = engine.SourceKey(kMessage);
  CSQLiteStatement q;
  int rc = q.Prepare(source, "select " + key + ", ZCHATSESSION, ZMESSAGEDATE, ZSORT, ZSTANZAID from " +
                                 engine.QuotedName(kMessage) + " where " + key + kInJsonKeys);
  if (rc == SQLITE_OK) rc = q.Bind(1, JsonKeys(keys));
  if (rc != SQLITE_OK) return SqlFail(rc, source, "reading the new messages' order");
  f.sourceKeys = keys;
  f.brought.assign(keys.size(), OrderValue());
  struct Arrival {
    int64_t chat;
    ChatOrderRow row;
  };
  std::vector<Arrival> arrivals;
  std::vector<uint64_t> stanzas(keys.size());
  std::unordered_map<int64_t, int64_t> destChat;
  while ((rc = q.Step()) == SQLITE_ROW) {
    auto at = std::lower_bound(keys.begin(), keys.end(), q.ColumnInt64(0));
    if (at == keys.end() || *at != q.ColumnInt64(0)) continue;
    const size_t rank = static_cast<size_t>(at - keys.begin());
    auto value = [&q](int col) {
      return OrderValue::FromColumn(q.ColumnType(col), q.ColumnInt64(col), q.ColumnDouble(col));
    };
    ChatOrderRow r;
    r.key = kForecastKeys + static_cast<int64_t>(rank);
    r.date = value(2);
    r.sort = value(3);
    r.added = true;
    f.brought[rank] = r.sort;
    stanzas[rank] = StanzaHash(ColumnParam(q, 4));
    // A chat the copy points at otherwise than by its key is left to the hook.
    if (q.ColumnType(1) != SQLITE_INTEGER) continue;
    auto known = destChat.find(q.ColumnInt64(1));
    if (known == destChat.end()) {
      int64_t chat = 0;
      Status s = engine.DestKeyOfSourceRow(kChatSession, q.ColumnInt64(1), &chat);
      if (!s.ok()) return s;
      known = destChat.emplace(q.ColumnInt64(1), chat).first;
    }
    if (known->second > 0) arrivals.push_back({known->second, r});
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source, "reading the new messages' order");
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.chat < b.chat; });

  CSQLiteDB& db = engine.Dest();
  ChatTail tail(db, {});
  Status s = tail.Prepare();
  std::vector<ChatOrderRow> rows;
  std::vector<SortChange> changes;
  for (size_t at = 0; s.ok() && at < arrivals.size();) {
    const int64_t chat = arrivals[at].chat;
    rows.clear();
    changes.clear();
    OrderValue earliest = arrivals[at].row.date;
    for (; at < arrivals.size() && arrivals[at].chat == chat; ++at) {
      rows.push_back(arrivals[at].row);
      if (OrderLess(rows.back().date, earliest)) earliest = rows.back().date;
    }
    const size_t count = rows.size();
    s = tail.Read(chat, &rows);
    if (!s.ok()) break;
    OrderForecast::Chat& saved = f.chats[chat];
    saved.arrivals = count;
    saved.earliest = earliest;
    saved.old.assign(rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end());
    bool afresh = false;
    OrderChat(rows, &changes, &afresh);
    if (afresh) continue;  // the hook orders such a chat whole
    // The changes come in the rows' order; an added row's key is its stand-in.
    size_t next = 0;
    for (const ChatOrderRow& r : rows) {
      if (next == changes.size()) break;
      if (changes[next].key != r.key) continue;
      const int64_t sort = changes[next++].sort;
      if (!r.added) continue;
      const uint64_t stanza = stanzas[static_cast<size_t>(r.key - kForecastKeys)];
      if (stanza != 0) f.sortByStanza.emplace_back(stanza, sort);
    }
  }
  if (!s.ok()) {
    f.Clear();
    return s;
  }
  // Ids that share a hash (or repeat) are left out, all of them.
  auto& guesses = f.sortByStanza;
  std::sort(guesses.begin(), guesses.end());
  size_t kept = 0;
  for (size_t i = 0; i < guesses.size();) {
    size_t j = i + 1;
    while (j < guesses.size() && guesses[j].first == guesses[i].first) ++j;
    if (j == i + 1) guesses[kept++] = guesses[i];
    i = j;
  }
  guesses.resize(kept);
  f.armed = true;
  return {};
}

namespace {

// The hook's use of a forecast: the ZSORT each new message brought, by its
// destination key, and whether a chat's tail read before the copy still
// holds (the same arrivals, so the same rows).
class ForecastUse {
 public:
  ForecastUse(CopyEngine& engine, OrderForecast* f) : f_(f && f->armed ? f : nullptr) {
    if (!f_) return;
    for (size_t i = 0; i < f_->sourceKeys.size(); ++i) {
      int64_t dest = 0;
      if (engine.DestKeyOfSourceRow(kMessage, f_->sourceKeys[i], &dest).ok() && dest > 0)
        brought_.emplace(dest, f_->brought[i]);
    }
  }

  // The row as the order reads it: with the ZSORT it brought.
  void Restore(ChatOrderRow* r) const {
    if (!f_) return;
    auto at = brought_.find(r->key);
    if (at == brought_.end()) return;
    r->forecast = true;
    r->stored = r->sort;
    r->sort = at->second;
  }

  // The old rows read for the chat before the copy, when its arrivals
  // (rows[0, count)) are those forecast; null otherwise.
  const std::vector<ChatOrderRow>* Tail(int64_t chat, const std::vector<ChatOrderRow>& rows) const {
    if (!f_ || rows.empty()) return nullptr;
    auto at = f_->chats.find(chat);
    if (at == f_->chats.end() || at->second.arrivals != rows.size()) return nullptr;
    OrderValue earliest = rows.front().date;
    for (const ChatOrderRow& r : rows) {
      if (!r.forecast) return nullptr;
      if (OrderLess(r.date, earliest)) earliest = r.date;
    }
    const OrderValue& was = at->second.earliest;
    if (OrderLess(was, earliest) || OrderLess(earliest, was) || was.integer != earliest.integer) return nullptr;
    return &at->second.old;
  }

 private:
  OrderForecast* f_;
  std::unordered_map<int64_t, OrderValue> brought_;
};

}  // namespace

Status RecomputeChatOrder(CopyEngine& engine) { return RecomputeChatOrder(engine, nullptr); }

Status RecomputeChatOrder(CopyEngine& engine, OrderForecast* forecast) {
  struct Forget {
    OrderForecast* f;
    ~Forget() {
      if (f) f->Clear();
    }
  } forget{forecast};
  const std::vector<int64_t>& inserted = engine.InsertedKeys(kMessage);
  if (inserted.empty()) return {};
  CSQLiteDB& db = engine.Dest();
  CSQLiteTransaction tx(db);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "beginning the chat order");
  std::vector<Arrival> arrivals;
  Status s = ReadArrivals(db, inserted, &arrivals);
  const ForecastUse use(engine, forecast);
  for (Arrival& a : arrivals) use.Restore(&a.second);
  ChatTail tail(db, inserted);
  OrderWriter writer(db);
  if (s.ok()) s = tail.Prepare();
  if (s.ok()) s = writer.Prepare();
  std::vector<ChatOrderRow> rows;
  std::vector<SortChange> changes;
  for (size_t at = 0; s.ok() && at < arrivals.size();) {
    const int64_t chat = arrivals[at].first;
    const size_t first = at;
    rows.clear();
    changes.clear();
    for (; at < arrivals.size() && arrivals[at].first == chat; ++at) rows.push_back(arrivals[at].second);
    if (const std::vector<ChatOrderRow>* old = use.Tail(chat, rows)) rows.insert(rows.end(), old->begin(), old->end());
    else s = tail.Read(chat, &rows);
    if (!s.ok()) break;
    bool afresh = false;
    OrderChat(rows, &changes, &afresh);
    if (afresh) {
      // Numbered afresh from 1, the tail would fall below the rows before it.
      rows.clear();
      changes.clear();
      for (size_t i = first; i < at; ++i) rows.push_back(arrivals[i].second);
      s = tail.ReadWhole(chat, &rows);
      if (!s.ok()) break;
      OrderChat(rows, &changes);
    }
    s = writer.Write(chat, changes, rows.back().key);
  }
  if (!s.ok()) return s;
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, db, "committing the chat order");
  return {};
}

}  // namespace whatsapp
}  // namespace corvane
