// The copy engine's lookups of single natural keys in the destination
// (KeyLookup::kProbe): a finer merge finds the rows it meets without reading
// a table whole.
//
// A lookup selects the rows whose key columns may hold the key's values
// (a superset, so that an index on the columns serves it: SQLite's "=" and
// "in" compare with the column's affinity and collation, which the engine's
// rule of stored values does not) and keeps those whose key, built as the
// scan builds it, is the one looked up. The first of them by row key stands
// for the key, as in the scan.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngineState.h"

namespace corvane {

using namespace engine_detail;

namespace {

// Lookups a table may take, per row of it (by its highest key), before its
// keys are read whole instead; never fewer than kMinProbes.
constexpr int64_t kRowsPerProbe = 8;
constexpr int64_t kMinProbes = 64;

// One part of an encoded natural key (AppendStoredPart, AppendRowPart).
struct KeyValue {
  char tag = 0;  // 'i' integer, 'r' real, 's' bytes, 'e' empty, 'k' a referenced row
  int64_t i = 0;
  double d = 0;
  std::string_view bytes;
};

bool DecodeKey(std::string_view key, size_t parts, std::vector<KeyValue>* out) {
  out->clear();
  size_t at = 0;
  auto fixed = [&](void* into, size_t n) {
    if (key.size() - at < n) return false;
    std::memcpy(into, key.data() + at, n);
    at += n;
    return true;
  };
  for (size_t p = 0; p < parts; ++p) {
    if (at >= key.size()) return false;
    KeyValue v;
    v.tag = key[at++];
    bool ok = true;
    switch (v.tag) {
      case 'i':
      case 'k': ok = fixed(&v.i, sizeof v.i); break;
      case 'r': ok = fixed(&v.d, sizeof v.d); break;
      case 'e': break;
      case 's': {
        size_t n = key.size() - at;  // a key of one part: the rest
        if (parts > 1) {
          uint32_t len = 0;
          ok = fixed(&len, sizeof len) && key.size() - at >= len;
          n = len;
        }
        if (ok) v.bytes = key.substr(at, n);
        at += ok ? n : 0;
        break;
      }
      default: return false;
    }
    if (!ok) return false;
    out->push_back(v);
  }
  return at == key.size();
}

}  // namespace

std::vector<int64_t> CopyEngine::RowsWithKeyOf(int table, int64_t canon) const {
  const TableState& st = *tables_[table];
  auto it = st.sharers.find(canon);
  return it == st.sharers.end() ? std::vector<int64_t>{canon} : it->second;
}

Status CopyEngine::ReadAllKeys(int table) {
  TableState& st = *tables_[table];
  if (st.scanned || st.skipped) return {};
  // A key through a reference is built from the referenced rows' keys.
  for (const auto& part : st.parts) {
    if (part.parent < 0) continue;
    Status s = ReadAllKeys(part.parent);
    if (!s.ok()) return s;
  }
  return ScanDestinationKeys(table);
}

Status CopyEngine::ProbeKey(int table, const std::string& key) {
  TableState& st = *tables_[table];
  if (lookup_ != KeyLookup::kProbe || st.scanned || st.skipped || st.destIndex.Find(key)) return {};
  if (st.probeBudget < 0) {
    int64_t maxKey = 0;
    Status s = DestMaxKey(table, &maxKey);
    if (!s.ok()) return s;
    st.probeBudget = std::max(kMinProbes, maxKey / kRowsPerProbe);
  }
  if (static_cast<int64_t>(st.probeCount) >= st.probeBudget) return ReadAllKeys(table);
  ++st.probeCount;
  CSQLiteStatement* probe = nullptr;
  Status s = ProbeStatement(table, key, &probe);
  if (s.ok()) s = RunProbe(table, key, *probe);
  if (!s.ok()) return s;
  // No index served it: one read of the keys costs less than a second scan.
  if (sqlite3_stmt_status(probe->Handle(), SQLITE_STMTSTATUS_FULLSCAN_STEP, 1) > 0)
    st.probeBudget = static_cast<int64_t>(st.probeCount);
  return {};
}

// The lookup statement for keys of this one's kinds of values, prepared once
// per table and kinds: the key's parts in the table's key order, then the
// row key, of the rows that may have it, in row key order.
Status CopyEngine::ProbeStatement(int table, const std::string& key, CSQLiteStatement** probe) {
  TableState& st = *tables_[table];
  std::vector<KeyValue> values;
  if (!DecodeKey(key, st.parts.size(), &values))
    return Fail(MERGE_ERR_FAILED, st.desc.name + ": a natural key that cannot be read back");
  std::string kinds;
  for (const KeyValue& v : values)
    kinds += v.tag == 'k' && RowsWithKeyOf(st.parts[kinds.size()].parent, v.i).size() > 1 ? 'K' : v.tag;
  std::unique_ptr<CSQLiteStatement>& slot = st.probes[kinds];
  if (!slot) {
    std::string sql = "select " + st.dstKey, where;
    for (size_t i = 0; i < st.parts.size(); ++i) {
      const std::string& e = st.parts[i].dstExpr;
      sql += "," + e;
      where += i ? " and " : " where ";
      switch (kinds[i]) {
        case 'i':
        case 'r':
        case 'k': where += e + " = ?"; break;
        case 'K': where += e + kInJsonKeys; break;
        case 's': where += e + " in (?, ?)"; break;  // the bytes as a text and as a blob
        default: where += "(" + e + " is null or " + e + " in ('', x''))"; break;
      }
    }
    sql += " from " + st.dstName + where + " order by " + st.dstKey;
    auto q = std::make_unique<CSQLiteStatement>();
    int rc = q->Prepare(dest_, sql);
    if (rc != SQLITE_OK) return SqlFail(rc, dest_, "preparing the lookup of a key of " + st.desc.name);
    slot = std::move(q);
  }
  CSQLiteStatement& q = *slot;
  q.Reset();
  int param = 1, rc = SQLITE_OK;
  for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
    const KeyValue& v = values[i];
    switch (kinds[i]) {
      case 'i':
      case 'k': rc = q.BindInt64(param++, v.i); break;
      case 'r': rc = q.BindDouble(param++, v.d); break;
      case 'K': rc = q.Bind(param++, JsonKeys(RowsWithKeyOf(st.parts[i].parent, v.i))); break;
      case 's':
        rc = q.BindText(param++, v.bytes.data(), static_cast<int>(v.bytes.size()));
        if (rc == SQLITE_OK) rc = q.BindBlob(param++, v.bytes.data(), static_cast<int>(v.bytes.size()));
        break;
      default: break;
    }
  }
  if (rc != SQLITE_OK) return SqlFail(rc, dest_, "binding the lookup of a key of " + st.desc.name);
  *probe = &q;
  return {};
}

// Files what the lookup found: the key's first row (0 for none), and every
// row with the key under it.
Status CopyEngine::RunProbe(int table, const std::string& key, CSQLiteStatement& q) {
  TableState& st = *tables_[table];
  const std::string& name = st.desc.name;
  std::vector<int64_t> rows;
  std::string found;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    const int64_t pk = q.ColumnInt64(0);
    if (pk <= 0) {
      q.Reset();
      return Fail(SQLITE_ERROR, "the destination's " + name + " has a key below 1");
    }
    bool keyed = false;
    Status s = BuildKey(table, q, 1, false, &found, &keyed);
    if (!s.ok()) {
      q.Reset();
      return s;
    }
    if (keyed && found == key) rows.push_back(pk);
  }
  q.Reset();
  if (rc != SQLITE_DONE) return SqlFail(rc, dest_, "looking up a key of " + name);
  bool inserted = false;
  *st.destIndex.Emplace(key, rows.empty() ? 0 : rows.front(), &inserted) = rows.empty() ? 0 : rows.front();
  for (int64_t pk : rows) st.destCanon.Set(pk, rows.front());
  if (rows.size() > 1) st.sharers[rows.front()] = rows;
  return {};
}

}  // namespace corvane
