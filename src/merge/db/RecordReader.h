// The record reader: fills plain record structures from any query by
// matching result columns by name, so a store whose columns stand in another
// order, or that has more of them, reads the same.
//
// Each record type lists its fields with their column names once (a
// specialisation of Fields<R>); one reader fills any of them. A field whose
// column the result lacks stays 0/null, unless the read requires them all.
// Records are filed by natural key in an ordered map (natural key, ordered
// byte-wise -> heap record), the form of the candidate lists a host gets.
//
//   template <> const FieldTable<STThing>& Fields<STThing>() {
//     using R = STThing;
//     static const FieldTable<R> t = {{{"ROWID", &R::rowid}}, {}, {{"guid", &R::guid}}, {}};
//     return t;
//   }
//   std::map<std::string, STThing*> things;
//   Status s = ReadRecords(db, "select * from thing", {}, things,
//                          [](STThing& r, const CSQLiteStatement&) { return std::string(r.guid ? r.guid : ""); });
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/Status.h"

namespace corvane {

template <class R>
struct FieldTable {
  struct Text {
    const char* column;
    char* R::*field;              // malloc'ed, zero-terminated
    size_t R::*length = nullptr;  // when set, receives the byte count (texts may hold zero bytes)
    bool keepEmpty = false;       // the empty text reads as "", not as null
  };
  struct Blob {
    const char* column;
    void* R::*field;         // a LengthPrefixedBlob (ValueCell.h)
    bool keepEmpty = false;  // the empty blob reads as an empty blob, not as null
  };
  std::vector<std::pair<const char*, int64_t R::*>> ints;
  std::vector<std::pair<const char*, double R::*>> reals;
  std::vector<Text> texts;
  std::vector<Blob> blobs;
};
template <class R>
const FieldTable<R>& Fields();

// Owned copies of a column: a malloc'ed text and a LengthPrefixedBlob, null
// for NULL (and for the empty value unless keepEmpty). Throw std::bad_alloc.
char* CopyText(const CSQLiteStatement& row, int col, bool keepEmpty = false, size_t* length = nullptr);
void* CopyBlob(const CSQLiteStatement& row, int col, bool keepEmpty = false);

// A failure of the reader itself (not of SQLite) while reading st on db,
// left on db's account too: code with "reading <sql> in <file>: <why>".
Status RecordFailure(const CSQLiteDB& db, int code, const CSQLiteStatement& st, const std::string& why);

// Frees every text and blob field of r (null afterwards); may run twice.
template <class R>
void FreeFields(R* r) {
  for (const auto& t : Fields<R>().texts) {
    free(r->*(t.field));
    r->*(t.field) = nullptr;
    if (t.length) r->*(t.length) = 0;
  }
  for (const auto& b : Fields<R>().blobs) {
    free(r->*(b.field));
    r->*(b.field) = nullptr;
  }
}

// Reads every row of sql (params bound in order) into a new record, asks
// key(record, row) for its natural key and files it in map: an empty key or
// one map already holds drops the record. With requireAll, a result that
// lacks a field's column is refused (MERGE_ERR_FAILED, nothing read).
// Returns ok, or the failure with SQLite's code and what failed, in which
// file (the rows read before a failing step stay filed; SQLITE_NOMEM when a
// copy cannot be allocated).
template <class R, class KeyFn>
Status ReadRecords(const CSQLiteDB& db, const std::string& sql, const SQLParams& params,
                   std::map<std::string, R*>& map, KeyFn key, bool requireAll = false) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql);
  if (rc == SQLITE_OK && !params.empty()) rc = st.BindAll(params);
  if (rc != SQLITE_OK) return SqlFail(rc, db, "");
  const FieldTable<R>& f = Fields<R>();
  std::vector<int> ints, reals, texts, blobs;
  const char* missing = nullptr;
  auto find = [&](const char* column) {
    int c = st.FindColumn(column);
    if (c < 0 && !missing) missing = column;
    return c;
  };
  for (const auto& x : f.ints) ints.push_back(find(x.first));
  for (const auto& x : f.reals) reals.push_back(find(x.first));
  for (const auto& x : f.texts) texts.push_back(find(x.column));
  for (const auto& x : f.blobs) blobs.push_back(find(x.column));
  if (missing && requireAll)  // MERGE_ERR_FAILED (-1): not the columns asked for
    return RecordFailure(db, -1, st, std::string("the result has no column ") + missing);
  try {
    while ((rc = st.Step()) == SQLITE_ROW) {
      // A record not filed is freed whole, whether or not its type frees itself.
      auto freeRecord = [](R* x) {
        FreeFields(x);
        delete x;
      };
      std::unique_ptr<R, decltype(freeRecord)> r(new R(), freeRecord);
      for (size_t i = 0; i < ints.size(); ++i)
        if (ints[i] >= 0) (*r).*(f.ints[i].second) = st.ColumnInt64(ints[i]);
      for (size_t i = 0; i < reals.size(); ++i)
        if (reals[i] >= 0) (*r).*(f.reals[i].second) = st.ColumnDouble(reals[i]);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] < 0) continue;
        size_t n = 0;
        (*r).*(f.texts[i].field) = CopyText(st, texts[i], f.texts[i].keepEmpty, &n);
        if (f.texts[i].length) (*r).*(f.texts[i].length) = n;
      }
      for (size_t i = 0; i < blobs.size(); ++i)
        if (blobs[i] >= 0) (*r).*(f.blobs[i].field) = CopyBlob(st, blobs[i], f.blobs[i].keepEmpty);
      std::string k = key(*r, st);
      if (k.empty() || map.count(k)) continue;  // unkeyed, or not the first with its key
      map.emplace(std::move(k), r.get());
      r.release();
    }
  } catch (const std::bad_alloc&) {
    return RecordFailure(db, SQLITE_NOMEM, st, "out of memory");
  }
  return rc == SQLITE_DONE ? Status() : SqlFail(rc, db, "");
}

// The entries of from whose key other lacks, pointing at from's records.
template <class R>
std::map<std::string, R*> MissingFrom(const std::map<std::string, R*>& from,
                                      const std::map<std::string, R*>& other) {
  std::map<std::string, R*> out;
  for (const auto& e : from)
    if (!other.count(e.first)) out.emplace_hint(out.end(), e.first, e.second);
  return out;
}

// The source records whose key the destination lacks; every other record of
// both maps is deleted. A side that could not be read says nothing about
// what is missing: then the result is empty.
template <class R>
std::map<std::string, R*> KeepMissing(std::map<std::string, R*>& dest,
                                      std::map<std::string, R*>& source, bool bothRead) {
  std::map<std::string, R*> out;
  for (auto& e : source) {
    if (!bothRead || dest.count(e.first)) delete e.second;
    else out.emplace_hint(out.end(), e.first, e.second);
  }
  for (auto& e : dest) delete e.second;
  dest.clear();
  source.clear();
  return out;
}

}  // namespace corvane
