// The copy engine's natural keys: how a row's key parts are encoded (the
// same bytes for both sides, as SQLite compares stored values), a row's key
// built from a statement's columns, and the destination row of a source row
// or of a natural key; with the small helpers on names and values the
// engine's files share.
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

namespace engine_detail {

int FindColumn(const std::vector<std::string>& columns, const std::string& name) {
  return ::FindColumn(columns, name);
}

std::string Quote(const std::string& name) {
  std::string q;
  QuoteIdentifier(name, q);  // names come from the tables' own column lists
  return q;
}

StoredValue ValueOf(const CSQLiteStatement& row, int col) {
  StoredValue v{row.ColumnType(col), 0, 0, nullptr, 0};
  switch (v.type) {
    case SQLITE_INTEGER: v.i = row.ColumnInt64(col); break;
    case SQLITE_FLOAT: v.d = row.ColumnDouble(col); break;
    case SQLITE_TEXT:
      v.data = row.ColumnText(col);  // before ColumnBytes, as SQLite asks
      v.n = static_cast<size_t>(row.ColumnBytes(col));
      break;
    case SQLITE_BLOB:
      v.data = static_cast<const char*>(row.ColumnBlob(col));
      v.n = static_cast<size_t>(row.ColumnBytes(col));
      break;
    default: break;
  }
  return v;
}

StoredValue ValueOf(const SQLParam& p) {
  switch (p.kind()) {
    case SQLParam::Kind::Integer: return {SQLITE_INTEGER, p.integer(), 0, nullptr, 0};
    case SQLParam::Kind::Real: return {SQLITE_FLOAT, 0, p.real(), nullptr, 0};
    case SQLParam::Kind::Text: return {SQLITE_TEXT, 0, 0, p.bytes().data(), p.bytes().size()};
    case SQLParam::Kind::Blob: return {SQLITE_BLOB, 0, 0, p.bytes().data(), p.bytes().size()};
    case SQLParam::Kind::Null: break;
  }
  return {SQLITE_NULL, 0, 0, nullptr, 0};
}

namespace {

void AppendBytes(std::string* key, char tag, const void* data, size_t n, bool prefixLength) {
  key->push_back(tag);
  if (prefixLength) {
    // So that no part's bytes can be taken for the next part.
    uint32_t len = static_cast<uint32_t>(n);
    key->append(reinterpret_cast<const char*>(&len), sizeof len);
  }
  if (n) key->append(static_cast<const char*>(data), n);
}

// A source value as the destination's column stores it, by that column's
// affinity, converted as SQLite converts it: a text that is a number becomes
// that number in a numeric column, a number becomes its text in a text column.
class ConformedValue {
 public:
  ConformedValue() = default;
  ConformedValue(const ConformedValue&) = delete;
  ConformedValue& operator=(const ConformedValue&) = delete;
  ~ConformedValue() { sqlite3_value_free(value_); }

  // The value v of row's column col would be stored as; v itself when unchanged.
  StoredValue Of(const CSQLiteStatement& row, int col, const StoredValue& v, char affinity) {
    const bool toNumber = affinity == 'n' && v.type == SQLITE_TEXT;
    const bool toText = affinity == 't' && (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT);
    if (!toNumber && !toText) return v;
    value_ = sqlite3_value_dup(sqlite3_column_value(row.Handle(), col));
    if (!value_) return v;
    StoredValue out = v;
    if (toNumber) {
      out.type = sqlite3_value_numeric_type(value_);
      if (out.type == SQLITE_INTEGER) out.i = sqlite3_value_int64(value_);
      else if (out.type == SQLITE_FLOAT) out.d = sqlite3_value_double(value_);
      else out = v;
    } else {
      const unsigned char* text = sqlite3_value_text(value_);
      if (!text) return v;
      out.type = SQLITE_TEXT;
      out.data = reinterpret_cast<const char*>(text);
      out.n = static_cast<size_t>(sqlite3_value_bytes(value_));
    }
    return out;
  }

 private:
  sqlite3_value* value_ = nullptr;
};

}  // namespace

bool AppendStoredPart(std::string* key, const StoredValue& v, bool mayBeEmpty, bool composite) {
  switch (v.type) {
    case SQLITE_INTEGER:
      AppendBytes(key, 'i', &v.i, sizeof v.i, false);
      return true;
    case SQLITE_FLOAT:
      // As SQLite compares them: 5.0 is the integer 5.
      if (std::isfinite(v.d) && v.d == std::floor(v.d) && v.d >= -9223372036854775808.0 &&
          v.d < 9223372036854775808.0) {
        int64_t i = static_cast<int64_t>(v.d);
        AppendBytes(key, 'i', &i, sizeof i, false);
      } else {
        AppendBytes(key, 'r', &v.d, sizeof v.d, false);
      }
      return true;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      if (v.n > 0) {
        AppendBytes(key, 's', v.data ? v.data : "", v.n, composite);
        return true;
      }
      break;  // the empty text is no value, as NULL
    default:
      break;
  }
  if (!mayBeEmpty) return false;
  key->push_back('e');
  return true;
}

void AppendRowPart(std::string* key, int64_t canon, bool /*composite*/) {
  AppendBytes(key, 'k', &canon, sizeof canon, false);
}

bool IsNone(const StoredValue& v, NoneValue none) {
  if (v.type == SQLITE_NULL) return true;
  return none == NoneValue::kZero && v.type == SQLITE_INTEGER && v.i == 0;
}

SQLParam NoneParam(NoneValue none) { return none == NoneValue::kZero ? SQLParam(0) : SQLParam(); }

}  // namespace engine_detail

using namespace engine_detail;

Status CopyEngine::BuildKey(int table, const CSQLiteStatement& row, int firstCol, bool sourceSide,
                            std::string* key, bool* keyed, std::vector<uint32_t>* rawRefs) {
  TableState& st = *tables_[table];
  const bool composite = st.parts.size() > 1;
  key->clear();
  *keyed = false;
  // Integer parts in a row are gathered here and appended at once: the key
  // of every row of a table is built this way.
  char run[8 * (1 + sizeof(int64_t))];
  size_t runLength = 0;
  auto flush = [&] {
    key->append(run, runLength);
    runLength = 0;
  };
  for (size_t i = 0; i < st.parts.size(); ++i) {
    const TableState::Part& part = st.parts[i];
    const int col = firstCol + static_cast<int>(i);
    if (part.integer) {
      // Whether the statement selected the column or its cast: an integer
      // reads back as itself, anything else as CAST converts it, NULL as 0.
      const int64_t v = sqlite3_column_int64(row.Handle(), col);
      if (runLength + 1 + sizeof v > sizeof run) flush();
      run[runLength] = 'i';  // as AppendStoredPart writes an integer
      std::memcpy(run + runLength + 1, &v, sizeof v);
      runLength += 1 + sizeof v;
      continue;
    }
    if (runLength) flush();
    if (part.parent < 0) {
      const StoredValue v = ValueOf(row, col);
      if (!sourceSide || !part.affinity) {
        if (!AppendStoredPart(key, v, part.mayBeEmpty, composite)) return {};
        continue;
      }
      ConformedValue conformed;  // holds the converted value until it is appended
      if (!AppendStoredPart(key, conformed.Of(row, col, v, part.affinity), part.mayBeEmpty, composite)) return {};
      continue;
    }
    if (row.ColumnType(col) == SQLITE_NULL) return {};
    int64_t ref = row.ColumnInt64(col), canon = 0;
    if (rawRefs) {
      rawRefs->push_back(static_cast<uint32_t>(key->size()));
      AppendRowPart(key, ref, composite);  // the same width as the row it will name
      continue;
    }
    if (sourceSide) {
      Status s = ResolveSourceRow(part.parent, ref, &canon);
      if (!s.ok()) return s;
    } else {
      canon = tables_[part.parent]->destCanon.Get(ref);
    }
    if (canon <= 0) return {};
    AppendRowPart(key, canon, composite);
  }
  if (runLength) flush();
  *keyed = true;
  return {};
}

Status CopyEngine::ResolveRawRefs(int table, const uint32_t* refAt, std::string* key, bool* keyed) {
  *keyed = false;
  size_t j = 0;
  for (const TableState::Part& part : tables_[table]->parts) {
    if (part.parent < 0) continue;
    const size_t at = refAt[j++] + 1;  // after the part's tag
    int64_t ref = 0, canon = 0;
    std::memcpy(&ref, key->data() + at, sizeof ref);
    Status s = ResolveSourceRow(part.parent, ref, &canon);
    if (!s.ok() || canon <= 0) return s;
    std::memcpy(&(*key)[at], &canon, sizeof canon);
  }
  *keyed = true;
  return {};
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
  EndReadAhead();
  return ResolveSourceRow(table, sourceKey, destKey);
}

Status CopyEngine::DestKeyOfNaturalKey(int table, const std::vector<SQLParam>& parts,
                                       int64_t* destKey) {
  EndReadAhead();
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

}  // namespace corvane
