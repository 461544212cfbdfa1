// The copy engine's inserts: a copy's new rows read from the source and
// inserted under the keys SQLite gives them (several to a statement where
// the destination's table allows), their values and references; and a row
// the caller built.
#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/db/ColumnValueBinding.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

using namespace engine_detail;

namespace {

// ASCII lower case, as SQLite compares table names.
std::string Lower(std::string s) { return AsciiLower(std::move(s)); }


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


// Whether a trigger's CREATE text names INSERT as its event: a word INSERT,
// outside quotes and comments, before the first ON. Only such a trigger can
// run while rows go in (one that fires on UPDATE OF or DELETE cannot); text
// this cannot read counts as firing on INSERT.
bool FiresOnInsert(const std::string& sql) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      i = sql.find(close, i + 1);
      if (i == std::string::npos) return true;
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string::npos) return true;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) return true;
      i += 2;
    } else if (IsWordByte(static_cast<unsigned char>(c))) {
      const size_t start = i;
      while (i < n && IsWordByte(static_cast<unsigned char>(sql[i]))) ++i;
      const std::string word = Lower(sql.substr(start, i - start));
      if (word == "insert") return true;
      if (word == "on") return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Whether a table's CREATE text (lower case) has ON CONFLICT REPLACE on a
// PRIMARY KEY or UNIQUE constraint, whose conflict deletes the row already
// there. On NOT NULL (the clause after NULL) it only takes the default. The
// words are SQLite's tokens: a comment may stand between any two of them and
// is no word, and a quoted name or string is one token, never a keyword.
bool ReplacesRows(const std::string& sql) {
  std::vector<std::string> words;
  const size_t n = sql.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
      i = sql.find(c == '[' ? ']' : static_cast<char>(c), i + 1);
      if (i == std::string::npos) break;
      ++i;
      words.push_back(std::string(1, static_cast<char>(c)));
    } else if (IsWordByte(c)) {
      const size_t start = i;
      while (i < n && IsWordByte(static_cast<unsigned char>(sql[i]))) ++i;
      words.push_back(sql.substr(start, i - start));
    } else {
      if (!IsSqlSpace(c)) words.push_back(std::string(1, sql[i]));
      ++i;
    }
  }
  for (size_t i = 1; i + 2 < words.size(); ++i)
    if (words[i] == "on" && words[i + 1] == "conflict" && words[i + 2] == "replace" && words[i - 1] != "null")
      return true;
  return false;
}

// Rows per insert statement. A table with AUTOINCREMENT reads its counter by
// a scan of sqlite_sequence once per statement: one row per statement would
// cost rows x tables in a store of many such tables (WeChat keeps one per
// conversation).
constexpr size_t kRowsPerInsert = 64;

}  // namespace

// What the destination's schema says of its tables, read once for all of
// them (a store of a thousand tables would otherwise be scanned once per
// table), again when the schema changed since.
//  - A table with triggers: a trigger could insert into the table itself,
//    and the keys of a statement's rows would then not follow each other.
//  - A table that may pass over a row without failing the insert (a
//    conflict clause ON CONFLICT IGNORE): such a row takes no key, and a
//    statement of several rows would then not say which one it was.
//  - A table with a conflict clause of its own (REPLACE, ROLLBACK...): a
//    statement's OR FAIL would override it.
//  - A key (PRIMARY KEY, UNIQUE) ON CONFLICT REPLACE: a new row would
//    delete the one there; its rows go in OR ABORT, and such a row is
//    refused.
Status CopyEngine::ReadSchemaFacts() {
  CSQLiteStatement version;
  int rc = version.Prepare(dest_, "pragma " + (destSchema_.empty() ? std::string() : Quote(destSchema_) + ".") +
                                      "schema_version");
  if (rc == SQLITE_OK) rc = version.Step();
  if (rc != SQLITE_ROW) return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, dest_, "reading the schema version");
  const int64_t now = version.ColumnInt64(0);
  if (schemaFacts_.read && schemaFacts_.version == now) return {};
  SchemaFacts facts;
  facts.read = true;
  facts.version = now;
  CSQLiteStatement q;
  rc = q.Prepare(dest_, "select type, tbl_name, sql from " + DestTable("sqlite_master") +
                            " where type in ('trigger', 'table')");
  while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
    const std::string type = q.ColumnString(0), table = Lower(q.ColumnString(1));
    if (type == "trigger") {
      if (FiresOnInsert(q.ColumnString(2))) facts.triggered.insert(table);
    }
    else {
      const std::string sql = Lower(q.ColumnString(2));
      if (sql.find("ignore") != std::string::npos) facts.mayIgnore.insert(table);
      if (sql.find("conflict") != std::string::npos) facts.ownConflict.insert(table);
      if (sql.find("replace") != std::string::npos && ReplacesRows(sql)) facts.replaces.insert(table);
    }
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "reading the destination's schema");
  schemaFacts_ = std::move(facts);
  return {};
}

Status CopyEngine::InsertVerb(int table, std::string* verb) {
  // From the facts read once for every table: sqlite_master has no index, so
  // a lookup of one table's CREATE text is itself a pass over the whole
  // schema, and a store of ten thousand tables that each gain one row would
  // pay ten thousand such passes.
  Status s = ReadSchemaFacts();
  if (!s.ok()) return s;
  *verb = schemaFacts_.replaces.count(Lower(tables_[table]->desc.name)) ? "insert or abort" : "insert";
  return {};
}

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
    c.rowFn = nullptr;
    c.otherSel = -1;
    if (c.kind != TableState::Slot::Copy) continue;
    for (const auto& t : st.transforms)
      if (sqlite3_stricmp(t.first.c_str(), c.name.c_str()) == 0) c.fn = &t.second;
    for (const auto& t : st.rowTransforms) {
      if (sqlite3_stricmp(t.column.c_str(), c.name.c_str()) != 0) continue;
      c.rowFn = &t.fn;
      for (size_t o = 0; o < st.columns.size(); ++o)  // the select holds the key first
        if (st.columns[o].kind == TableState::Slot::Copy && st.columns[o].srcCol >= 0 &&
            sqlite3_stricmp(st.columns[o].name.c_str(), t.other.c_str()) == 0)
          c.otherSel = static_cast<int>(o) + 1;
    }
  }
  const bool ordered = !st.insertOrder.empty();
  if (!rows.keys.empty() && !st.unwritable.empty())
    return Fail(SQLITE_ERROR, "the destination's " + name + " has a column " + st.unwritable +
                                  " that every row must fill (NOT NULL, no default), and the merge has no value for it");

  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the copy of " + name);
  int64_t maxKey = 0, firstKey = 0;
  Status s = st.desc.keyRule == KeyRule::kCoreData ? Status() : ReadCounter(table);
  if (s.ok()) s = DestMaxKey(table, &maxKey);
  if (!s.ok()) return s;
  s = FirstNewKey(name, maxKey, st.counter, rows.keys.size(), &firstKey);
  if (!s.ok()) return s;
  // A key ON CONFLICT REPLACE would delete the destination's row: refused.
  std::string verb;
  s = InsertVerb(table, &verb);
  if (!s.ok()) return s;
  const std::string insertSql = verb + st.insertSql.substr(6);
  // One row goes in alone anyway: what the triggers do does not matter then.
  bool triggers = false;
  bool mayIgnore = false;
  bool ownConflict = true;
  if (rows.keys.size() > 1) {
    triggers = schemaFacts_.triggered.count(Lower(name)) != 0;
    mayIgnore = schemaFacts_.mayIgnore.count(Lower(name)) != 0;
    ownConflict = schemaFacts_.ownConflict.count(Lower(name)) != 0;
  }
  // A statement of several rows that a constraint stops keeps the rows before
  // the refused one (OR FAIL) instead of undoing them, so SQLite keeps no
  // statement journal: each statement would otherwise copy every page it
  // first touches.
  const bool orFail = !ownConflict;
  // A trigger may also pass over a row (RAISE(IGNORE)).
  size_t perStatement = triggers || mayIgnore ? 1 : kRowsPerInsert;
  // No more bound values to a statement than the connection takes (a wide
  // table in a SQLite built with a low limit).
  const size_t perRow = st.columns.size() + 1;
  const int limit = sqlite3_limit(dest_.Handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (limit > 0) perStatement = std::max<size_t>(1, std::min(perStatement, static_cast<size_t>(limit) / perRow));

  CSQLiteStatement one, full, sel;
  rc = one.Prepare(dest_, insertSql);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the insert into " + name);
  // Chosen rows few of the table's are read each by its key: a walk from
  // the first of them would pass over every row between them (and stale
  // statistics may plan it as a scan of the table from its start).
  bool dense = true;
  if (rows.chosen) s = DenseKeys(table, rows.keys.size(), &dense);
  if (!s.ok()) return s;
  const bool byKey = (ordered || !dense) && st.srcKeySeeks;
  RowsByKey chosen;
  if (byKey && !ordered) {
    rc = chosen.Prepare(source_, st.selectOneSql, rows.keys);
  } else {
    rc = sel.Prepare(source_, byKey ? st.selectOneSql : st.selectSql);
    if (rc == SQLITE_OK && !order.empty()) rc = sel.BindInt64(1, rows.keys[order.front()]);
  }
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
    } else if ((rc & 0xff) == SQLITE_CONSTRAINT && !dest_.InAutocommit() && sqlite3_changes(dest_.Handle()) == 1) {
      // A trigger after the insert failed with RAISE(FAIL), which keeps what
      // the statement did: the row is in, under the key it took.
      if (failOnRefused_) return SqlFail(rc, dest_, "inserting into " + name);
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
    const size_t at = insertSql.rfind(" values(");
    const std::string rowParams = insertSql.substr(at + 7);
    std::string sql = orFail ? "insert or fail" + st.insertSql.substr(6) : insertSql;  // after "insert"
    for (size_t r = 1; r < batch.size(); ++r) sql += "," + rowParams;
    CSQLiteStatement partial;
    CSQLiteStatement& ins = batch.size() == perStatement ? full : partial;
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
      // Under OR FAIL the rows before the refused one went in, under keys
      // after each other; without it the statement inserted nothing. The
      // others one by one, to leave out only the refused ones.
      size_t in = 0;
      if (orFail) {
        const int changed = sqlite3_changes(dest_.Handle());
        if (changed < 0 || static_cast<size_t>(changed) >= batch.size())
          return SqlFail(rc, dest_, "inserting into " + name);
        in = static_cast<size_t>(changed);
      }
      if (in > 0) {
        const int64_t first = dest_.LastInsertRowId() - static_cast<int64_t>(in) + 1;
        for (size_t r = 0; r < in; ++r) record(batch[r], first + static_cast<int64_t>(r));
        firstKey = 0;
      }
      for (size_t r = in; r < batch.size(); ++r) {
        Status s = insertOne(batch[r]);
        if (!s.ok()) return s;
      }
    } else {
      return SqlFail(rc, dest_, "inserting into " + name);
    }
    batch.clear();
    return {};
  };

  // Takes new row index, whose source row read holds, into the batch.
  auto take = [&](size_t index, const CSQLiteStatement& read) -> Status {
    PendingRow row;
    row.index = index;
    row.srcKey = rows.keys[index];
    bool insert = true;
    Status s = RowValues(table, read, &row.links, &insert, &row.values);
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
    // Few of the table's rows: the list drives, each key's value of the
    // order one lookup by the key (a statement of the table alone, whatever
    // its statistics say); most of them: one statement, at worst a pass.
    CSQLiteStatement byOrder;
    rc = byOrder.Prepare(
        source_, !dense
                     ? "select chosen_keys.value from (select distinct value from json_each(?)) chosen_keys order by "
                       "(select (" + st.insertOrder + ") from " + st.quotedName + " where " + st.srcKey +
                           " = chosen_keys.value), chosen_keys.value"
                     : "select " + st.srcKey + " from " + st.quotedName + " where " + st.srcKey + kInJsonKeys +
                           " order by (" + st.insertOrder + "), " + st.srcKey);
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
      s = take(order[static_cast<size_t>(at - keys.begin())], sel);
      if (!s.ok()) return s;
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, source_, "ordering the new rows of " + name);
  } else if (byKey) {
    // Key order, as order holds them.
    size_t next = 0;
    while (next < order.size() && (rc = chosen.Step()) == SQLITE_ROW) {
      const int64_t srcKey = chosen.Row().ColumnInt64(0);
      while (next < order.size() && rows.keys[order[next]] < srcKey) ++next;  // vanished meanwhile
      if (next >= order.size() || rows.keys[order[next]] != srcKey) continue;
      s = take(order[next++], chosen.Row());
      if (!s.ok()) return s;
      rc = SQLITE_ROW;
    }
  } else {
    size_t next = 0;
    while (next < order.size() && (rc = sel.Step()) == SQLITE_ROW) {
      int64_t srcKey = sel.ColumnInt64(0);
      if (srcKey < rows.keys[order[next]]) continue;
      while (next < order.size() && rows.keys[order[next]] < srcKey) ++next;  // vanished meanwhile
      if (next >= order.size() || rows.keys[order[next]] != srcKey) continue;
      s = take(order[next++], sel);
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
        if (col.rowFn)
          values->back() = (*col.rowFn)(values->back(), col.otherSel < 0 ? SQLParam() : ColumnAsParam(sel, col.otherSel));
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

Status CopyEngine::InsertBuiltRow(int table,
                                  const std::vector<std::pair<std::string, SQLParam>>& values,
                                  int64_t* key, bool transform) {
  EndReadAhead();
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
        (coreData && sqlite3_stricmp(v.first.c_str(), "Z_PK") == 0))
      continue;
    SQLParam value = v.second;
    if (transform)
      for (const auto& t : st.transforms)
        if (sqlite3_stricmp(t.first.c_str(), v.first.c_str()) == 0) value = t.second(value);
    for (size_t i = 0; i < st.parts.size(); ++i)
      if (st.parts[i].dstExpr == Quote(st.dstCols[c])) naturalKey[i] = value;
    add(Quote(st.dstCols[c]), std::move(value));
  }
  // A new key above every key the table ever handed out, like a copied row's.
  int64_t maxKey = 0, firstKey = 0;
  if (st.desc.keyRule != KeyRule::kCoreData) s = ReadCounter(table);
  if (s.ok()) s = DestMaxKey(table, &maxKey);
  if (!s.ok()) return s;
  s = FirstNewKey(name, maxKey, st.counter, 1, &firstKey);
  if (!s.ok()) return s;
  if (firstKey > 0) add(st.dstKey, SQLParam(firstKey));
  std::string verb;
  s = InsertVerb(table, &verb);
  if (!s.ok()) return s;
  std::string sql = verb + " into " + st.dstName + "(" + cols + ") values(" + params + ")";
  int rc = dest_.Exec(sql, bound);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, sql);
  *key = dest_.LastInsertRowId();
  st.inserted.push_back(*key);
  st.destCanon.Set(*key, *key);
  std::string encoded;
  bool keyed = ownKey && !st.parts.empty();  // a table the copy passed over has no key parts
  for (size_t i = 0; keyed && i < st.parts.size(); ++i)
    keyed = AppendStoredPart(&encoded, ValueOf(naturalKey[i]), st.parts[i].mayBeEmpty, st.parts.size() > 1);
  bool added = false;
  if (keyed) *st.destIndex.Emplace(encoded, *key, &added) = *key;
  return {};
}

}  // namespace corvane
