// The copy engine's copying, relinking, counters and lookups (its
// preparation of a table is in CopyEngineLayout.cpp).
#include "merge/engine/CopyEngine.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/RowCopier.h"
#include "merge/engine/CopyEngineState.h"
#include "merge/db/CSQLiteTransaction.h"

namespace corvane {

using namespace engine_detail;

namespace {

int64_t PendingMark(size_t index) { return kPendingBase - static_cast<int64_t>(index); }
size_t PendingIndex(int64_t mark) { return static_cast<size_t>(kPendingBase - mark); }

}  // namespace

// The source rows a copy inserts: their keys in scan order, their natural
// keys, later rows repeating a new row's natural key, and what each got.
struct NewRows {
  std::vector<int64_t> keys;
  std::vector<std::string> naturalKeys;
  std::vector<std::pair<int64_t, size_t>> duplicates;  // (source key, index of the first)
  std::vector<int64_t> assigned;                       // destination key, 0 while none
};

// References of the row being bound: left for Relink, and resolved ones whose
// parent points back.
struct RowLinks {
  std::vector<CopyEngine::TableState::Deferred> deferred;
  std::vector<CopyEngine::TableState::Link> links;
};

CopyEngine::CopyEngine(CSQLiteDB dest, CSQLiteDB source) : dest_(dest), source_(source) {}

CopyEngine::~CopyEngine() = default;

int CopyEngine::AddTable(TableDesc desc) {
  auto st = std::make_unique<TableState>();
  st->desc = std::move(desc);
  tables_.push_back(std::move(st));
  return static_cast<int>(tables_.size()) - 1;
}

int CopyEngine::TableIndex(const std::string& name) const {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (strcasecmp(tables_[i]->desc.name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

int CopyEngine::TableCount() const { return static_cast<int>(tables_.size()); }
const TableDesc& CopyEngine::Table(int table) const { return tables_[table]->desc; }

void CopyEngine::AddAfterMergeHook(std::function<Status(CopyEngine&)> hook) {
  afterMerge_.push_back(std::move(hook));
}

bool CopyEngine::Skipped(int table) const { return tables_[table]->skipped; }

const std::vector<int64_t>& CopyEngine::InsertedKeys(int table) const {
  return tables_[table]->inserted;
}

int64_t CopyEngine::RefusedRows(int table) const { return tables_[table]->refused; }

void CopyEngine::ReleaseKeyIndex(int table) { tables_[table]->destIndex.Clear(); }

const std::string& CopyEngine::QuotedKeyColumn(int table) const { return tables_[table]->dstKey; }
const std::string& CopyEngine::QuotedName(int table) const { return tables_[table]->quotedName; }
const std::string& CopyEngine::SourceKey(int table) const { return tables_[table]->srcKey; }
bool CopyEngine::SourceHasColumn(int table, const std::string& column) const {
  return FindColumn(tables_[table]->srcCols, column) >= 0;
}

Status CopyEngine::ResolveSourceRow(int table, int64_t sourceKey, int64_t* destKey) {
  *destKey = 0;
  TableState& st = *tables_[table];
  if (st.skipped) return {};
  int64_t known = st.srcToDst.Get(sourceKey);
  if (known > 0 || st.complete) {
    *destKey = known > 0 ? known : 0;
    return {};
  }
  // A finer merge did not copy the whole table: find the row by its natural key.
  Status s = Prepare(table);
  if (!s.ok() || st.skipped) return s;
  const std::string& name = st.desc.name;
  if (!st.keyLookup.IsValid()) {
    std::string sql = "select ";
    for (size_t i = 0; i < st.parts.size(); ++i) sql += (i ? "," : "") + st.parts[i].srcExpr;
    sql += " from " + st.quotedName + " where " + st.srcKey + " = ?";
    int rc = st.keyLookup.Prepare(source_, sql);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "preparing the lookup of a row of " + name);
  }
  // The lookup of a referenced table may need this statement again: copy the key out first.
  st.keyLookup.Reset();
  int rc = st.keyLookup.BindInt64(1, sourceKey);
  if (rc == SQLITE_OK) rc = st.keyLookup.Step();
  if (rc == SQLITE_DONE) {
    st.keyLookup.Reset();
    return {};  // no such source row
  }
  if (rc != SQLITE_ROW) {
    st.keyLookup.Reset();
    return SqlFail(rc, source_, "looking up a row of " + name);
  }
  std::string key;
  bool keyed = false;
  s = BuildKey(table, st.keyLookup, 0, true, &key, &keyed);
  st.keyLookup.Reset();
  if (s.ok() && keyed) s = ProbeKey(table, key);
  if (!s.ok() || !keyed) return s;
  const int64_t* found = st.destIndex.Find(key);
  if (!found || *found <= 0) return {};
  st.srcToDst.Set(sourceKey, *found);
  *destKey = *found;
  return {};
}

Status CopyEngine::DestKeyOfSourceRow(int table, int64_t sourceKey, int64_t* destKey) {
  return ResolveSourceRow(table, sourceKey, destKey);
}

Status CopyEngine::DestKeyOfNaturalKey(int table, const std::vector<SQLParam>& parts,
                                       int64_t* destKey) {
  *destKey = 0;
  Status s = Prepare(table);
  if (!s.ok() || Skipped(table)) return s;
  TableState& st = *tables_[table];
  if (parts.size() != st.parts.size())
    return Fail(MERGE_ERR_FAILED, st.desc.name + ": a natural key of another number of parts");
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (st.parts[i].parent >= 0)
      return Fail(MERGE_ERR_FAILED, st.desc.name + ": its natural key passes through a reference");
    if (!AppendStoredPart(&key, ValueOf(parts[i]), st.parts[i].mayBeEmpty, parts.size() > 1))
      return {};
  }
  s = ProbeKey(table, key);
  if (!s.ok()) return s;
  const int64_t* found = st.destIndex.Find(key);
  *destKey = found && *found > 0 ? *found : 0;
  return {};
}

// ---------------------------------------------------------------------------
// Copying

Status CopyEngine::CopyRows(int table, const RowFilter* filter) {
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  TableState& st = *tables_[table];
  // Every source row is looked up: one read of the destination's keys.
  if (!filter && lookup_ == KeyLookup::kProbe) s = ReadAllKeys(table);
  if (!s.ok()) return s;
  NewRows rows;
  s = ChooseNewRows(table, filter, &rows);
  if (!s.ok()) return s;
  const size_t before = st.inserted.size();
  rows.assigned.assign(rows.keys.size(), 0);
  if (!rows.keys.empty()) s = InsertNewRows(table, rows);
  if (!s.ok()) return s;
  for (size_t i = 0; i < rows.keys.size(); ++i) {
    int64_t* slot = st.destIndex.Find(rows.naturalKeys[i]);
    if (rows.assigned[i] == 0 && *slot <= kPendingBase) *slot = kRefused;  // gone from the source meanwhile
  }
  for (const auto& d : rows.duplicates)
    if (rows.assigned[d.second] > 0) st.srcToDst.Set(d.first, rows.assigned[d.second]);
  if (!filter) st.complete = true;
  if (st.desc.afterCopy && st.inserted.size() > before) {
    std::vector<int64_t> added(st.inserted.begin() + static_cast<std::ptrdiff_t>(before), st.inserted.end());
    return st.desc.afterCopy(*this, added);
  }
  return {};
}

// The natural key of every chosen source row: which ones are new.
Status CopyEngine::ChooseNewRows(int table, const RowFilter* filter, NewRows* rows) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  std::string sql = "select " + st.srcKey;
  for (const auto& part : st.parts) sql += "," + part.srcExpr;
  sql += " from " + st.quotedName;
  if (filter && !filter->where.empty()) sql += " where (" + filter->where + ")";
  // As the destination's scan: in any plan, equal keys come in key order.
  CSQLiteStatement q;
  int rc = q.Prepare(source_, sql);
  if (rc == SQLITE_OK && filter && !filter->params.empty()) rc = q.BindAll(filter->params);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the keys of " + name);
  std::string key;
  while ((rc = q.Step()) == SQLITE_ROW) {
    bool keyed = false;
    Status s = BuildKey(table, q, 1, true, &key, &keyed);
    if (!s.ok()) return s;
    if (!keyed) continue;
    s = ProbeKey(table, key);
    if (!s.ok()) return s;
    int64_t srcKey = q.ColumnInt64(0);
    bool inserted = false;
    int64_t* slot = st.destIndex.Emplace(key, PendingMark(rows->keys.size()), &inserted);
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
      if (srcKey < rows->keys[first]) {  // the lower key is the first row with it
        rows->duplicates.emplace_back(rows->keys[first], first);
        rows->keys[first] = srcKey;
      } else {
        rows->duplicates.emplace_back(srcKey, first);
      }
    }
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, source_, "reading the keys of " + name);
  return {};
}

namespace {

// The first key a table's new rows start from: above its highest key and its
// counter. 0 lets SQLite give max + 1 (the counter is not above the highest
// key); a key space that cannot hold count more rows is refused before
// anything is written.
Status FirstNewKey(const std::string& table, int64_t maxKey, int64_t counter, size_t count,
                   int64_t* first) {
  *first = 0;
  const int64_t base = std::max(maxKey, counter);
  if (count > 0 && base > INT64_MAX - static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)))
    return Fail(SQLITE_FULL, "no keys left in " + table + " above " + std::to_string(base));
  if (counter > maxKey) *first = counter + 1;
  return {};
}


// Rows per insert statement. A table with AUTOINCREMENT reads its counter by
// a scan of sqlite_sequence once per statement: one row per statement would
// cost rows x tables in a store of many such tables (WeChat keeps one per
// conversation).
constexpr size_t kRowsPerInsert = 64;

// Whether the destination's table has triggers: a trigger could insert into
// the table itself, and the keys of a statement's rows would then not follow
// each other.
bool HasTriggers(const CSQLiteDB& db, const std::string& table, bool* has) {
  CSQLiteStatement q;
  int rc = q.Prepare(db, "select count(*) from sqlite_master where type = 'trigger' and "
                         "lower(tbl_name) = lower(?)");
  if (rc == SQLITE_OK) rc = q.BindText(1, table);
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc != SQLITE_ROW) return false;
  *has = q.ColumnInt64(0) > 0;
  return true;
}

// Whether the destination's table may pass over a row without failing the
// insert (a conflict clause ON CONFLICT IGNORE): such a row takes no key,
// and a statement of several rows would then not say which one it was.
bool MayIgnoreRows(const CSQLiteDB& db, const std::string& table, bool* may) {
  std::string sql;
  if (CSQLiteSchema(db).CreateSql(table, &sql) != SQLITE_OK) return false;
  for (char& c : sql) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *may = sql.find("ignore") != std::string::npos;
  return true;
}

}  // namespace

// A new row read from the source, ready to be inserted: its values in the
// insert's column order (after the key) and its references.
struct PendingRow {
  size_t index = 0;
  int64_t srcKey = 0;
  SQLParams values;
  RowLinks links;
};

// The new rows, whole, each under the key SQLite gives it, several to a
// statement: read and inserted in the source's key order (streamed), or in
// the table's insert order (each read on its own).
Status CopyEngine::InsertNewRows(int table, NewRows& rows) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  std::vector<size_t> order(rows.keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows.keys[a] < rows.keys[b]; });
  for (auto& c : st.columns) {
    c.fn = nullptr;
    if (c.kind != TableState::Slot::Copy) continue;
    for (const auto& t : st.transforms)
      if (strcasecmp(t.first.c_str(), c.name.c_str()) == 0) c.fn = &t.second;
  }
  const bool ordered = !st.insertOrder.empty();

  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the copy of " + name);
  int64_t maxKey = 0, firstKey = 0;
  rc = CSQLiteSchema(dest_).MaxKey(name, st.dstKeyName, &maxKey);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the highest key of " + name);
  Status s = FirstNewKey(name, maxKey, st.counter, rows.keys.size(), &firstKey);
  if (!s.ok()) return s;
  // One row goes in alone anyway: no need to read the schema for triggers.
  bool triggers = false;
  bool mayIgnore = false;
  if (rows.keys.size() > 1 && !HasTriggers(dest_, name, &triggers))
    return SqlFail(SQLITE_ERROR, dest_, "reading the triggers of " + name);
  if (rows.keys.size() > 1 && !MayIgnoreRows(dest_, name, &mayIgnore))
    return SqlFail(SQLITE_ERROR, dest_, "reading the schema of " + name);
  // A trigger may also pass over a row (RAISE(IGNORE)).
  const size_t perStatement = triggers || mayIgnore ? 1 : kRowsPerInsert;

  CSQLiteStatement one, full, sel;
  rc = one.Prepare(dest_, st.insertSql);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the insert into " + name);
  rc = sel.Prepare(source_, st.selectSql);
  if (rc == SQLITE_OK && !order.empty()) rc = sel.BindInt64(1, rows.keys[order.front()]);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the rows of " + name);

  // What an inserted row leaves in the maps.
  auto record = [&](const PendingRow& row, int64_t pk) {
    rows.assigned[row.index] = pk;
    *st.destIndex.Find(rows.naturalKeys[row.index]) = pk;
    st.destCanon.Set(pk, pk);
    st.srcToDst.Set(row.srcKey, pk);
    st.inserted.push_back(pk);
    for (auto& d : row.links.deferred) st.deferred.push_back({pk, d.ref, d.sourceValue});
    for (auto& l : row.links.links) st.links.push_back({pk, l.ref, l.parentKey});
  };
  // Binds rows to ins from parameter 1 on, each its key then its values;
  // only the first row's key may be given (the others follow it). The rows
  // outlive the statement's step and reset, so their bytes are not copied.
  auto bind = [&](CSQLiteStatement& ins, const PendingRow* rows, size_t n) {
    int param = 1;
    for (size_t r = 0; r < n; ++r) {
      int rc = r == 0 && firstKey > 0 ? ins.BindInt64(param, firstKey) : ins.BindNull(param);
      ++param;
      for (const SQLParam& v : rows[r].values)
        if (rc == SQLITE_OK) rc = ins.Bind(param++, v, true);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  };
  // One row at a time: a row a constraint refuses is left out alone.
  auto insertOne = [&](const PendingRow& row) -> Status {
    int rc = bind(one, &row, 1);
    if (rc == SQLITE_OK) rc = one.Step();
    one.Reset();
    if (rc == SQLITE_DONE && sqlite3_changes(dest_.Handle()) == 0) {
      // Passed over without a failure (ON CONFLICT IGNORE, RAISE(IGNORE)):
      // refused all the same, and no key is taken from it.
      if (failOnRefused_) return Fail(SQLITE_CONSTRAINT, "the destination passed over a new row of " + name);
      *st.destIndex.Find(rows.naturalKeys[row.index]) = kRefused;
      ++st.refused;
    } else if (rc == SQLITE_DONE) {
      firstKey = 0;
      record(row, dest_.LastInsertRowId());
    } else if ((rc & 0xff) == SQLITE_CONSTRAINT && !failOnRefused_ && !dest_.InAutocommit()) {
      *st.destIndex.Find(rows.naturalKeys[row.index]) = kRefused;  // its duplicates are left out with it
      ++st.refused;
    } else if ((rc & 0xff) == SQLITE_CONSTRAINT && dest_.InAutocommit()) {
      // A conflict clause or a trigger's RAISE(ROLLBACK) undid the whole
      // transaction: going on would commit the later rows one by one.
      return SqlFail(rc, dest_, "inserting into " + name + " (the destination rolled the merge back)");
    } else {
      return SqlFail(rc, dest_, "inserting into " + name);
    }
    return {};
  };
  std::vector<PendingRow> batch;
  auto flush = [&]() -> Status {
    if (batch.empty()) return {};
    if (batch.size() == 1) {
      Status s = insertOne(batch.front());
      batch.clear();
      return s;
    }
    const size_t at = st.insertSql.rfind(" values(");
    const std::string rowParams = st.insertSql.substr(at + 7);
    std::string sql = st.insertSql;
    for (size_t r = 1; r < batch.size(); ++r) sql += "," + rowParams;
    CSQLiteStatement partial;
    CSQLiteStatement& ins = batch.size() == kRowsPerInsert ? full : partial;
    int rc = ins.IsValid() ? SQLITE_OK : ins.Prepare(dest_, sql);
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the insert into " + name);
    rc = bind(ins, batch.data(), batch.size());
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "binding rows of " + name);
    rc = ins.Step();
    ins.Reset();
    if (rc == SQLITE_DONE) {
      // The statement's rows took the keys after each other, the last one's last.
      const int64_t first = dest_.LastInsertRowId() - static_cast<int64_t>(batch.size()) + 1;
      for (size_t r = 0; r < batch.size(); ++r) record(batch[r], first + static_cast<int64_t>(r));
      firstKey = 0;
    } else if ((rc & 0xff) == SQLITE_CONSTRAINT && !dest_.InAutocommit()) {
      // The statement inserted nothing: the rows one by one, to leave out
      // only the refused ones.
      for (const PendingRow& row : batch) {
        Status s = insertOne(row);
        if (!s.ok()) return s;
      }
    } else {
      return SqlFail(rc, dest_, "inserting into " + name);
    }
    batch.clear();
    return {};
  };

  // Takes new row index, whose source row sel holds, into the batch.
  auto take = [&](size_t index) -> Status {
    PendingRow row;
    row.index = index;
    row.srcKey = rows.keys[index];
    bool insert = true;
    Status s = RowValues(table, sel, &row.links, &insert, &row.values);
    if (!s.ok()) return s;
    if (!insert) {  // a required parent is missing: not inserted, and its key is free again
      *st.destIndex.Find(rows.naturalKeys[row.index]) = 0;
      return {};
    }
    batch.push_back(std::move(row));
    return batch.size() == perStatement ? flush() : Status();
  };
  if (ordered) {
    // The keys in the insert order, one statement over them, open while the
    // rows are read: it holds the source's read transaction, which a reset
    // of the only statement would end (and begin again) row by row.
    std::vector<int64_t> keys;
    keys.reserve(order.size());
    for (size_t i : order) keys.push_back(rows.keys[i]);
    CSQLiteStatement byOrder;
    rc = byOrder.Prepare(source_, "select " + st.srcKey + " from " + st.quotedName + " where " + st.srcKey +
                                      kInJsonKeys + " order by (" + st.insertOrder + "), " + st.srcKey);
    if (rc == SQLITE_OK) rc = byOrder.Bind(1, JsonKeys(keys));
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "ordering the new rows of " + name);
    while ((rc = byOrder.Step()) == SQLITE_ROW) {
      const int64_t key = byOrder.ColumnInt64(0);
      auto at = std::lower_bound(keys.begin(), keys.end(), key);
      if (at == keys.end() || *at != key) continue;
      sel.Reset();
      rc = sel.BindInt64(1, key);
      if (rc == SQLITE_OK) rc = sel.Step();
      if (rc == SQLITE_DONE || (rc == SQLITE_ROW && sel.ColumnInt64(0) != key)) continue;  // vanished meanwhile
      if (rc != SQLITE_ROW) return SqlFail(rc, source_, "reading the rows of " + name);
      s = take(order[static_cast<size_t>(at - keys.begin())]);
      if (!s.ok()) return s;
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, source_, "ordering the new rows of " + name);
  } else {
    size_t next = 0;
    while (next < order.size() && (rc = sel.Step()) == SQLITE_ROW) {
      int64_t srcKey = sel.ColumnInt64(0);
      if (srcKey < rows.keys[order[next]]) continue;
      while (next < order.size() && rows.keys[order[next]] < srcKey) ++next;  // vanished meanwhile
      if (next >= order.size() || rows.keys[order[next]] != srcKey) continue;
      s = take(order[next++]);
      if (!s.ok()) return s;
      rc = SQLITE_ROW;
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlFail(rc, source_, "reading the rows of " + name);
  s = flush();
  if (!s.ok()) return s;
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the copy of " + name);
  return {};
}

void CopyEngine::SetInsertOrder(int table, std::string expr) { tables_[table]->insertOrder = std::move(expr); }

Status CopyEngine::ChooseRows(int table, const RowFilter& filter, std::vector<int64_t>* chosen,
                              std::vector<int64_t>* fresh) {
  Status s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  TableState& st = *tables_[table];
  std::string sql = "select " + st.srcKey;
  for (const auto& part : st.parts) sql += "," + part.srcExpr;
  sql += " from " + st.quotedName;
  if (!filter.where.empty()) sql += " where (" + filter.where + ")";
  sql += " order by " + st.srcKey;
  CSQLiteStatement q;
  int rc = q.Prepare(source_, sql);
  if (rc == SQLITE_OK && !filter.params.empty()) rc = q.BindAll(filter.params);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "choosing the rows of " + st.desc.name);
  std::string key;
  while ((rc = q.Step()) == SQLITE_ROW) {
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

// The inserted columns' values of the selected source row, in the insert's
// order after the key; *insert = false when a required reference resolves
// to no row.
Status CopyEngine::RowValues(int table, const CSQLiteStatement& sel, RowLinks* links, bool* insert,
                             SQLParams* values) {
  TableState& st = *tables_[table];
  links->deferred.clear();
  links->links.clear();
  values->clear();
  values->reserve(st.columns.size());
  for (size_t c = 0; c < st.columns.size(); ++c) {
    const TableState::Column& col = st.columns[c];
    const int selCol = static_cast<int>(c) + 1;  // selectSql holds the key first
    switch (col.kind) {
      case TableState::Slot::Copy:
        values->push_back(col.fn ? (*col.fn)(ColumnAsParam(sel, selCol)) : ColumnAsParam(sel, selCol));
        break;
      case TableState::Slot::Entity:
        values->push_back(SQLParam(st.entity));
        break;
      case TableState::Slot::None:
        values->push_back(NoneParam(col.none));
        break;
      case TableState::Slot::Ref: {
        const Reference& ref = st.desc.references[col.ref];
        const int parent = st.refs[col.ref].parent;
        const StoredValue v = ValueOf(sel, selCol);
        if (IsNone(v, ref.none)) {
          *insert = !ref.required;
          values->push_back(v.type == SQLITE_NULL ? SQLParam() : NoneParam(ref.none));
          break;
        }
        const int64_t value = sel.ColumnInt64(selCol);
        int64_t target = 0;
        if (ref.required) {
          Status s = ResolveSourceRow(parent, value, &target);
          if (!s.ok()) return s;
          if (target <= 0) *insert = false;
        } else if (parent != table) {
          // The parent's row when it is known now (there before, or copied
          // earlier), else left for Relink (a parent copied later).
          Status s = ResolveSourceRow(parent, value, &target);
          if (!s.ok()) return s;
          if (target <= 0 && !tables_[parent]->complete) links->deferred.push_back({0, col.ref, value});
        } else {
          links->deferred.push_back({0, col.ref, value});  // resolved by Relink
        }
        values->push_back(target > 0 ? SQLParam(target) : NoneParam(ref.none));
        if (target > 0 && !ref.backColumn.empty()) links->links.push_back({0, col.ref, target});
        break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Relinking

Status CopyEngine::Relink(int table) {
  TableState& st = *tables_[table];
  if (st.deferred.empty() && st.links.empty()) return {};
  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the relinking of " + st.desc.name);
  Status s = RelinkDeferred(table);
  if (s.ok()) s = PointParentsBack(table);
  if (!s.ok()) return s;
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the relinking of " + st.desc.name);
  return {};
}

// Runs an update of two bound keys ("set column = ?1 where key = ?2").
Status CopyEngine::RunUpdate(CSQLiteStatement& update, int64_t value, int64_t key,
                             const std::string& doing) {
  int rc = update.BindInt64(1, value);
  if (rc == SQLITE_OK) rc = update.BindInt64(2, key);
  if (rc == SQLITE_OK) rc = update.Step();
  update.Reset();
  if (rc != SQLITE_DONE) return SqlFail(rc, dest_, doing);
  return {};
}

Status CopyEngine::RelinkDeferred(int table) {
  TableState& st = *tables_[table];
  std::vector<std::unique_ptr<CSQLiteStatement>> updates(st.desc.references.size());
  for (const auto& d : st.deferred) {
    const Reference& ref = st.desc.references[d.ref];
    int64_t target = 0;
    Status s = ResolveSourceRow(st.refs[d.ref].parent, d.sourceValue, &target);
    if (!s.ok()) return s;
    if (target <= 0) continue;  // inserted as no row: nothing has that natural key
    auto& up = updates[d.ref];
    if (!up) {
      up = std::make_unique<CSQLiteStatement>();
      std::string sql = "update " + st.quotedName + " set " + Quote(ref.column) + " = ? where " +
                        st.dstKey + " = ?";
      int rc = up->Prepare(dest_, sql);
      if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing " + sql);
    }
    s = RunUpdate(*up, target, d.childKey, "relinking " + st.desc.name + "." + ref.column);
    if (!s.ok()) return s;
    if (!ref.backColumn.empty()) st.links.push_back({d.childKey, d.ref, target});
  }
  std::vector<TableState::Deferred>().swap(st.deferred);
  return {};
}

Status CopyEngine::PointParentsBack(int table) {
  TableState& st = *tables_[table];
  std::vector<std::unique_ptr<CSQLiteStatement>> backs(st.desc.references.size());
  for (const auto& l : st.links) {
    const Reference& ref = st.desc.references[l.ref];
    TableState& parent = *tables_[st.refs[l.ref].parent];
    int backCol = FindColumn(parent.dstCols, ref.backColumn);
    if (backCol < 0) continue;  // this version of the parent does not point back
    auto& up = backs[l.ref];
    if (!up) {
      // Only a parent that points at no child (or at one that is gone) is pointed at the new one.
      std::string back = Quote(parent.dstCols[backCol]);
      std::string sql = "update " + parent.quotedName + " set " + back + " = ? where " + parent.dstKey +
                        " = ? and (" + back + " is null or not exists (select 1 from " +
                        st.quotedName + " c where c." + st.dstKey + " = " + parent.quotedName + "." +
                        back + "))";
      up = std::make_unique<CSQLiteStatement>();
      int rc = up->Prepare(dest_, sql);
      if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing " + sql);
    }
    Status s = RunUpdate(*up, l.childKey, l.parentKey,
                         "pointing " + parent.desc.name + " back at " + st.desc.name);
    if (!s.ok()) return s;
  }
  std::vector<TableState::Link>().swap(st.links);
  return {};
}

// ---------------------------------------------------------------------------
// Hooks, counters and rows built by the caller

Status CopyEngine::RunAfterMergeHooks() {
  for (auto& hook : afterMerge_) {
    Status s = hook(*this);
    if (!s.ok()) return s;
  }
  return {};
}

Status CopyEngine::RaiseKeyCounters() {
  bool any = false;
  for (const auto& t : tables_) any |= !t->inserted.empty() && t->haveCounter;
  if (!any) return {};
  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the key counters");
  for (const auto& t : tables_) {
    if (t->inserted.empty() || !t->haveCounter) continue;
    const std::string max = "(select max(" + t->dstKey + ") from " + t->quotedName + ")";
    const bool coreData = t->desc.keyRule == KeyRule::kCoreData;
    std::string sql = coreData ? "update Z_PRIMARYKEY set Z_MAX = " + max +
                                     " where Z_NAME = ? and coalesce(Z_MAX, 0) < " + max
                               : "update sqlite_sequence set seq = " + max +
                                     " where name = ? and coalesce(seq, 0) < " + max;
    rc = dest_.Exec(sql, {SQLParam(coreData ? t->desc.entity : t->desc.name)});
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "raising the key counter of " + t->desc.name);
  }
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the key counters");
  return {};
}

Status CopyEngine::InsertBuiltRow(int table,
                                  const std::vector<std::pair<std::string, SQLParam>>& values,
                                  int64_t* key, bool transform) {
  *key = 0;
  Status s = Prepare(table);
  if (!s.ok()) return s;
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  if (st.dstCols.empty()) return Fail(SQLITE_ERROR, "no table " + name);
  std::string cols, params;
  SQLParams bound;
  auto add = [&](const std::string& quotedColumn, SQLParam value) {
    cols += (cols.empty() ? "" : ",") + quotedColumn;
    params += params.empty() ? "?" : ",?";
    bound.push_back(std::move(value));
  };
  const bool coreData = st.desc.keyRule == KeyRule::kCoreData;
  int entityCol = coreData ? FindColumn(st.dstCols, "Z_ENT") : -1;
  if (entityCol >= 0 && st.haveEntity) add(Quote(st.dstCols[entityCol]), SQLParam(st.entity));
  std::vector<SQLParam> naturalKey(st.parts.size());
  bool ownKey = true;
  for (const auto& part : st.parts) ownKey &= part.parent < 0;
  for (const auto& v : values) {
    int c = FindColumn(st.dstCols, v.first);
    if (c < 0 || c == entityCol || Quote(st.dstCols[c]) == st.dstKey ||
        (coreData && strcasecmp(v.first.c_str(), "Z_PK") == 0))
      continue;
    SQLParam value = v.second;
    if (transform)
      for (const auto& t : st.transforms)
        if (strcasecmp(t.first.c_str(), v.first.c_str()) == 0) value = t.second(value);
    for (size_t i = 0; i < st.parts.size(); ++i)
      if (st.parts[i].dstExpr == Quote(st.dstCols[c])) naturalKey[i] = value;
    add(Quote(st.dstCols[c]), std::move(value));
  }
  // A new key above every key the table ever handed out, like a copied row's.
  int64_t maxKey = 0, firstKey = 0;
  int rc = CSQLiteSchema(dest_).MaxKey(name, st.dstKeyName, &maxKey);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the highest key of " + name);
  s = FirstNewKey(name, maxKey, st.counter, 1, &firstKey);
  if (!s.ok()) return s;
  if (firstKey > 0) add(st.dstKey, SQLParam(firstKey));
  std::string sql = "insert into " + st.quotedName + "(" + cols + ") values(" + params + ")";
  rc = dest_.Exec(sql, bound);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, sql);
  *key = dest_.LastInsertRowId();
  st.inserted.push_back(*key);
  st.destCanon.Set(*key, *key);
  std::string encoded;
  bool keyed = ownKey;
  for (size_t i = 0; keyed && i < st.parts.size(); ++i)
    keyed = AppendStoredPart(&encoded, ValueOf(naturalKey[i]), st.parts[i].mayBeEmpty, st.parts.size() > 1);
  bool added = false;
  if (keyed) *st.destIndex.Emplace(encoded, *key, &added) = *key;
  return {};
}

}  // namespace corvane
