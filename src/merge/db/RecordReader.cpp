#include "merge/db/RecordReader.h"

#include <cstdlib>
#include <cstring>

#include "merge/db/LastFailure.h"
#include "merge/db/ValueCell.h"

namespace corvane {

Status RecordFailure(const CSQLiteDB& db, int code, const CSQLiteStatement& st, const std::string& why) {
  const char* sql = st.Handle() ? sqlite3_sql(st.Handle()) : "";
  db.NoteFailure(code, DoingSql("reading", sql), why.c_str());
  return SqlFail(code, db, "");
}

char* CopyText(const CSQLiteStatement& row, int col, bool keepEmpty, size_t* length) {
  if (length) *length = 0;
  if (row.ColumnType(col) == SQLITE_NULL) return nullptr;
  const char* text = row.ColumnText(col);  // before ColumnBytes, as SQLite asks
  size_t n = static_cast<size_t>(row.ColumnBytes(col));
  if (n == 0 && !keepEmpty) return nullptr;  // the empty text reads as NULL
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) throw std::bad_alloc();
  if (n) memcpy(out, text, n);
  out[n] = '\0';
  if (length) *length = n;
  return out;
}

void* CopyBlob(const CSQLiteStatement& row, int col, bool keepEmpty) {
  if (row.ColumnType(col) == SQLITE_NULL) return nullptr;
  const void* data = row.ColumnBlob(col);
  size_t n = static_cast<size_t>(row.ColumnBytes(col));
  if (n == 0 && !keepEmpty) return nullptr;
  void* out = LengthPrefixedBlob::Make(data ? data : "", n, 1);
  if (!out) throw std::bad_alloc();
  return out;
}

}  // namespace corvane
