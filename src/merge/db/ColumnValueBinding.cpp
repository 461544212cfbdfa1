#include "merge/db/ColumnValueBinding.h"

#include <sqlite3.h>

int BindColumnValue(CSQLiteStatement& to, int param, const CSQLiteStatement& from, int col) {
  switch (from.ColumnType(col)) {
    case SQLITE_INTEGER:
      return to.BindInt64(param, from.ColumnInt64(col));
    case SQLITE_FLOAT:
      return to.BindDouble(param, from.ColumnDouble(col));
    case SQLITE_TEXT: {
      const char* text = from.ColumnText(col);  // before ColumnBytes, as SQLite asks
      return to.BindText(param, text ? text : "", from.ColumnBytes(col), /*noCopy=*/true);
    }
    case SQLITE_BLOB: {
      const void* data = from.ColumnBlob(col);
      int n = from.ColumnBytes(col);
      // A zero-length blob has no data pointer; it stays a blob, not NULL.
      return to.BindBlob(param, data ? data : "", n, /*noCopy=*/true);
    }
    default:
      return to.BindNull(param);
  }
}

SQLParam ColumnAsParam(const CSQLiteStatement& from, int col) {
  switch (from.ColumnType(col)) {
    case SQLITE_INTEGER:
      return SQLParam(from.ColumnInt64(col));
    case SQLITE_FLOAT:
      return SQLParam(from.ColumnDouble(col));
    case SQLITE_TEXT:
      return SQLParam(from.ColumnString(col));
    case SQLITE_BLOB: {
      const void* data = from.ColumnBlob(col);
      return SQLParam::Blob(data ? data : "", static_cast<size_t>(from.ColumnBytes(col)));
    }
    default:
      return SQLParam();
  }
}
