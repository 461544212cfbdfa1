#include "merge/whatsapp/WaEngine.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "corvane/MergeResult.h"
#include "merge/RowCopier.h"

namespace corvane {
namespace whatsapp {
namespace {

constexpr int64_t kRefused = -1;  // destIndex: a source row with this key was refused
// destIndex: kPendingBase - i marks the key of the i-th new row of a copy under way.
constexpr int64_t kPendingBase = -2;

int64_t PendingMark(size_t index) { return kPendingBase - static_cast<int64_t>(index); }
size_t PendingIndex(int64_t mark) { return static_cast<size_t>(kPendingBase - mark); }

WaStatus Fail(int code, std::string what) {
  WaStatus s;
  s.code = code == 0 ? MERGE_ERR_FAILED : code;
  s.what = std::move(what);
  return s;
}

WaStatus SqlFail(int code, const CSQLiteDB& db, const std::string& doing) {
  return Fail(code, doing + ": " + db.LastErrorMessage());
}

int FindColumn(const std::vector<std::string>& columns, const char* name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (strcasecmp(columns[i].c_str(), name) == 0) return static_cast<int>(i);
  return -1;
}

std::string Quote(const std::string& name) {
  std::string q;
  QuoteIdentifier(name, q);  // names come from the tables' own column lists
  return q;
}

WaStatus IndexNames(CSQLiteDB& db, const char* table, std::vector<std::string>* names) {
  int rc = db.ReadIndexNames(table, *names);
  if (rc != SQLITE_OK) return SqlFail(rc, db, "reading the indexes of " + std::string(table));
  return {};
}

// Runs one statement that returns no rows the caller needs.
WaStatus Exec(CSQLiteDB& db, const std::string& sql, const SQLParams& params = {}) {
  int rc = db.Exec(sql, params);
  if (rc != SQLITE_OK) return SqlFail(rc, db, sql);
  return {};
}

void AppendKeyPart(std::string* key, const char* data, size_t n, bool composite) {
  if (composite) {
    // Length-prefixed, so that no part's bytes can be taken for a separator.
    uint32_t len = static_cast<uint32_t>(n);
    key->append(reinterpret_cast<const char*>(&len), sizeof len);
  }
  key->append(data, n);
}

}  // namespace

struct WaEngine::TableState {
  bool prepared = false;
  bool skipped = false;
  // Every keyed source row's destination key is in srcToDst (a copy of the
  // whole table ran): a source key missing there has no destination row.
  bool complete = false;

  std::vector<std::string> srcCols, dstCols;
  std::string quotedSrcTable, quotedDstTable;
  int srcPk = -1;                   // Z_PK in srcCols
  int srcKey[kMaxKeyParts] = {-1, -1};
  int dstKey[kMaxKeyParts] = {-1, -1};

  enum class Slot { Copy, Entity, Ref, Null };
  struct Column {
    Slot kind;
    int srcCol;  // in srcCols
    int ref;     // index into References() for Slot::Ref
  };
  std::vector<Column> columns;  // the inserted columns after Z_PK, in dstCols order
  std::string insertSql;
  std::string selectSql;        // Z_PK, then each inserted column's source column

  bool haveEntity = false;
  int64_t entity = 0;  // Z_ENT of the entity in the destination
  int64_t zmax = 0;

  KeyIndex destIndex;  // natural key -> destination key
  PkMap destCanon;  // destination key -> destination key of the first row with its natural key
  PkMap srcToDst;   // source key -> destination key of the row with the same natural key

  std::vector<int64_t> inserted;
  struct Deferred {
    int64_t childKey;
    int ref;
    int64_t sourceValue;
  };
  std::vector<Deferred> deferred;
  struct Link {
    int64_t childKey;
    int ref;
    int64_t parentKey;
  };
  std::vector<Link> links;  // resolved references whose parent points back

  CSQLiteStatement keyLookup;  // the natural key of one source row, for on-demand resolution
};

WaEngine::WaEngine(CSQLiteDB dest, CSQLiteDB source) : dest_(dest), source_(source) {
  for (int i = 0; i < kTableCount; ++i) tables_.push_back(std::make_unique<TableState>());
}

WaEngine::~WaEngine() = default;

WaStatus WaEngine::TuneWorkingCopy() {
  // The working copy is ours alone and is discarded unless the merge succeeds,
  // so it needs no fsync; temp tables stay in memory. Inserts into a big
  // table touch pages of all its indexes: a 128 MiB cache keeps them (a
  // bigger one measured no faster on a million messages).
  int rc = dest_.DoSQLexec(
      "pragma synchronous = off; pragma temp_store = memory; pragma cache_size = -131072");
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "tuning the working copy");
  return {};
}

bool WaEngine::Skipped(int table) const { return tables_[table]->skipped; }

const std::vector<int64_t>& WaEngine::InsertedKeys(int table) const {
  return tables_[table]->inserted;
}

void WaEngine::ReleaseKeyIndex(int table) {
  tables_[table]->destIndex.Clear();
}

WaStatus WaEngine::PrepareTable(int table) { return Prepare(table); }

WaStatus WaEngine::Prepare(int table) {
  TableState& st = *tables_[table];
  if (st.prepared) return {};
  const TableSpec& spec = Table(table);
  for (int i = 0; i < spec.keyParts; ++i) {
    if (spec.key[i].parent != kNoTable) {
      WaStatus s = Prepare(spec.key[i].parent);
      if (!s.ok()) return s;
    }
  }
  bool skip = false;
  WaStatus s = CheckEntity(table);
  if (s.ok()) s = ReadLayout(table, &skip);
  if (!s.ok()) return s;
  st.prepared = true;
  if (skip) {
    st.skipped = true;
    st.complete = true;
    return {};
  }
  return ScanDestinationKeys(table);
}

WaStatus WaEngine::CheckEntity(int table) {
  TableState& st = *tables_[table];
  bool exists = false;
  int rc = dest_.TableExists("Z_PRIMARYKEY", &exists);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "looking for Z_PRIMARYKEY");
  // Without its key counters a store cannot take new keys safely: refused
  // here, at the first table, before anything is read or copied.
  if (!exists) return Fail(SQLITE_ERROR, "the destination has no table Z_PRIMARYKEY");
  CSQLiteStatement q;
  rc = q.Prepare(dest_, "select Z_ENT, Z_MAX from Z_PRIMARYKEY where Z_NAME = ?");
  if (rc == SQLITE_OK) rc = q.BindText(1, Table(table).entity);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading Z_PRIMARYKEY");
  rc = q.Step();
  if (rc == SQLITE_ROW) {
    st.haveEntity = q.ColumnType(0) != SQLITE_NULL;
    st.entity = q.ColumnInt64(0);
    st.zmax = q.ColumnInt64(1);
  } else if (rc != SQLITE_DONE) {
    return SqlFail(rc, dest_, "reading Z_PRIMARYKEY");
  }
  return {};
}

WaStatus WaEngine::ReadLayout(int table, bool* skip) {
  TableState& st = *tables_[table];
  const TableSpec& spec = Table(table);
  const std::string name = spec.name;

  bool inSource = false, inDest = false;
  int rc = source_.TableExists(spec.name, &inSource);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "looking for " + name + " in the source");
  rc = dest_.TableExists(spec.name, &inDest);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "looking for " + name + " in the destination");
  if (!inSource && spec.optional) {
    *skip = true;  // an older version of the app: nothing to add
    return {};
  }
  if (!inSource) return Fail(SQLITE_ERROR, "the source has no table " + name);
  if (!inDest) {
    if (!spec.optional) return Fail(SQLITE_ERROR, "the destination has no table " + name);
    CSQLiteStatement any;
    rc = any.Prepare(source_, ("select 1 from " + Quote(name) + " limit 1").c_str());
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading " + name);
    rc = any.Step();
    if (rc == SQLITE_DONE) {
      *skip = true;  // nothing to add where the destination has no room
      return {};
    }
    if (rc != SQLITE_ROW) return SqlFail(rc, source_, "reading " + name);
    return Fail(SQLITE_ERROR, "the destination has no table " + name + " for the source's rows");
  }

  rc = source_.ReadColumnNames(spec.name, st.srcCols);
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the columns of " + name);
  rc = dest_.ReadColumnNames(spec.name, st.dstCols);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the columns of " + name);

  // Everything the merge itself reads must be there, on both sides.
  std::vector<const char*> needed = {"Z_PK"};
  for (int i = 0; i < spec.keyParts; ++i) needed.push_back(spec.key[i].column);
  for (const char* const* n = spec.needed; *n; ++n) needed.push_back(*n);
  for (const char* n : needed) {
    if (FindColumn(st.srcCols, n) < 0)
      return Fail(SQLITE_ERROR, "the source's " + name + " has no column " + n);
    if (FindColumn(st.dstCols, n) < 0)
      return Fail(SQLITE_ERROR, "the destination's " + name + " has no column " + n);
  }
  st.srcPk = FindColumn(st.srcCols, "Z_PK");
  st.quotedSrcTable = Quote(name);
  st.quotedDstTable = Quote(name);

  std::vector<std::string> indexes;
  WaStatus s = IndexNames(source_, spec.name, &indexes);
  if (s.ok()) s = IndexNames(dest_, spec.name, &indexes);
  if (!s.ok()) return s;

  size_t refCount = 0;
  const Reference* refs = References(&refCount);
  std::string insertCols = "\"Z_PK\"", params = "?";
  st.selectSql = "select " + Quote(st.srcCols[st.srcPk]);
  st.columns.clear();
  for (const std::string& dcol : st.dstCols) {
    if (strcasecmp(dcol.c_str(), "Z_PK") == 0) continue;
    int scol = FindColumn(st.srcCols, dcol.c_str());
    if (scol < 0) continue;  // a column only the destination's version has keeps its default
    TableState::Column c{TableState::Slot::Copy, scol, -1};
    if (strcasecmp(dcol.c_str(), "Z_ENT") == 0 && st.haveEntity) c.kind = TableState::Slot::Entity;
    for (size_t r = 0; r < refCount; ++r) {
      if (refs[r].child == table && strcasecmp(refs[r].column, dcol.c_str()) == 0) {
        c.kind = refs[r].parent == kNoTable ? TableState::Slot::Null : TableState::Slot::Ref;
        c.ref = static_cast<int>(r);
      }
    }
    if (c.kind == TableState::Slot::Copy) {
      bool keyColumn = false;
      for (int i = 0; i < spec.keyParts; ++i)
        keyColumn |= strcasecmp(spec.key[i].column, dcol.c_str()) == 0;
      for (const std::string& ix : indexes)
        if (!keyColumn && LooksLikeRelationshipIndex(spec.name, dcol.c_str(), ix.c_str()))
          c.kind = TableState::Slot::Null;  // a reference of a newer schema we cannot follow
    }
    st.columns.push_back(c);
    insertCols += "," + Quote(dcol);
    params += ",?";
    st.selectSql += "," + Quote(st.srcCols[scol]);
  }
  st.insertSql = "insert into " + st.quotedDstTable + "(" + insertCols + ") values(" + params + ")";
  st.selectSql += " from " + st.quotedSrcTable + " where " + Quote(st.srcCols[st.srcPk]) +
                  " >= ? order by " + Quote(st.srcCols[st.srcPk]);
  for (int i = 0; i < spec.keyParts; ++i) {
    st.srcKey[i] = FindColumn(st.srcCols, spec.key[i].column);
    st.dstKey[i] = FindColumn(st.dstCols, spec.key[i].column);
  }
  return {};
}

bool WaEngine::BuildKey(int table, const CSQLiteStatement& row, const int* keyCols,
                        bool sourceSide, std::string* key) {
  const TableSpec& spec = Table(table);
  const bool composite = spec.keyParts > 1;
  key->clear();
  for (int i = 0; i < spec.keyParts; ++i) {
    const KeyPart& part = spec.key[i];
    int col = keyCols[i];
    int type = row.ColumnType(col);
    if (part.parent == kNoTable) {
      if (type == SQLITE_NULL) {
        if (!part.mayBeEmpty) return false;
        AppendKeyPart(key, "", 0, composite);
        continue;
      }
      const char* data = type == SQLITE_BLOB ? static_cast<const char*>(row.ColumnBlob(col))
                                             : row.ColumnText(col);
      size_t n = static_cast<size_t>(row.ColumnBytes(col));
      if (n == 0 && !part.mayBeEmpty) return false;  // empty and NULL are the same: no key
      AppendKeyPart(key, data ? data : "", n, composite);
    } else {
      if (type == SQLITE_NULL) return false;
      int64_t ref = row.ColumnInt64(col);
      int64_t canon = sourceSide ? ResolveSourceRow(part.parent, ref)
                                 : tables_[part.parent]->destCanon.Get(ref);
      if (canon <= 0) return false;
      AppendKeyPart(key, reinterpret_cast<const char*>(&canon), sizeof canon, composite);
    }
  }
  return true;
}

WaStatus WaEngine::ScanDestinationKeys(int table) {
  TableState& st = *tables_[table];
  const TableSpec& spec = Table(table);
  std::string sql = "select " + Quote(st.dstCols[FindColumn(st.dstCols, "Z_PK")]);
  for (int i = 0; i < spec.keyParts; ++i) sql += "," + Quote(st.dstCols[st.dstKey[i]]);
  sql += " from " + st.quotedDstTable;
  // A key of the row's own columns: rows with equal keys come in key order in
  // every plan (a table scan, a covering index on the key), so the lowest
  // key is seen first without a sort. A key through a reference needs one.
  for (int i = 0; i < spec.keyParts; ++i)
    if (spec.key[i].parent != kNoTable) {
      sql += " order by 1";
      break;
    }
  {
    CSQLiteStatement count;
    if (count.Prepare(dest_, ("select count(*) from " + st.quotedDstTable).c_str()) == SQLITE_OK &&
        count.Step() == SQLITE_ROW)
      st.destIndex.Reserve(static_cast<size_t>(count.ColumnInt64(0)));
  }
  CSQLiteStatement q;
  int rc = q.Prepare(dest_, sql.c_str());
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the keys of " + std::string(spec.name));
  const int cols[kMaxKeyParts] = {1, 2};
  std::string key;
  while ((rc = q.Step()) == SQLITE_ROW) {
    int64_t pk = q.ColumnInt64(0);
    // Keys below 1 would be taken for the maps' marks (no row, refused, pending).
    if (pk <= 0)
      return Fail(SQLITE_ERROR, "the destination's " + std::string(spec.name) + " has a key below 1");
    if (!BuildKey(table, q, cols, false, &key)) continue;
    bool inserted = false;
    int64_t first = *st.destIndex.Emplace(key, pk, &inserted);  // the first row stands for its key
    st.destCanon.Set(pk, first);
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "reading the keys of " + std::string(spec.name));
  return {};
}

int64_t WaEngine::ResolveSourceRow(int table, int64_t sourceKey) {
  TableState& st = *tables_[table];
  if (st.skipped) return 0;
  int64_t known = st.srcToDst.Get(sourceKey);
  if (known > 0 || st.complete) return known > 0 ? known : 0;
  // A finer merge did not copy the whole table: find the row by its natural key.
  if (!st.prepared && !Prepare(table).ok()) return 0;
  if (st.skipped) return 0;
  const TableSpec& spec = Table(table);
  if (!st.keyLookup.IsValid()) {
    std::string sql = "select ";
    for (int i = 0; i < spec.keyParts; ++i)
      sql += std::string(i ? "," : "") + Quote(st.srcCols[st.srcKey[i]]);
    sql += " from " + st.quotedSrcTable + " where " + Quote(st.srcCols[st.srcPk]) + " = ?";
    if (st.keyLookup.Prepare(source_, sql.c_str()) != SQLITE_OK) return 0;
  }
  // The lookup of a referenced table may need this statement again: copy the key out first.
  st.keyLookup.Reset();
  if (st.keyLookup.BindInt64(1, sourceKey) != SQLITE_OK) return 0;
  if (st.keyLookup.Step() != SQLITE_ROW) {
    st.keyLookup.Reset();
    return 0;
  }
  const int cols[kMaxKeyParts] = {0, 1};
  std::string key;
  bool keyed = BuildKey(table, st.keyLookup, cols, true, &key);
  st.keyLookup.Reset();
  if (!keyed) return 0;
  const int64_t* found = st.destIndex.Find(key);
  if (!found || *found <= 0) return 0;
  st.srcToDst.Set(sourceKey, *found);
  return *found;
}

int64_t WaEngine::DestKeyOfSourceRow(int table, int64_t sourceKey) {
  return ResolveSourceRow(table, sourceKey);
}

WaStatus WaEngine::CopyRows(int table, const RowFilter* filter) {
  WaStatus s = Prepare(table);
  if (!s.ok() || tables_[table]->skipped) return s;
  TableState& st = *tables_[table];
  const TableSpec& spec = Table(table);
  const std::string name = spec.name;

  // 1. The natural key of every chosen source row: which ones are new.
  std::string sql = "select " + Quote(st.srcCols[st.srcPk]);
  for (int i = 0; i < spec.keyParts; ++i) sql += "," + Quote(st.srcCols[st.srcKey[i]]);
  sql += " from " + st.quotedSrcTable;
  if (filter && !filter->where.empty()) sql += " where (" + filter->where + ")";
  // As the destination's scan: in any plan, equal keys come in key order.
  std::vector<int64_t> newRows;        // source keys, in scan order
  std::vector<std::string> newKeys;    // their natural keys
  std::vector<std::pair<int64_t, size_t>> duplicates;  // a later source row with a new row's key
  {
    CSQLiteStatement q;
    int rc = q.Prepare(source_, sql.c_str());
    if (rc == SQLITE_OK && filter && !filter->params.empty()) rc = q.BindAll(filter->params);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the keys of " + name);
    const int cols[kMaxKeyParts] = {1, 2};
    std::string key;
    while ((rc = q.Step()) == SQLITE_ROW) {
      if (!BuildKey(table, q, cols, true, &key)) continue;
      int64_t srcKey = q.ColumnInt64(0);
      bool inserted = false;
      int64_t found = *st.destIndex.Emplace(key, PendingMark(newRows.size()), &inserted);
      if (inserted) {
        newRows.push_back(srcKey);
        newKeys.push_back(key);
      } else if (found > 0) {
        st.srcToDst.Set(srcKey, found);
      } else if (found <= kPendingBase) {
        size_t first = PendingIndex(found);
        if (srcKey < newRows[first]) {  // the lower key is the first row with it
          duplicates.emplace_back(newRows[first], first);
          newRows[first] = srcKey;
        } else {
          duplicates.emplace_back(srcKey, first);
        }
      }
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, source_, "reading the keys of " + name);
  }
  // The new rows are read and inserted in the source's key order.
  std::vector<size_t> order(newRows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return newRows[a] < newRows[b]; });

  // 2. The new rows, whole, each under the key SQLite gives it.
  size_t refCount = 0;
  const Reference* refs = References(&refCount);
  std::vector<int64_t> assigned(newRows.size(), 0);
  if (!newRows.empty()) {
    CSQLiteTransaction tx(dest_);
    int rc = tx.Begin();
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the copy of " + name);

    // New keys start above every key the table ever handed out.
    int64_t maxPk = 0;
    rc = dest_.ReadMaxKey(name, "Z_PK", &maxPk);
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the highest key of " + name);
    bool aboveCounter = st.zmax > maxPk;

    CSQLiteStatement ins, sel;
    rc = ins.Prepare(dest_, st.insertSql.c_str());
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the insert into " + name);
    rc = sel.Prepare(source_, st.selectSql.c_str());
    if (rc == SQLITE_OK) rc = sel.BindInt64(1, newRows[order.front()]);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the rows of " + name);

    std::vector<TableState::Deferred> rowDeferred;
    std::vector<TableState::Link> rowLinks;
    size_t next = 0;
    while (next < order.size() && (rc = sel.Step()) == SQLITE_ROW) {
      int64_t srcKey = sel.ColumnInt64(0);
      if (srcKey < newRows[order[next]]) continue;
      while (next < order.size() && newRows[order[next]] < srcKey) ++next;  // vanished meanwhile
      if (next >= order.size() || newRows[order[next]] != srcKey) continue;
      size_t index = order[next++];

      rowDeferred.clear();
      rowLinks.clear();
      rc = aboveCounter ? ins.BindInt64(1, st.zmax + 1) : ins.BindNull(1);
      for (size_t c = 0; rc == SQLITE_OK && c < st.columns.size(); ++c) {
        const TableState::Column& col = st.columns[c];
        int param = static_cast<int>(c) + 2;
        // selectSql holds Z_PK first, then the inserted columns in order.
        int selCol = static_cast<int>(c) + 1;
        switch (col.kind) {
          case TableState::Slot::Copy:
            rc = BindColumnValue(ins, param, sel, selCol);
            break;
          case TableState::Slot::Entity:
            rc = ins.BindInt64(param, st.entity);
            break;
          case TableState::Slot::Null:
            rc = ins.BindNull(param);
            break;
          case TableState::Slot::Ref: {
            rc = ins.BindNull(param);
            if (sel.ColumnType(selCol) == SQLITE_NULL) break;
            int64_t value = sel.ColumnInt64(selCol);
            const Reference& ref = refs[col.ref];
            if (ref.parent != table && tables_[ref.parent]->complete) {
              int64_t target = tables_[ref.parent]->srcToDst.Get(value);
              if (target > 0) {
                rc = ins.BindInt64(param, target);
                if (ref.backColumn) rowLinks.push_back({0, col.ref, target});
              }
            } else {
              rowDeferred.push_back({0, col.ref, value});
            }
            break;
          }
        }
      }
      if (rc != SQLITE_OK) return SqlFail(rc, dest_, "binding a row of " + name);
      rc = ins.Step();
      ins.Reset();
      if (rc == SQLITE_DONE) {
        int64_t pk = dest_.LastInsertRowId();
        aboveCounter = false;
        assigned[index] = pk;
        *st.destIndex.Find(newKeys[index]) = pk;
        st.destCanon.Set(pk, pk);
        st.srcToDst.Set(srcKey, pk);
        st.inserted.push_back(pk);
        for (auto& d : rowDeferred) st.deferred.push_back({pk, d.ref, d.sourceValue});
        for (auto& l : rowLinks) st.links.push_back({pk, l.ref, l.parentKey});
      } else if ((rc & 0xff) == SQLITE_CONSTRAINT) {
        *st.destIndex.Find(newKeys[index]) = kRefused;  // its duplicates are left out with it
      } else {
        return SqlFail(rc, dest_, "inserting into " + name);
      }
      rc = SQLITE_ROW;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      return SqlFail(rc, source_, "reading the rows of " + name);
    rc = tx.Commit();
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the copy of " + name);
  }
  for (size_t i = 0; i < newRows.size(); ++i)
    if (assigned[i] == 0) *st.destIndex.Find(newKeys[i]) = kRefused;  // gone from the source meanwhile
  for (const auto& d : duplicates)
    if (assigned[d.second] > 0) st.srcToDst.Set(d.first, assigned[d.second]);
  if (!filter) st.complete = true;
  return {};
}

WaStatus WaEngine::Relink(int table) {
  TableState& st = *tables_[table];
  if (st.deferred.empty() && st.links.empty()) return {};
  size_t refCount = 0;
  const Reference* refs = References(&refCount);
  const std::string name = Table(table).name;

  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the relinking of " + name);

  std::vector<std::unique_ptr<CSQLiteStatement>> updates(refCount);
  for (const auto& d : st.deferred) {
    const Reference& ref = refs[d.ref];
    int64_t target = ResolveSourceRow(ref.parent, d.sourceValue);
    if (target <= 0) continue;  // inserted as NULL: nothing has that natural key
    auto& up = updates[d.ref];
    if (!up) {
      up = std::make_unique<CSQLiteStatement>();
      std::string sql = "update " + st.quotedDstTable + " set " + Quote(ref.column) +
                        " = ? where \"Z_PK\" = ?";
      rc = up->Prepare(dest_, sql.c_str());
      if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing " + sql);
    }
    rc = up->BindInt64(1, target);
    if (rc == SQLITE_OK) rc = up->BindInt64(2, d.childKey);
    if (rc == SQLITE_OK) rc = up->Step();
    up->Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "relinking " + name + "." + ref.column);
    if (ref.backColumn) st.links.push_back({d.childKey, d.ref, target});
  }
  std::vector<TableState::Deferred>().swap(st.deferred);

  std::vector<std::unique_ptr<CSQLiteStatement>> backs(refCount);
  for (const auto& l : st.links) {
    const Reference& ref = refs[l.ref];
    TableState& parent = *tables_[ref.parent];
    int backCol = FindColumn(parent.dstCols, ref.backColumn);
    if (backCol < 0) continue;  // this version of the parent does not point back
    auto& up = backs[l.ref];
    if (!up) {
      // Only a parent that points at no child (or at one that is gone) is pointed at the new one.
      std::string back = Quote(parent.dstCols[backCol]);
      std::string sql = "update " + parent.quotedDstTable + " set " + back +
                        " = ? where \"Z_PK\" = ? and (" + back + " is null or not exists (select 1 from " +
                        st.quotedDstTable + " c where c.\"Z_PK\" = " + parent.quotedDstTable + "." +
                        back + "))";
      up = std::make_unique<CSQLiteStatement>();
      rc = up->Prepare(dest_, sql.c_str());
      if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing " + sql);
    }
    rc = up->BindInt64(1, l.childKey);
    if (rc == SQLITE_OK) rc = up->BindInt64(2, l.parentKey);
    if (rc == SQLITE_OK) rc = up->Step();
    up->Reset();
    if (rc != SQLITE_DONE)
      return SqlFail(rc, dest_, "pointing " + std::string(Table(ref.parent).name) + " back at " + name);
  }
  std::vector<TableState::Link>().swap(st.links);
  updates.clear();
  backs.clear();
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the relinking of " + name);
  return {};
}

WaStatus WaEngine::FillTempKeys(const char* table, const std::vector<int64_t>& keys) {
  std::string create = std::string("create temp table if not exists ") + table +
                       "(pk integer primary key)";
  WaStatus s = Exec(dest_, create.c_str());
  if (s.ok()) s = Exec(dest_, (std::string("delete from temp.") + table).c_str());
  if (!s.ok()) return s;
  CSQLiteStatement ins;
  int rc = ins.Prepare(dest_, (std::string("insert or ignore into temp.") + table + " values(?)").c_str());
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "filling a temporary table");
  for (int64_t k : keys) {
    rc = ins.BindInt64(1, k);
    if (rc == SQLITE_OK) rc = ins.Step();
    ins.Reset();
    if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "filling a temporary table");
  }
  return {};
}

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

}  // namespace

WaStatus WaEngine::RecomputeChatOrder() {
  TableState& msgs = *tables_[kMessage];
  if (msgs.inserted.empty()) return {};
  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the chat order");

  // The chats that received messages.
  WaStatus s = FillTempKeys("wa_new_message", msgs.inserted);
  if (!s.ok()) return s;
  std::vector<int64_t> chats;
  {
    CSQLiteStatement q;
    rc = q.Prepare(dest_,
                   "select distinct ZCHATSESSION from ZWAMESSAGE where Z_PK in (select pk from "
                   "temp.wa_new_message) and ZCHATSESSION is not null");
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "finding the chats that received messages");
    while ((rc = q.Step()) == SQLITE_ROW) chats.push_back(q.ColumnInt64(0));
    if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "finding the chats that received messages");
  }
  if (chats.empty()) {
    rc = tx.Commit();
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the chat order");
    return {};
  }
  s = FillTempKeys("wa_touched_chat", chats);
  if (!s.ok()) return s;
  int64_t allChats = 0;
  {
    CSQLiteStatement q;
    rc = q.Prepare(dest_, "select count(*) from ZWACHATSESSION");
    if (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
      allChats = q.ColumnInt64(0);
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "counting the chats");
  }

  // Their messages, in one statement: through the chat index for a few
  // chats, by one scan of the table when most chats are concerned.
  std::vector<OrderRow> rows;
  {
    std::string sql =
        "select ZCHATSESSION, Z_PK, ZMESSAGEDATE, ZSORT from ZWAMESSAGE where ";
    sql += static_cast<int64_t>(chats.size()) * 4 > allChats ? "+ZCHATSESSION" : "ZCHATSESSION";
    sql += " in (select pk from temp.wa_touched_chat)";
    CSQLiteStatement q;
    rc = q.Prepare(dest_, sql.c_str());
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the chats' messages");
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
      rows.push_back(r);
    }
    if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "reading the chats' messages");
  }
  std::sort(rows.begin(), rows.end(), [](const OrderRow& a, const OrderRow& b) {
    if (a.chat != b.chat) return a.chat < b.chat;
    if (a.dateClass != b.dateClass) return a.dateClass < b.dateClass;
    if (a.date != b.date) return a.date < b.date;
    if (a.sortClass != b.sortClass) return a.sortClass < b.sortClass;
    if (a.sort != b.sort) return a.sort < b.sort;
    return a.pk < b.pk;
  });

  CSQLiteStatement setSort, setLast;
  rc = setSort.Prepare(dest_, "update ZWAMESSAGE set ZSORT = ? where Z_PK = ?");
  if (rc == SQLITE_OK)
    rc = setLast.Prepare(dest_,
                         "update ZWACHATSESSION set ZLASTMESSAGE = ?1, ZLASTMESSAGEDATE = (select "
                         "ZMESSAGEDATE from ZWAMESSAGE where Z_PK = ?1) where Z_PK = ?2 and "
                         "ZLASTMESSAGE is not ?1");
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the chat order");
  int64_t rank = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const OrderRow& r = rows[i];
    rank = (i > 0 && rows[i - 1].chat == r.chat) ? rank + 1 : 1;
    if (!r.sortIsInteger || r.sort != static_cast<double>(rank)) {  // only changes are written
      rc = setSort.BindInt64(1, rank);
      if (rc == SQLITE_OK) rc = setSort.BindInt64(2, r.pk);
      if (rc == SQLITE_OK) rc = setSort.Step();
      setSort.Reset();
      if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "renumbering a chat");
    }
    if (i + 1 == rows.size() || rows[i + 1].chat != r.chat) {
      rc = setLast.BindInt64(1, r.pk);
      if (rc == SQLITE_OK) rc = setLast.BindInt64(2, r.chat);
      if (rc == SQLITE_OK) rc = setLast.Step();
      setLast.Reset();
      if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "setting a chat's last message");
    }
  }
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the chat order");
  return {};
}

WaStatus WaEngine::RaiseKeyCounters() {
  bool any = false;
  for (const auto& t : tables_) any |= !t->inserted.empty();
  if (!any) return {};
  CSQLiteTransaction tx(dest_);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "beginning the key counters");
  for (int t = 0; t < kTableCount; ++t) {
    if (tables_[t]->inserted.empty()) continue;
    const std::string& q = tables_[t]->quotedDstTable;
    std::string sql = "update Z_PRIMARYKEY set Z_MAX = (select max(\"Z_PK\") from " + q +
                      ") where Z_NAME = ? and coalesce(Z_MAX, 0) < (select max(\"Z_PK\") from " + q + ")";
    WaStatus s = Exec(dest_, sql, {SQLParam(Table(t).entity)});
    if (!s.ok()) return s;
  }
  rc = tx.Commit();
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "committing the key counters");
  return {};
}

int64_t WaEngine::DestKeyOfTextKey(int table, const std::string& key) {
  const TableSpec& spec = Table(table);
  if (spec.keyParts != 1 || spec.key[0].parent != kNoTable || key.empty()) return 0;
  if (!Prepare(table).ok()) return 0;
  const int64_t* found = tables_[table]->destIndex.Find(key);
  return found && *found > 0 ? *found : 0;
}

WaStatus WaEngine::InsertBuiltRow(int table,
                                  const std::vector<std::pair<std::string, SQLParam>>& values,
                                  int64_t* key) {
  *key = 0;
  WaStatus s = Prepare(table);
  if (!s.ok()) return s;
  TableState& st = *tables_[table];
  const TableSpec& spec = Table(table);
  if (st.dstCols.empty()) return Fail(SQLITE_ERROR, std::string("no table ") + spec.name);
  std::string cols, params;
  SQLParams bound;
  auto add = [&](const std::string& column, SQLParam value) {
    cols += (cols.empty() ? "" : ",") + Quote(column);
    params += params.empty() ? "?" : ",?";
    bound.push_back(std::move(value));
  };
  int entityCol = FindColumn(st.dstCols, "Z_ENT");
  if (entityCol >= 0 && st.haveEntity) add(st.dstCols[entityCol], SQLParam(st.entity));
  std::string naturalKey;
  for (const auto& v : values) {
    int c = FindColumn(st.dstCols, v.first.c_str());
    if (c < 0 || c == entityCol || strcasecmp(v.first.c_str(), "Z_PK") == 0) continue;
    if (spec.keyParts == 1 && spec.key[0].parent == kNoTable &&
        strcasecmp(v.first.c_str(), spec.key[0].column) == 0 && v.second.kind() == SQLParam::Kind::Text)
      naturalKey = v.second.bytes();
    add(st.dstCols[c], v.second);
  }
  // A new key above every key the table ever handed out, like a copied row's.
  int64_t maxPk = 0;
  int rc = dest_.ReadMaxKey(spec.name, "Z_PK", &maxPk);
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, std::string("reading the highest key of ") + spec.name);
  if (st.zmax > maxPk) add("Z_PK", SQLParam(st.zmax + 1));
  std::string sql = "insert into " + st.quotedDstTable + "(" + cols + ") values(" + params + ")";
  s = Exec(dest_, sql, bound);
  if (!s.ok()) return s;
  *key = dest_.LastInsertRowId();
  st.inserted.push_back(*key);
  st.destCanon.Set(*key, *key);
  bool added = false;
  if (!naturalKey.empty()) *st.destIndex.Emplace(naturalKey, *key, &added) = *key;
  return {};
}

}  // namespace whatsapp
}  // namespace corvane
