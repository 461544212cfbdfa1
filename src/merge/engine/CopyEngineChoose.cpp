// The copy engine's choice of rows: which source rows of a table a copy
// inserts (their natural key is new to the destination), and the rows a
// finer merge chooses.
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngineState.h"
#include "merge/engine/SideThread.h"

namespace corvane {

using namespace engine_detail;

namespace {

int64_t PendingMark(size_t index) { return kPendingBase - static_cast<int64_t>(index); }
size_t PendingIndex(int64_t mark) { return static_cast<size_t>(kPendingBase - mark); }

}  // namespace

Status CopyEngine::CopyRows(int table, const RowFilter* filter) {
  // A table read ahead is copied whole; any other copy needs the connections to itself.
  if (ahead_ && (filter || !ahead_->position.count(table))) EndReadAhead();
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  TableState& st = *tables_[table];
  // Every source row is looked up: one read of the destination's keys.
  if (!filter && lookup_ == KeyLookup::kProbe) s = ReadAllKeys(table);
  if (!s.ok()) return s;
  NewRows rows;
  s = ChooseNewRows(table, filter, &rows);
  if (!s.ok()) return s;
  if (st.desc.beforeInsert) {
    std::vector<int64_t> keys = rows.keys;
    std::sort(keys.begin(), keys.end());
    s = st.desc.beforeInsert(*this, keys, filter == nullptr);
    if (!s.ok()) return s;
  }
  const size_t before = st.inserted.size();
  rows.assigned.assign(rows.keys.size(), 0);
  if (!rows.keys.empty()) {
    // The source's connection is the reader's between its batches.
    SourceGate* gate = ahead_ ? &ahead_->gate : nullptr;
    if (gate) gate->CopyEnter();
    try {
      s = InsertNewRows(table, rows);
    } catch (...) {
      if (gate) gate->CopyLeave();
      throw;
    }
    if (gate) gate->CopyLeave();
  }
  if (!s.ok()) return s;
  for (size_t i = 0; i < rows.keys.size(); ++i) {
    int64_t* slot = st.destIndex.Find(rows.naturalKeys[i]);
    if (rows.assigned[i] == 0 && *slot <= kPendingBase) *slot = kRefused;  // gone from the source meanwhile
  }
  for (const auto& d : rows.duplicates) {
    st.shadowed.insert(d.first);
    if (rows.assigned[d.second] > 0) st.srcToDst.Set(d.first, rows.assigned[d.second]);
  }
  if (!filter) st.complete = true;
  if (st.desc.afterCopy && st.inserted.size() > before) {
    std::vector<int64_t> added(st.inserted.begin() + static_cast<std::ptrdiff_t>(before), st.inserted.end());
    return st.desc.afterCopy(*this, added);
  }
  return {};
}

std::string CopyEngine::SourceKeySql(int table) const {
  const TableState& st = *tables_[table];
  std::string sql = "select " + st.srcKey;
  for (const auto& part : st.parts) sql += "," + part.srcRead;
  // As the destination's scan: in any plan, equal keys come in key order.
  return sql;
}

Status CopyEngine::DenseKeys(int table, size_t count, bool* dense) {
  TableState& st = *tables_[table];
  *dense = !st.srcKeySeeks;
  if (*dense) return {};
  if (!st.srcMaxKeyRead) {
    CSQLiteStatement q;
    int rc = q.Prepare(source_, "select max(" + st.srcKey + ") from " + st.quotedName);
    if (rc == SQLITE_OK) rc = q.Step();
    if (rc != SQLITE_ROW)
      return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, source_, "reading the highest key of " + st.desc.name);
    st.srcMaxKey = q.ColumnInt64(0);
    st.srcMaxKeyRead = true;
  }
  constexpr int64_t kRowsPerKey = 8;
  *dense = st.srcMaxKey / kRowsPerKey <= static_cast<int64_t>(count);
  return {};
}

int FilteredRows::Prepare(const CSQLiteDB& db, const CopyEngine::TableState& st, const std::string& select,
                          const RowFilter* filter, bool dense, const std::string& orderBy) {
  const std::string from = select + " from " + st.quotedName;
  const std::string also = filter && !filter->where.empty() ? "(" + filter->where + ")" : "";
  byKey_ = filter && filter->byKeys && !dense;
  if (byKey_) return rows_.Prepare(db, from + " where " + st.srcKey + " = ?" + (also.empty() ? "" : " and " + also),
                                   filter->keys, filter->params);
  SQLParams params;
  std::string where = also;
  if (filter && filter->byKeys) {
    // Most of the table, or a key that is no unique one (a store's own Z_PK
    // column): one statement, at worst a pass over the table.
    where = st.srcKey + kInJsonKeys + (also.empty() ? "" : " and " + also);
    params.push_back(JsonKeys(filter->keys));
  }
  if (filter) params.insert(params.end(), filter->params.begin(), filter->params.end());
  int rc = q_.Prepare(db, from + (where.empty() ? "" : " where " + where) + orderBy);
  if (rc == SQLITE_OK && !params.empty()) rc = q_.BindAll(params);
  return rc;
}

namespace {

// Whether SQLite may be used from two threads at once, each with its own
// connection: not when it was built without mutexes, nor when the process
// set it to single-thread mode, where a connection asked to be serialized
// gets no mutex.
bool SqliteTakesTwoThreads() {
  if (sqlite3_threadsafe() == 0) return false;
  sqlite3* db = nullptr;
  const bool serialized = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                          nullptr) == SQLITE_OK &&
                          sqlite3_db_mutex(db) != nullptr;
  sqlite3_close(db);
  return serialized;
}

}  // namespace

// The source's keys can be read on a thread of their own while the
// destination's are read: the two scans then use one connection each.
bool CopyEngine::CanReadSourceAside() {
  if (lookup_ != KeyLookup::kScan || !source_.IsOpen() || source_.Handle() == dest_.Handle()) return false;
  if (twoThreads_ < 0) twoThreads_ = SqliteTakesTwoThreads() ? 1 : 0;  // once per engine
  return twoThreads_ == 1;
}

// On the reading thread: touches only the source's connection and what the
// destination's scan does not change.
Status CopyEngine::ReadSourceKeys(int table, SourceKeys* keys, SourceGate* gate, const std::atomic<bool>* cancel,
                                  CSQLiteDB* conn) {
  TableState& st = *tables_[table];
  CSQLiteDB& source = conn ? *conn : source_;
  // Holds the connection for a batch of rows, and for the statement's end.
  struct Hold {
    SourceGate* gate;
    bool in = false;
    void Enter() {
      if (gate && !in) gate->ReaderEnter();
      in = true;
    }
    void Leave() {
      if (gate && in) gate->ReaderLeave();
      in = false;
    }
    ~Hold() { Leave(); }
  } hold{gate};
  constexpr int kRowsPerBatch = 256;
  hold.Enter();
  CSQLiteStatement q;
  struct Finish {  // the statement ends while the connection is held
    CSQLiteStatement& q;
    Hold& hold;
    ~Finish() {
      hold.Enter();
      q.Finalize();
    }
  } finish{q, hold};
  int rc = q.Prepare(source, SourceKeySql(table) + " from " + st.quotedName);
  if (rc != SQLITE_OK) return SqlFail(rc, source, "reading the keys of " + st.desc.name);
  // A key part through a table not copied whole yet keeps the source's
  // reference: resolving it would look rows up on both connections.
  bool raw = false;
  for (const auto& part : st.parts)
    if (part.parent >= 0) {
      ++keys->refParts;
      raw = raw || !tables_[part.parent]->complete;
    }
  if (!raw) keys->refParts = 0;
  std::string key;
  int batch = 0;
  for (;;) {
    if ((gate || cancel) && ++batch == kRowsPerBatch) {
      batch = 0;
      hold.Leave();
      if (cancel && cancel->load(std::memory_order_relaxed)) return Fail(MERGE_ERR_ABORTED, "reading ahead stopped");
      hold.Enter();
    }
    if ((rc = q.Step()) != SQLITE_ROW) break;
    bool keyed = false;
    const size_t refs = keys->refAt.size();
    Status s = BuildKey(table, q, 1, true, &key, &keyed, raw ? &keys->refAt : nullptr);
    if (!s.ok()) return s;
    if (!keyed) {
      keys->refAt.resize(refs);
      continue;
    }
    keys->rowKeys.push_back(q.ColumnInt64(0));
    // Read ahead, the keys are hashed where they are looked up, off this thread.
    if (!raw && !cancel) keys->hashes.push_back(KeyIndex::HashOf(key));
    keys->bytes += key;
    keys->ends.push_back(keys->bytes.size());
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source, "reading the keys of " + st.desc.name);
  return {};
}

Status CopyEngine::ScanBothSides(int table) {
  if (!CanReadSourceAside()) return ScanDestinationKeys(table);
  TableState& st = *tables_[table];
  auto keys = std::make_unique<SourceKeys>();
  Status read;
  auto readKeys = [&]() {
    try {
      read = ReadSourceKeys(table, keys.get());
    } catch (const std::bad_alloc&) {
      read = Fail(SQLITE_NOMEM, "reading the keys of " + st.desc.name + ": out of memory");
    } catch (const std::exception& e) {
      read = Fail(SQLITE_ERROR, "reading the keys of " + st.desc.name + ": " + e.what());
    }
  };
  if (!side_) side_ = std::make_unique<SideThread>();
  if (!side_->Start(readKeys)) return ScanDestinationKeys(table);  // no thread: one scan after the other
  Status scanned;
  try {
    scanned = ScanDestinationKeys(table);
  } catch (...) {
    side_->Wait();
    throw;
  }
  side_->Wait();
  if (!scanned.ok()) return scanned;
  if (!read.ok()) return read;
  st.sourceKeys = std::move(keys);
  return {};
}

// The natural key of every chosen source row: which ones are new.
Status CopyEngine::ChooseNewRows(int table, const RowFilter* filter, NewRows* rows) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  // Keys read beside the destination's serve one whole copy; a chosen set reads its own.
  std::unique_ptr<SourceKeys> read = std::move(st.sourceKeys);
  if (filter) read.reset();
  rows->chosen = filter != nullptr;
  FilteredRows rowsRead;
  int rc = SQLITE_OK;
  if (!read) {
    bool dense = true;
    Status s = filter && filter->byKeys ? DenseKeys(table, filter->keys.size(), &dense) : Status();
    if (!s.ok()) return s;
    rc = rowsRead.Prepare(source_, st, SourceKeySql(table), filter, dense);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the keys of " + name);
  }
  KeyBatch batch;
  const bool hashed = read && read->refParts == 0 && read->hashes.size() == read->rowKeys.size();
  bool shadowing = false;  // a parent of a key part has rows that did not stand for their key
  for (const TableState::Part& part : st.parts) shadowing |= part.parent >= 0 && !tables_[part.parent]->shadowed.empty();
  // The rows of a batch in the order they were read: which row with a key
  // is first decides which one the others repeat.
  auto handle = [&]() -> Status {
    batch.Fetch(st.destIndex, /*hashed=*/hashed);
    for (size_t b = 0; b < batch.size; ++b) {
      const std::string& key = batch.rows[b].key;
      const int64_t srcKey = batch.rows[b].rowKey;
      Status s = ProbeKey(table, key);
      if (!s.ok()) return s;
      bool inserted = false;
      int64_t* slot = st.destIndex.Emplace(key, batch.rows[b].hash, PendingMark(rows->keys.size()), &inserted);
      if (inserted || *slot == 0) {
        *slot = PendingMark(rows->keys.size());
        rows->keys.push_back(srcKey);
        rows->naturalKeys.push_back(key);
      } else if (*slot > 0) {
        st.srcToDst.Set(srcKey, *slot);
      } else if (*slot <= kPendingBase && st.desc.copyRepeats) {
        rows->keys.push_back(srcKey);
        rows->naturalKeys.push_back(key);
      } else if (*slot <= kPendingBase) {
        size_t first = PendingIndex(*slot);
        bool wins = srcKey < rows->keys[first];  // the lower key is the first row with it
        if (shadowing) {
          bool mine = false, theirs = false;
          Status s = ParentShadowed(table, srcKey, &mine);
          if (s.ok()) s = ParentShadowed(table, rows->keys[first], &theirs);
          if (!s.ok()) return s;
          if (mine != theirs) wins = theirs;
        }
        if (wins) {
          rows->duplicates.emplace_back(rows->keys[first], first);
          rows->keys[first] = srcKey;
        } else {
          rows->duplicates.emplace_back(srcKey, first);
        }
      }
    }
    batch.size = 0;
    return {};
  };
  if (read) {
    size_t begin = 0;
    for (size_t i = 0; i < read->rowKeys.size(); ++i) {
      KeyBatch::Row& row = batch.rows[batch.size];
      row.key.assign(read->bytes, begin, read->ends[i] - begin);
      begin = read->ends[i];
      if (read->refParts) {
        bool keyed = false;
        Status s = ResolveRawRefs(table, &read->refAt[i * read->refParts], &row.key, &keyed);
        if (!s.ok()) return s;
        if (!keyed) continue;
      } else if (hashed) {
        row.hash = read->hashes[i];
      }
      row.rowKey = read->rowKeys[i];
      if (++batch.size == KeyBatch::kSize) {
        Status s = handle();
        if (!s.ok()) return s;
      }
    }
    return handle();
  }
  const CSQLiteStatement& q = rowsRead.Row();
  while ((rc = rowsRead.Step()) == SQLITE_ROW) {
    KeyBatch::Row& row = batch.rows[batch.size];
    bool keyed = false;
    Status s = BuildKey(table, q, 1, true, &row.key, &keyed);
    if (!s.ok()) return s;
    if (!keyed) continue;
    row.rowKey = q.ColumnInt64(0);
    ++batch.size;
    if (batch.Full()) {
      s = handle();
      if (!s.ok()) return s;
    }
  }
  if (rc == SQLITE_DONE) {
    Status s = handle();
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source_, "reading the keys of " + name);
  return {};
}

Status CopyEngine::ChooseRows(int table, const RowFilter& filter, std::vector<int64_t>* chosen,
                              std::vector<int64_t>* fresh) {
  EndReadAhead();
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  TableState& st = *tables_[table];
  std::string sql = "select " + st.srcKey;
  for (const auto& part : st.parts) sql += "," + part.srcExpr;
  bool dense = true;
  if (filter.byKeys) s = DenseKeys(table, filter.keys.size(), &dense);
  if (!s.ok()) return s;
  FilteredRows rows;
  int rc = rows.Prepare(source_, st, sql, &filter, dense, " order by " + st.srcKey);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "choosing the rows of " + st.desc.name);
  const CSQLiteStatement& q = rows.Row();
  std::string key;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    bool keyed = false;
    s = BuildKey(table, q, 1, true, &key, &keyed);
    if (!s.ok()) return s;
    if (!keyed) continue;
    s = ProbeKey(table, key);
    if (!s.ok()) return s;
    const int64_t srcKey = q.ColumnInt64(0);
    if (chosen) chosen->push_back(srcKey);
    const int64_t* found = st.destIndex.Find(key);
    if (found && *found > 0) st.srcToDst.Set(srcKey, *found);
    else if (fresh) fresh->push_back(srcKey);
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source_, "choosing the rows of " + st.desc.name);
  return {};
}

Status CopyEngine::ForEachSourceRow(int table, const std::string& columns, const RowFilter& filter,
                                    const std::function<Status(const CSQLiteStatement&)>& each) {
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  const TableState& st = *tables_[table];
  bool dense = true;
  if (filter.byKeys) s = DenseKeys(table, filter.keys.size(), &dense);
  if (!s.ok()) return s;
  FilteredRows rows;
  int rc = rows.Prepare(source_, st, "select " + columns, &filter, dense);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the rows of " + st.desc.name);
  while ((rc = rows.Step()) == SQLITE_ROW) {
    s = each(rows.Row());
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source_, "reading the rows of " + st.desc.name);
  return {};
}

Status CopyEngine::SourceIndexOn(int table, const std::string& column, size_t values, std::string* indexedBy) {
  indexedBy->clear();
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  const TableState& st = *tables_[table];
  const int col = FindColumn(st.srcCols, column);
  if (col < 0) return {};
  bool dense = false;
  s = DenseKeys(table, values, &dense);
  if (!s.ok() || (dense && st.srcKeySeeks)) return s;
  auto known = sourceIndexOn_.find({table, AsciiLower(column)});
  if (known == sourceIndexOn_.end()) {
    std::string found;
    int rc = IndexedByColumn(source_, st.desc.name, st.srcCols[col], &found);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the indexes of " + st.desc.name);
    known = sourceIndexOn_.emplace(std::make_pair(table, AsciiLower(column)), found).first;
  }
  *indexedBy = known->second;
  return {};
}

// Whether a source row's key names, through a reference, a parent row that
// repeated its own parent's key and did not stand for it.
Status CopyEngine::ParentShadowed(int table, int64_t srcKey, bool* shadowed) {
  *shadowed = false;
  TableState& st = *tables_[table];
  CSQLiteStatement& q = st.parentLookup;
  if (!q.IsValid()) {
    std::string sql;
    for (const TableState::Part& part : st.parts)
      if (part.parent >= 0) sql += (sql.empty() ? "select " : ",") + part.srcExpr;
    sql += " from " + st.quotedName + " where " + st.srcKey + " = ?";
    int rc = q.Prepare(source_, sql);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "preparing the lookup of a row of " + st.desc.name);
  }
  q.Reset();
  int rc = q.BindInt64(1, srcKey);
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc == SQLITE_ROW) {
    int col = 0;
    for (const TableState::Part& part : st.parts) {
      if (part.parent < 0) continue;
      const std::unordered_set<int64_t>& parents = tables_[part.parent]->shadowed;
      *shadowed |= q.ColumnType(col) == SQLITE_INTEGER && parents.count(q.ColumnInt64(col)) != 0;
      ++col;
    }
    rc = SQLITE_DONE;
  }
  q.Reset();
  if (rc != SQLITE_DONE) return SqlFail(rc, source_, "looking up a row of " + st.desc.name);
  return {};
}

}  // namespace corvane
