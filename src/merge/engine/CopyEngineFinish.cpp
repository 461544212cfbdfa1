// What the copy engine does once a merge's rows are copied: the references
// left for later re-pointed and parents pointed back at their new children
// (Relink), the merger's own steps (its hooks), and the key counters raised
// over the new rows.
#include <sqlite3.h>

#include <functional>

#include "merge/db/CSQLiteTransaction.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

using namespace engine_detail;

namespace {

// The update in slot, prepared from sql() on its first use: one statement
// per reference, however many rows it re-points.
Status PrepareOnFirstUse(const CSQLiteDB& db, std::unique_ptr<CSQLiteStatement>& slot,
                         const std::function<std::string()>& sql) {
  if (slot) return {};
  const std::string text = sql();
  auto st = std::make_unique<CSQLiteStatement>();
  if (int rc = st->Prepare(db, text)) return SqlFail(rc, db, "preparing " + text);
  slot = std::move(st);
  return {};
}

}  // namespace

Status CopyEngine::Relink(int table) {
  EndReadAhead();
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
    s = PrepareOnFirstUse(dest_, updates[d.ref], [&] {
      return "update " + st.dstName + " set " + Quote(ref.column) + " = ? where " + st.dstKey + " = ?";
    });
    if (s.ok()) s = RunUpdate(*updates[d.ref], target, d.childKey, "relinking " + st.desc.name + "." + ref.column);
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
    Status s = PrepareOnFirstUse(dest_, backs[l.ref], [&] {
      // Only a parent that points at no child (or at one that is gone) is pointed at the new one.
      const std::string back = Quote(parent.dstCols[backCol]);
      return "update " + parent.dstName + " set " + back + " = ? where " + parent.dstKey + " = ? and (" + back +
             " is null or not exists (select 1 from " + st.dstName + " c where c." + st.dstKey + " = " +
             parent.quotedName + "." + back + "))";
    });
    if (s.ok())
      s = RunUpdate(*backs[l.ref], l.childKey, l.parentKey, "pointing " + parent.desc.name + " back at " + st.desc.name);
    if (!s.ok()) return s;
  }
  std::vector<TableState::Link>().swap(st.links);
  return {};
}

Status CopyEngine::RunAfterMergeHooks() {
  EndReadAhead();
  for (auto& hook : afterMerge_) {
    Status s = hook(*this);
    if (!s.ok()) return s;
  }
  return {};
}

Status CopyEngine::RaiseKeyCounters() {
  EndReadAhead();
  bool any = false;
  for (const auto& t : tables_) any |= !t->inserted.empty() && t->haveCounter;
  if (!any) return {};
  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the key counters");
  for (const auto& t : tables_) {
    if (t->inserted.empty() || !t->haveCounter) continue;
    const std::string max = "(select max(" + t->dstKey + ") from " + t->dstName + ")";
    const bool coreData = t->desc.keyRule == KeyRule::kCoreData;
    // A counter that is no number (a text a broken store holds) counts as 0.
    std::string sql = coreData ? "update " + DestTable("Z_PRIMARYKEY") + " set Z_MAX = " + max +
                                     " where Z_NAME = ? and (typeof(Z_MAX) not in ('integer', 'real') or Z_MAX < " +
                                     max + ")"
                               : "update " + DestTable("sqlite_sequence") + " set seq = " + max +
                                     " where name = ? and coalesce(seq, 0) < " + max;
    rc = dest_.Exec(sql, {SQLParam(coreData ? t->desc.entity : t->desc.name)});
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "raising the key counter of " + t->desc.name);
  }
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the key counters");
  return {};
}

}  // namespace corvane
