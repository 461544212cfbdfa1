// The by-name reader behind the record views (WhatsAppRecords.h): each
// record type lists its fields with their column names once (Fields<R>), and
// one reader fills any of them from any query, matching result columns by
// name, so a store whose columns stand in another order or that has more of
// them reads the same. A field whose column the result lacks stays 0/null.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "merge/CSQLiteDB.h"
#include "merge/whatsapp/WhatsAppRecords.h"

namespace corvane {
namespace whatsapp {

template <class R>
struct FieldTable {
  std::vector<std::pair<const char*, int64_t R::*>> ints;
  std::vector<std::pair<const char*, double R::*>> reals;
  std::vector<std::pair<const char*, char* R::*>> texts;
  std::vector<std::pair<const char*, void* R::*>> blobs;  // LengthPrefixedBlob
};
template <class R>
const FieldTable<R>& Fields();

// Owned copies of a column: a malloc'ed text (null for NULL or empty) and a
// LengthPrefixedBlob (null for NULL or empty). Throw std::bad_alloc.
char* CopyText(const CSQLiteStatement& row, int col);
void* CopyBlob(const CSQLiteStatement& row, int col);
// The result column called name (ASCII case ignored), or -1.
int FindResultColumn(const CSQLiteStatement& row, const char* name);

// Reads every row of sql (params bound in order) into a new record, asks
// key(record, row) for its natural key and files it in map: an empty key or
// one map already holds drops the record. Returns 0 or SQLite's code (the
// rows read before a failing step stay filed).
template <class R, class KeyFn>
int ReadRecords(const CSQLiteDB& db, const std::string& sql, const SQLParams& params,
                RecordMap<R>& map, KeyFn key) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql.c_str());
  if (rc == SQLITE_OK && !params.empty()) rc = st.BindAll(params);
  if (rc != SQLITE_OK) return rc;
  const FieldTable<R>& f = Fields<R>();
  std::vector<int> ints, reals, texts, blobs;
  for (const auto& x : f.ints) ints.push_back(FindResultColumn(st, x.first));
  for (const auto& x : f.reals) reals.push_back(FindResultColumn(st, x.first));
  for (const auto& x : f.texts) texts.push_back(FindResultColumn(st, x.first));
  for (const auto& x : f.blobs) blobs.push_back(FindResultColumn(st, x.first));
  while ((rc = st.Step()) == SQLITE_ROW) {
    std::unique_ptr<R> r(new R());
    for (size_t i = 0; i < ints.size(); ++i)
      if (ints[i] >= 0) (*r).*(f.ints[i].second) = st.ColumnInt64(ints[i]);
    for (size_t i = 0; i < reals.size(); ++i)
      if (reals[i] >= 0) (*r).*(f.reals[i].second) = st.ColumnDouble(reals[i]);
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] >= 0) (*r).*(f.texts[i].second) = CopyText(st, texts[i]);
    for (size_t i = 0; i < blobs.size(); ++i)
      if (blobs[i] >= 0) (*r).*(f.blobs[i].second) = CopyBlob(st, blobs[i]);
    std::string k = key(*r, st);
    if (k.empty() || map.count(k)) continue;  // unkeyed, or not the first with its key
    map.emplace(std::move(k), r.get());
    r.release();
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace whatsapp
}  // namespace corvane
