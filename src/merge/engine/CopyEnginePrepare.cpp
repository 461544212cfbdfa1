// The copy engine's preparation of a table: both sides' layouts, the checks
// of the description, the key rule's counter and the destination's natural
// keys.
#include <sqlite3.h>

#include "corvane/MergeResult.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

using namespace engine_detail;

namespace {

// ASCII lower case, as SQLite matches table names.
std::string LowerName(std::string s) { return AsciiLower(std::move(s)); }

// SQLite's affinity of a declared type, as a key part needs it: 'n' for the
// numeric ones (INTEGER, REAL, NUMERIC), 't' for TEXT, 0 for BLOB (none).
char AffinityOf(const std::string& declared) {
  const std::string t = AsciiLower(declared);
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  if (has("int")) return 'n';
  if (has("char") || has("clob") || has("text")) return 't';
  if (has("blob") || t.empty()) return 0;
  return 'n';
}

// A table's CREATE text as SQLite keeps it ("CREATE TABLE ", the name as
// written, the rest) without the name; empty for any other text. Two tables
// of equal such texts have the same columns, keys and kind.
std::string ShapeOf(const std::string& sql) {
  static const char kPrefix[] = "CREATE TABLE ";
  const size_t start = sizeof kPrefix - 1;
  if (sql.compare(0, start, kPrefix) != 0 || sql.size() <= start) return "";
  size_t i = start;
  const char open = sql[i];
  if (open == '"' || open == '`' || open == '\'' || open == '[') {
    const char close = open == '[' ? ']' : open;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] != close) continue;
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        ++i;  // a doubled quote inside the name
        continue;
      }
      return sql.substr(i + 1);
    }
    return "";
  }
  while (i < sql.size() && IsWordByte(static_cast<unsigned char>(sql[i])))
    ++i;
  return i == start ? "" : sql.substr(i);
}

// Core Data names the index of a to-one relationship column "<TABLE>_<COLUMN>_INDEX".
bool LooksLikeRelationshipIndex(const std::string& table, const std::string& column,
                                const std::string& indexName) {
  std::string expected = table + "_" + column + "_INDEX";
  return sqlite3_stricmp(expected.c_str(), indexName.c_str()) == 0;
}

}  // namespace

Status CopyEngine::PrepareTable(int table) {
  EndReadAhead();
  return Prepare(table);
}

Status CopyEngine::Prepare(int table) {
  TableState& st = *tables_[table];
  if (!st.prepared) {
    // Its layout failed to read before (it may read the source's connection):
    // no reading ahead beside it.
    if (ahead_ && ahead_->position.count(table)) EndReadAhead();
    Status s = PrepareLayout(table);
    if (!s.ok()) return s;
  }
  if (st.skipped || lookup_ != KeyLookup::kScan || st.keysTaken) return {};
  st.keysTaken = true;
  if (ahead_ && ahead_->position.count(table)) return TakeKeysReadAhead(table);
  return ScanBothSides(table);
}

bool CopyEngine::LayoutReadsSource(int table) const {
  // A layout read before, by its CREATE text, is all a table's preparation
  // asks of the source, but for Core Data's indexes and an optional table's rows.
  const TableState& st = *tables_[table];
  if (st.desc.keyRule == KeyRule::kCoreData || st.desc.optional || !kindsRead_[0]) return true;
  for (const KeyPart& part : st.desc.key)
    if (!part.parent.empty()) return true;
  auto shape = shapes_[0].find(LowerName(st.desc.name));
  if (shape == shapes_[0].end() || shape->second.empty()) return true;
  auto known = layouts_[0].find(shape->second);
  return known == layouts_[0].end() || !known->second.exists;
}

Status CopyEngine::PrepareLayout(int table) {
  TableState& st = *tables_[table];
  for (const KeyPart& part : st.desc.key) {
    if (part.parent.empty()) continue;
    int parent = TableIndex(part.parent);
    if (parent < 0 || parent >= table)
      return Fail(MERGE_ERR_FAILED, st.desc.name + ": a key part refers to " + part.parent +
                                        ", which is not a table merged before it");
    Status s = Prepare(parent);
    if (!s.ok()) return s;
  }
  bool skip = false;
  Status s = ReadKeyRule(table);
  if (s.ok()) s = ReadLayout(table, &skip);
  if (!s.ok()) return s;
  st.prepared = true;
  if (skip) {
    st.skipped = true;
    st.complete = true;
  }
  return {};
}

Status CopyEngine::ReadSideLayout(bool destSide, const std::string& name, SideLayout* layout) {
  *layout = SideLayout();
  const int side = destSide ? 1 : 0;
  constexpr int kAskedByName = 16;
  if (!kindsRead_[side] && kindsAsked_[side] >= kAskedByName) {
    Status s = ReadKinds(destSide);
    if (!s.ok()) return s;
  }
  std::string shape;
  if (kindsRead_[side]) {
    auto it = shapes_[side].find(LowerName(name));
    if (it != shapes_[side].end()) shape = it->second;
    auto known = shape.empty() ? layouts_[side].end() : layouts_[side].find(shape);
    if (known != layouts_[side].end()) {
      *layout = known->second;
      return {};
    }
  }
  CSQLiteDB& db = destSide ? dest_ : source_;
  CSQLiteStatement& q = destSide ? dstLayout_ : srcLayout_;
  const bool schema = destSide && !destSchema_.empty();
  int rc = SQLITE_OK;
  if (!q.IsValid())
    rc = q.Prepare(db, schema ? "select name, type, pk, \"notnull\" and dflt_value is null from pragma_table_info(?1, ?2)"
                              : "select name, type, pk, \"notnull\" and dflt_value is null from pragma_table_info(?1)");
  if (rc == SQLITE_OK) rc = q.BindText(1, name);
  if (rc == SQLITE_OK && schema) rc = q.BindText(2, destSchema_);
  std::vector<std::pair<std::string, std::string>> keys;
  while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
    layout->columns.push_back(q.ColumnString(0));
    layout->types.push_back(q.ColumnString(1));
    if (q.ColumnInt64(3) != 0) layout->mustWrite.push_back(q.ColumnString(0));
    if (q.ColumnInt64(2) > 0) keys.emplace_back(q.ColumnString(0), q.ColumnString(1));
    rc = SQLITE_OK;
  }
  q.Reset();
  if (rc != SQLITE_DONE)
    return SqlFail(rc == SQLITE_OK ? SQLITE_ERROR : rc, db,
                   "reading the columns of " + name + (destSide ? " in the destination" : " in the source"));
  layout->exists = !layout->columns.empty();
  layout->rowidAlias = RowidColumnOf(keys);
  if (!layout->exists) return {};
  TableKind kind;
  bool found = false;
  if (kindsRead_[side]) {
    auto it = kinds_[side].find(LowerName(name));
    found = it != kinds_[side].end();
    if (found) kind = it->second;
  }
  if (!found) {
    ++kindsAsked_[side];
    Status s = ReadKind(destSide, name, &kind, &found);
    if (!s.ok()) return s;
  }
  if (found) {
    layout->view = kind.view;
    layout->withoutRowid = kind.withoutRowid;
    layout->keyBesideRowid = !layout->withoutRowid && !layout->rowidAlias.empty() && kind.keyIndex;
  }
  if (!shape.empty()) layouts_[side].emplace(shape, *layout);
  return {};
}

namespace {
// The kind of a pragma_table_list row l of schema ?1: a view, WITHOUT ROWID,
// and whether it has a primary key beside the rowid.
const char kKindColumns[] =
    "l.type <> 'table', l.wr, exists(select 1 from pragma_index_list(l.name, ?1) where origin = 'pk')";
}  // namespace

Status CopyEngine::ReadKind(bool destSide, const std::string& name, TableKind* kind, bool* found) {
  *found = false;
  CSQLiteDB& db = destSide ? dest_ : source_;
  CSQLiteStatement& q = kindOf_[destSide ? 1 : 0];
  int rc = SQLITE_OK;
  if (!q.IsValid())
    rc = q.Prepare(db, std::string("select ") + kKindColumns + " from pragma_table_list(?2) l where l.schema = ?1");
  q.Reset();
  if (rc == SQLITE_OK) rc = q.BindText(1, destSide && !destSchema_.empty() ? destSchema_ : "main");
  if (rc == SQLITE_OK) rc = q.BindText(2, name);
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc == SQLITE_ROW) {
    *kind = {q.ColumnInt64(0) != 0, q.ColumnInt64(1) != 0, q.ColumnInt64(2) != 0};
    *found = true;
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  q.Reset();
  if (rc != SQLITE_OK)
    return SqlFail(rc, db, "reading what " + name + " is in the " + (destSide ? "destination" : "source"));
  return {};
}

Status CopyEngine::ReadKinds(bool destSide) {
  CSQLiteDB& db = destSide ? dest_ : source_;
  const std::string schema = destSide && !destSchema_.empty() ? destSchema_ : "main";
  std::map<std::string, TableKind>& kinds = kinds_[destSide ? 1 : 0];
  kinds.clear();
  kindsRead_[destSide ? 1 : 0] = true;
  CSQLiteStatement q;
  int rc = q.Prepare(db, std::string("select l.name, ") + kKindColumns + " from pragma_table_list l where l.schema = ?1");
  if (rc == SQLITE_OK) rc = q.BindText(1, schema);
  while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
    kinds[LowerName(q.ColumnString(0))] = {q.ColumnInt64(1) != 0, q.ColumnInt64(2) != 0, q.ColumnInt64(3) != 0};
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE)
    return SqlFail(rc == SQLITE_OK ? SQLITE_ERROR : rc, db,
                   std::string("reading the tables of the ") + (destSide ? "destination" : "source"));
  std::map<std::string, std::string>& shapes = shapes_[destSide ? 1 : 0];
  shapes.clear();
  layouts_[destSide ? 1 : 0].clear();
  CSQLiteStatement texts;
  rc = texts.Prepare(db, "select name, sql from " + (destSide ? DestTable("sqlite_master") : std::string("sqlite_master")) +
                             " where type = 'table'");
  while (rc == SQLITE_OK && (rc = texts.Step()) == SQLITE_ROW) {
    std::string shape = ShapeOf(texts.ColumnString(1));
    if (!shape.empty()) shapes[LowerName(texts.ColumnString(0))] = std::move(shape);
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE)
    return SqlFail(rc == SQLITE_OK ? SQLITE_ERROR : rc, db,
                   std::string("reading the tables of the ") + (destSide ? "destination" : "source"));
  return {};
}

Status CopyEngine::DestHasIndex(int table, bool* has) { return DestHasIndexOn(table, dest_, indexList_, has); }

Status CopyEngine::DestHasIndexOn(int table, CSQLiteDB& conn, CSQLiteStatement& indexList, bool* has) {
  const TableState& st = *tables_[table];
  const bool schema = !destSchema_.empty();
  *has = false;
  int rc = SQLITE_OK;
  if (!indexList.IsValid())
    rc = indexList.Prepare(conn, schema ? "select 1 from pragma_index_list(?1, ?2) limit 1"
                                        : "select 1 from pragma_index_list(?1) limit 1");
  if (rc == SQLITE_OK) rc = indexList.BindText(1, st.desc.name);
  if (rc == SQLITE_OK && schema) rc = indexList.BindText(2, destSchema_);
  if (rc == SQLITE_OK) rc = indexList.Step();
  indexList.Reset();
  if (rc == SQLITE_ROW) *has = true;
  else if (rc != SQLITE_DONE) return SqlFail(rc, conn, "reading the indexes of " + st.desc.name);
  return {};
}

Status CopyEngine::DestMaxKey(int table, int64_t* maxKey) {
  TableState& st = *tables_[table];
  *maxKey = 0;
  // dstKey is the table's own key column, as its layout named it, or rowid.
  CSQLiteStatement q;
  int rc = q.Prepare(dest_, "select max(" + st.dstKey + ") from " + st.dstName);
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc != SQLITE_ROW)
    return SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, dest_, "reading the highest key of " + st.desc.name);
  *maxKey = q.ColumnInt64(0);
  return {};
}

Status CopyEngine::ReadKeyRule(int table) {
  TableState& st = *tables_[table];
  const bool coreData = st.desc.keyRule == KeyRule::kCoreData;
  const char* counterTable = coreData ? "Z_PRIMARYKEY" : "sqlite_sequence";
  const int which = coreData ? 0 : 1;
  if (!counterTableSeen_[which]) {
    SideLayout counter;
    Status s = ReadSideLayout(true, counterTable, &counter);
    if (!s.ok()) return s;
    counterTableSeen_[which] = counter.exists;
  }
  // A Core Data store without its key counters cannot take new keys safely:
  // refused here, at its first table, before anything is read or copied. A
  // rowid table without sqlite_sequence simply has no AUTOINCREMENT.
  if (!counterTableSeen_[which] && coreData) return Fail(SQLITE_ERROR, "the destination has no table Z_PRIMARYKEY");
  // sqlite_sequence's counter matters only to new rows: read when they go in
  // (ReadCounter), so a table that receives none costs no pass over it.
  return coreData ? ReadCounter(table) : Status();
}

Status CopyEngine::ReadCounter(int table) {
  TableState& st = *tables_[table];
  const bool coreData = st.desc.keyRule == KeyRule::kCoreData;
  const char* counterTable = coreData ? "Z_PRIMARYKEY" : "sqlite_sequence";
  const int which = coreData ? 0 : 1;
  if (!counterTableSeen_[which]) return {};
  CSQLiteStatement& q = counterRead_[which];
  int rc = SQLITE_OK;
  if (!q.IsValid())
    rc = q.Prepare(dest_, coreData ? "select Z_ENT, Z_MAX from " + DestTable("Z_PRIMARYKEY") + " where Z_NAME = ?"
                                   : "select seq, seq from " + DestTable("sqlite_sequence") + " where name = ?");
  if (rc == SQLITE_OK) rc = q.BindText(1, coreData ? st.desc.entity : st.desc.name);
  if (rc != SQLITE_OK) {
    q.Reset();
    return SqlFail(rc, dest_, std::string("reading ") + counterTable);
  }
  rc = q.Step();
  if (rc == SQLITE_ROW) {
    st.haveEntity = coreData && q.ColumnType(0) != SQLITE_NULL;
    st.entity = q.ColumnInt64(0);
    st.haveCounter = true;
    st.counter = q.ColumnInt64(1);
  }
  q.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlFail(rc, dest_, std::string("reading ") + counterTable);
  return {};
}

Status CopyEngine::FindTables(int table, bool* skip) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  SideLayout src, dst;
  Status s = ReadSideLayout(false, name, &src);
  if (s.ok()) s = ReadSideLayout(true, name, &dst);
  if (!s.ok()) return s;
  st.srcCols = std::move(src.columns);
  st.dstCols = std::move(dst.columns);
  st.dstTypes = std::move(dst.types);
  st.dstMustWrite = std::move(dst.mustWrite);
  // A source's INTEGER PRIMARY KEY kept beside its rowid (declared DESC) may
  // hold NULL in several rows: its rows are told apart by the rowid.
  st.srcRowidAlias = src.keyBesideRowid ? std::string() : std::move(src.rowidAlias);
  st.dstRowidAlias = std::move(dst.rowidAlias);
  const bool inSource = src.exists, inDest = dst.exists;
  // A view has no rows of its own to key, and a WITHOUT ROWID table gives
  // an insert no key: the merge could neither match nor link such rows. A
  // source's WITHOUT ROWID table is read by its integer key where it has one.
  for (const SideLayout* side : {&src, &dst}) {
    const char* whose = side == &src ? "the source's " : "the destination's ";
    if (side->exists && side->view) return Fail(SQLITE_ERROR, whose + name + " is a view, not a table");
    const bool keyless = side == &dst || (st.desc.keyRule == KeyRule::kRowid && st.srcRowidAlias.empty());
    if (side->exists && side->withoutRowid && keyless)
      return Fail(SQLITE_ERROR, whose + name + " is a WITHOUT ROWID table, which the merge cannot key");
  }
  // New keys come from the insert, through the rowid: a key column that is
  // not the rowid would be left NULL.
  if (dst.exists && dst.keyBesideRowid)
    return Fail(SQLITE_ERROR, "the destination's " + name + " has an INTEGER PRIMARY KEY that is not its rowid");
  if (dst.exists && st.desc.keyRule == KeyRule::kCoreData && !SameColumnName(st.dstRowidAlias, "Z_PK"))
    return Fail(SQLITE_ERROR, "the destination's " + name + " has no Z_PK INTEGER PRIMARY KEY");
  if (!inSource && st.desc.optional) {
    *skip = true;  // an older version of the app: nothing to add
    return {};
  }
  if (!inSource) return Fail(SQLITE_ERROR, "the source has no table " + name);
  if (inDest) return {};
  if (!st.desc.optional) return Fail(SQLITE_ERROR, "the destination has no table " + name);
  CSQLiteStatement any;
  int rc = any.Prepare(source_, "select 1 from " + Quote(name) + " limit 1");
  if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading " + name);
  rc = any.Step();
  if (rc == SQLITE_DONE) {
    *skip = true;  // nothing to add where the destination has no room
    return {};
  }
  if (rc != SQLITE_ROW) return SqlFail(rc, source_, "reading " + name);
  return Fail(SQLITE_ERROR, "the destination has no table " + name + " for the source's rows");
}

Status CopyEngine::ReadLayout(int table, bool* skip) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  Status s = FindTables(table, skip);
  if (!s.ok()) return s;

  // Named also for a table the copy passes over: a merger may still write a
  // row of its own into the destination's (InsertBuiltRow).
  st.quotedName = Quote(name);
  st.dstName = destSchema_.empty() ? st.quotedName : Quote(destSchema_) + "." + st.quotedName;

  // The row key.
  if (st.desc.keyRule == KeyRule::kCoreData) {
    st.srcKey = st.dstKey = "\"Z_PK\"";
    st.dstKeyName = "Z_PK";
    st.srcKeySeeks = SameColumnName(st.srcRowidAlias, "Z_PK");
  } else {
    st.srcKey = st.srcRowidAlias.empty() ? "rowid" : Quote(st.srcRowidAlias);
    st.dstKey = st.dstRowidAlias.empty() ? "rowid" : Quote(st.dstRowidAlias);
    st.dstKeyName = st.dstRowidAlias;
    st.srcKeySeeks = true;  // the rowid, or the column that is it
  }
  if (*skip) return {};

  // Everything the merge itself reads must be there, on both sides.
  std::vector<std::string> needed = st.desc.needed;
  if (st.desc.keyRule == KeyRule::kCoreData) needed.insert(needed.begin(), "Z_PK");
  for (const std::string& n : needed) {
    if (FindColumn(st.srcCols, n) < 0)
      return Fail(SQLITE_ERROR, "the source's " + name + " has no column " + n);
    if (FindColumn(st.dstCols, n) < 0)
      return Fail(SQLITE_ERROR, "the destination's " + name + " has no column " + n);
  }
  s = ActiveKeyParts(table);
  if (s.ok()) s = BuildColumns(table);
  return s;
}

Status CopyEngine::ActiveKeyParts(int table) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  st.parts.clear();
  for (const KeyPart& part : st.desc.key) {
    TableState::Part p;
    p.srcExpr = p.dstExpr = Quote(part.column);
    p.mayBeEmpty = part.mayBeEmpty;
    if (!part.expr.empty()) {
      p.srcExpr = p.dstExpr = "(" + part.expr + ")";
    } else {
      int s = FindColumn(st.srcCols, part.column), d = FindColumn(st.dstCols, part.column);
      if ((s < 0 || d < 0) && part.ifBothHaveIt) continue;
      if (s < 0) return Fail(SQLITE_ERROR, "the source's " + name + " has no column " + part.column);
      if (d < 0)
        return Fail(SQLITE_ERROR, "the destination's " + name + " has no column " + part.column);
      p.srcExpr = Quote(st.srcCols[s]);
      p.dstExpr = Quote(st.dstCols[d]);
      if (part.asInteger) {
        p.integer = true;
        p.srcRead = p.srcExpr;
        p.dstRead = p.dstExpr;
        p.srcExpr = "ifnull(cast(" + p.srcRead + " as integer), 0)";
        p.dstExpr = "ifnull(cast(" + p.dstRead + " as integer), 0)";
      } else if (part.parent.empty()) {
        p.affinity = AffinityOf(st.dstTypes[d]);
      }
    }
    if (!p.integer) {
      p.srcRead = p.srcExpr;
      p.dstRead = p.dstExpr;
    }
    if (!part.parent.empty()) p.parent = TableIndex(part.parent);
    st.parts.push_back(std::move(p));
  }
  if (st.parts.empty()) return Fail(MERGE_ERR_FAILED, name + " has no natural key to match rows by");
  return {};
}

Status CopyEngine::BuildColumns(int table) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  const bool coreData = st.desc.keyRule == KeyRule::kCoreData;
  std::vector<std::string> indexes;
  if (coreData) {
    int rc = source_.ReadIndexNames(name.c_str(), indexes);
    if (rc != SQLITE_OK) return SqlFail(rc, source_, "reading the indexes of " + name);
    rc = DestSchema().IndexNames(name.c_str(), indexes);
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "reading the indexes of " + name);
  }
  st.refs.clear();
  for (const Reference& r : st.desc.references) {
    int parent = r.parent.empty() ? -1 : TableIndex(r.parent);
    if (!r.parent.empty() && parent < 0)
      return Fail(MERGE_ERR_FAILED, name + "." + r.column + " refers to " + r.parent +
                                        ", which is not a table of the merge");
    if (r.required && (parent < 0 || parent >= table))
      return Fail(MERGE_ERR_FAILED, name + "." + r.column + " is required but refers to no table "
                                                             "merged before it");
    st.refs.push_back({parent, FindColumn(st.dstCols, r.column)});
  }
  auto isKeyColumn = [&](const std::string& column) {
    return Quote(column) == st.dstKey || Quote(column) == st.srcKey ||
           (coreData && sqlite3_stricmp(column.c_str(), "Z_PK") == 0);
  };

  std::string insertCols = st.dstKey, params = "?";
  st.selectSql = "select " + st.srcKey;
  st.columns.clear();
  auto named = [](const std::vector<std::string>& names, const std::string& column) {
    for (const std::string& n : names)
      if (sqlite3_stricmp(n.c_str(), column.c_str()) == 0) return true;
    return false;
  };
  for (const std::string& dcol : st.dstCols) {
    if (isKeyColumn(dcol) || named(st.desc.leftOut, dcol)) continue;
    const std::string* expr = nullptr;
    for (const auto& e : st.desc.sourceExprs)
      if (sqlite3_stricmp(e.first.c_str(), dcol.c_str()) == 0) expr = &e.second;
    if (expr) {  // written from the program's own expression over the source row
      st.columns.push_back({TableState::Slot::Copy, -1, -1, NoneValue::kNull, nullptr, dcol});
      insertCols += "," + Quote(dcol);
      params += ",?";
      st.selectSql += ",(" + *expr + ")";
      continue;
    }
    int scol = FindColumn(st.srcCols, dcol);
    if (scol < 0) continue;  // a column only the destination's version has keeps its default
    TableState::Column c{TableState::Slot::Copy, scol, -1, NoneValue::kNull, nullptr, st.srcCols[scol]};
    if (coreData && sqlite3_stricmp(dcol.c_str(), "Z_ENT") == 0 && st.haveEntity)
      c.kind = TableState::Slot::Entity;
    for (size_t r = 0; r < st.desc.references.size(); ++r) {
      if (sqlite3_stricmp(st.desc.references[r].column.c_str(), dcol.c_str()) != 0) continue;
      c.kind = st.refs[r].parent < 0 ? TableState::Slot::None : TableState::Slot::Ref;
      c.ref = static_cast<int>(r);
      c.none = st.desc.references[r].none;
    }
    if (c.kind == TableState::Slot::Copy && coreData) {
      bool keyColumn = false;
      for (const KeyPart& part : st.desc.key)
        keyColumn |= sqlite3_stricmp(part.column.c_str(), dcol.c_str()) == 0;
      for (const std::string& ix : indexes)
        if (!keyColumn && LooksLikeRelationshipIndex(name, dcol, ix))
          c.kind = TableState::Slot::None;  // a reference of a newer schema we cannot follow
    }
    st.columns.push_back(c);
    insertCols += "," + Quote(dcol);
    params += ",?";
    st.selectSql += "," + Quote(st.srcCols[scol]);
  }
  st.unwritable.clear();
  for (const std::string& c : st.dstMustWrite) {
    bool written = isKeyColumn(c);
    for (const TableState::Column& col : st.columns) written |= sqlite3_stricmp(col.name.c_str(), c.c_str()) == 0;
    if (!written) {
      st.unwritable = c;
      break;
    }
  }
  st.insertSql = "insert into " + st.dstName + "(" + insertCols + ") values(" + params + ")";
  const std::string selectFrom = st.selectSql + " from " + st.quotedName + " where " + st.srcKey;
  st.selectSql = selectFrom + " >= ? order by " + st.srcKey;
  st.selectOneSql = selectFrom + " = ?";

  for (auto& t : st.desc.transforms) {
    Status s = SetTransform(table, t.first, t.second);
    if (!s.ok()) return s;
  }
  for (const auto& t : st.transforms)
    if (FindColumn(st.dstCols, t.first) < 0 && FindColumn(st.srcCols, t.first) < 0)
      return Fail(SQLITE_ERROR, name + " has no column " + t.first + " to transform");
  return {};
}

void CopyEngine::SetRowTransform(int table, const std::string& column, const std::string& otherColumn,
                                 RowValueTransform fn) {
  tables_[table]->rowTransforms.push_back({column, otherColumn, std::move(fn)});
}

Status CopyEngine::SetTransform(int table, const std::string& column, ValueTransform fn) {
  TableState& st = *tables_[table];
  for (auto it = st.transforms.begin(); it != st.transforms.end(); ++it) {
    if (sqlite3_stricmp(it->first.c_str(), column.c_str()) != 0) continue;
    if (fn) it->second = std::move(fn);
    else st.transforms.erase(it);
    return {};
  }
  if (fn) st.transforms.emplace_back(column, std::move(fn));
  return {};
}

Status CopyEngine::ScanDestinationKeys(int table) {
  // An index not yet used takes the memory of the last one released.
  Status s = ScanDestinationKeysOn(table, dest_, indexList_, spareIndex_.get(), nullptr);
  if (spareIndex_ && spareIndex_->SlotCount() == 0) spareIndex_.reset();
  return s;
}

Status CopyEngine::ScanDestinationKeysOn(int table, CSQLiteDB& conn, CSQLiteStatement& indexList, KeyIndex* spare,
                                         const std::atomic<bool>* cancel) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  std::string sql = "select " + st.dstKey;
  for (const auto& part : st.parts) sql += "," + part.dstRead;
  sql += " from " + st.dstName;
  // A key of the row's own columns: rows with equal keys come in key order in
  // every plan (a table scan, a covering index on the key), so the lowest
  // key is seen first without a sort. A key through a reference needs one.
  for (const auto& part : st.parts)
    if (part.parent >= 0) {
      sql += " order by 1";
      break;
    }
  if (st.destIndex.SlotCount() == 0 && spare && spare->SlotCount() > 0) {
    st.destIndex = std::move(*spare);
    spare->Clear();
    st.destIndex.Empty();
  }
  // The index is sized for the rows first where counting them is cheap:
  // SQLite counts over the table's smallest index. A table without one it
  // would read whole once more, which costs more than growing the index.
  // A count that fails is a failure like any other read: SQLite may have
  // rolled the merge's transaction back with it (an I/O error, no memory).
  bool hasIndex = false;
  if (Status s = DestHasIndexOn(table, conn, indexList, &hasIndex); !s.ok()) return s;
  if (hasIndex) {
    CSQLiteStatement count;
    int rc = count.Prepare(conn, "select count(*) from " + st.dstName);
    if (rc == SQLITE_OK) rc = count.Step();
    if (rc != SQLITE_ROW) {
      return SqlFail(rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc, conn,
                     "counting the rows of " + name);
    }
    st.destIndex.Reserve(static_cast<size_t>(count.ColumnInt64(0)));
  }
  CSQLiteStatement q;
  int rc = q.Prepare(conn, sql);
  if (rc != SQLITE_OK) return SqlFail(rc, conn, "reading the keys of " + name);
  KeyBatch batch;
  // In the order the rows were read: the first row with a key stands for it.
  auto handle = [&]() {
    batch.Fetch(st.destIndex);
    for (size_t b = 0; b < batch.size; ++b) {
      const int64_t pk = batch.rows[b].rowKey;
      bool inserted = false;
      int64_t* slot = st.destIndex.Emplace(batch.rows[b].key, batch.rows[b].hash, pk, &inserted);
      // A key looked up before (kProbe) keeps the row found then, which is
      // this read's first too; a mark (a new row under way) stays.
      if (*slot == 0) *slot = pk;
      const int64_t first = *slot > 0 ? *slot : pk;
      st.destCanon.Set(pk, first);
      if (first != pk) {
        std::vector<int64_t>& rows = st.sharers[first];
        if (rows.empty()) rows.push_back(first);
        rows.push_back(pk);
      }
    }
    batch.size = 0;
  };
  // Sharers are found again below, with the keys looked up before this read.
  st.sharers.clear();
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return Fail(MERGE_ERR_ABORTED, "reading ahead stopped");
    int64_t pk = q.ColumnInt64(0);
    // Keys below 1 would be taken for the maps' marks (no row, refused, pending).
    if (pk <= 0) return Fail(SQLITE_ERROR, "the destination's " + name + " has a key below 1");
    KeyBatch::Row& row = batch.rows[batch.size];
    bool keyed = false;
    Status s = BuildKey(table, q, 1, false, &row.key, &keyed);
    if (!s.ok()) return s;
    if (!keyed) continue;
    row.rowKey = pk;
    if (++batch.size == KeyBatch::kSize) handle();
  }
  if (rc == SQLITE_DONE) handle();
  if (rc != SQLITE_DONE) return SqlFail(rc, conn, "reading the keys of " + name);
  st.scanned = true;
  return {};
}

}  // namespace corvane
