#include "merge/engine/Selection.h"

#include <sqlite3.h>

#include <algorithm>

#include "merge/engine/CopyEngineState.h"

namespace corvane {

const char* const kInJsonKeys = " in (select value from json_each(?))";

// Keys 3, 7 and 12 give [3,7,12]; no keys give [], for which json_each yields no rows, so the
// condition matches nothing.
SQLParam JsonKeys(const std::vector<int64_t>& keys) {
  std::string json = "[";
  for (size_t i = 0; i < keys.size(); ++i) json += (i ? "," : "") + std::to_string(keys[i]);
  return SQLParam(json + "]");
}

namespace {

// The first column of every row of a query, as keys.
Status QueryKeys(const CSQLiteDB& db, const std::string& sql, const SQLParams& params,
                 std::vector<int64_t>* keys) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  // rc is set back to SQLITE_OK after each row so that the loop steps again; a failed Prepare or
  // BindAll skips the loop, and the one test after it catches every failure.
  while (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) {
    keys->push_back(st.ColumnInt64(0));
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, db, sql);
  return {};
}

}  // namespace

Selection::Selection(CopyEngine& engine)
    : engine_(engine), selected_(static_cast<size_t>(engine.TableCount())) {}

// A key selected earlier or repeated in keys is dropped: with 5 already selected, 5, 8, 8 returns
// just 8.
std::vector<int64_t> Selection::Take(int table, const std::vector<int64_t>& keys) {
  std::vector<int64_t> fresh;
  for (int64_t k : keys)
    if (selected_[table].insert(k).second) fresh.push_back(k);
  return fresh;
}

Status Selection::Choose(int table, const std::vector<int64_t>& keys) {
  return Close({{table, keys, true}});
}

// Rows the destination has are dropped before Close, so their parts and parents are not followed
// either.
Status Selection::Bring(int table, const std::vector<int64_t>& keys) {
  std::vector<int64_t> lacked = keys;
  Status s = LackedByDestination(table, &lacked);
  if (!s.ok()) return s;
  return Close({{table, lacked, false}});
}

// One statement for them all: a chosen set of any size is read once.
Status Selection::LackedByDestination(int table, std::vector<int64_t>* keys) {
  std::vector<int64_t> lacked;
  if (!keys->empty()) {
    Status s = engine_.PrepareTable(table);
    if (!s.ok()) return s;
    if (engine_.Skipped(table)) return {};
    s = engine_.ChooseRows(table, RowFilter::OfKeys(*keys), nullptr, &lacked);
    if (!s.ok()) return s;
  }
  keys->swap(lacked);
  return {};
}

Status Selection::Close(std::vector<Added> work) {
  while (!work.empty()) {
    // Moved out before the helpers run, since they push onto this same vector and may reallocate
    // it.
    Added added = std::move(work.back());
    work.pop_back();
    added.keys = Take(added.table, added.keys);
    if (added.keys.empty()) continue;
    Status s = engine_.PrepareTable(added.table);
    if (s.ok() && !engine_.Skipped(added.table)) s = ChildrenOf(added, &work);
    if (s.ok() && !engine_.Skipped(added.table)) s = ParentsOf(added, &work);
    if (!s.ok()) return s;
  }
  return {};
}

// Rows of other tables that belong to the added rows.
Status Selection::ChildrenOf(const Added& added, std::vector<Added>* work) {
  for (int child = 0; child < engine_.TableCount(); ++child) {
    for (const Reference& ref : engine_.Table(child).references) {
      if (ref.belongs == Belongs::kNo) continue;
      if (ref.belongs == Belongs::kContent && !added.chosen) continue;
      if (engine_.TableIndex(ref.parent) != added.table) continue;
      Status s = engine_.PrepareTable(child);
      if (!s.ok()) return s;
      if (engine_.Skipped(child) || !engine_.SourceHasColumn(child, ref.column)) continue;
      // Through an index on the reference where the source has one.
      std::string indexedBy;
      s = engine_.SourceIndexOn(child, ref.column, added.keys.size(), &indexedBy);
      if (!s.ok()) return s;
      std::vector<int64_t> keys;
      s = QueryKeys(engine_.Source(),
                    "select " + engine_.SourceKey(child) + " from " + engine_.QuotedName(child) + indexedBy +
                        " where " + engine_detail::Quote(ref.column) + kInJsonKeys,
                    {JsonKeys(added.keys)}, &keys);
      if (!s.ok()) return s;
      if (!keys.empty()) work->push_back({child, std::move(keys), false});
    }
  }
  return {};
}

// The parents the added rows bring, those the destination lacks.
Status Selection::ParentsOf(const Added& added, std::vector<Added>* work) {
  const TableDesc& desc = engine_.Table(added.table);
  std::vector<int> parents;  // of each reference read
  std::string columns;
  for (const Reference& ref : desc.references) {
    if (!ref.bringsParent || !engine_.SourceHasColumn(added.table, ref.column)) continue;
    int parent = engine_.TableIndex(ref.parent);
    if (parent < 0) continue;
    Status s = engine_.PrepareTable(parent);
    if (!s.ok()) return s;
    if (engine_.Skipped(parent)) continue;
    parents.push_back(parent);
    columns += (columns.empty() ? "" : ", ") + engine_detail::Quote(ref.column);
  }
  if (parents.empty()) return {};
  // The values of every such reference, read from each added row by its key
  // (left to itself, SQLite may walk a parent's index and look each entry up
  // among the added rows: rows x parents); whether a parent row is there is
  // left to LackedByDestination, for the few distinct ones.
  std::vector<std::vector<int64_t>> values(parents.size());
  Status read = engine_.ForEachSourceRow(added.table, columns, RowFilter::OfKeys(added.keys),
                                         [&](const CSQLiteStatement& q) {
                                           for (size_t r = 0; r < parents.size(); ++r) {
                                             const int col = static_cast<int>(r);
                                             if (q.ColumnType(col) == SQLITE_INTEGER)
                                               values[r].push_back(q.ColumnInt64(col));
                                           }
                                           return Status();
                                         });
  if (!read.ok()) return read;
  for (size_t r = 0; r < parents.size(); ++r) {
    std::vector<int64_t>& keys = values[r];
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int64_t> unselected;
    for (int64_t k : keys)
      if (!selected_[parents[r]].count(k)) unselected.push_back(k);
    Status s = LackedByDestination(parents[r], &unselected);
    if (!s.ok()) return s;
    if (!unselected.empty()) work->push_back({parents[r], std::move(unselected), false});
  }
  return {};
}

std::vector<int64_t> Selection::Keys(int table) const {
  return std::vector<int64_t>(selected_[table].begin(), selected_[table].end());
}

Status Selection::Copy(int table) {
  if (selected_[table].empty()) return {};
  Status s = engine_.PrepareTable(table);
  if (!s.ok() || engine_.Skipped(table)) return s;
  const RowFilter filter = RowFilter::OfKeys(Keys(table));
  return engine_.CopyRows(table, &filter);
}

// Tables copied before a failure are not undone here.
Status Selection::Copy(std::initializer_list<int> tables) {
  for (int t : tables) {
    Status s = Copy(t);
    if (!s.ok()) return s;
  }
  return {};
}

Status ChooseByColumn(CopyEngine& engine, int table, const std::string& column, const std::string& value,
                      std::vector<int64_t>* chosen, std::vector<int64_t>* fresh) {
  Status s = engine.PrepareTable(table);
  if (!s.ok() || engine.Skipped(table)) return s;
  // The host's name is used only as the table's own column, quoted; a schema
  // that cannot be read is a failure, never a table without the column.
  const CSQLiteSchema schema(engine.Source());
  const std::string& name = engine.Table(table).name;
  bool has = false;
  int rc = schema.HasColumn(name.c_str(), column, &has);
  if (rc == SQLITE_OK && !has) return {};  // not a column of the table: nothing matches
  std::string quoted;
  if (rc == SQLITE_OK) rc = schema.QuoteColumnOf(name.c_str(), column, quoted);
  if (rc != SQLITE_OK) return SqlFail(rc, engine.Source(), "reading the columns of " + name);
  return engine.ChooseRows(table, {engine.QuotedName(table) + "." + quoted + " = ?", {SQLParam(value)}}, chosen,
                           fresh);
}

}  // namespace corvane
