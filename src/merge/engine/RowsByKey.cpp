#include "merge/engine/RowsByKey.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "merge/db/CSQLiteSchema.h"

namespace corvane {

int RowsByKey::Prepare(const CSQLiteDB& db, const std::string& sql, std::vector<int64_t> keys, SQLParams params) {
  db_ = db;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys_ = std::move(keys);
  params_ = std::move(params);
  next_ = 0;
  open_ = false;
  hold_.Finalize();
  return q_.Prepare(db, sql);
}

int RowsByKey::Start() {
  q_.Reset();  // clears the bindings too
  int rc = q_.BindInt64(1, keys_[next_++]);
  for (size_t i = 0; rc == SQLITE_OK && i < params_.size(); ++i) rc = q_.Bind(static_cast<int>(i) + 2, params_[i]);
  open_ = rc == SQLITE_OK;
  return rc;
}

int RowsByKey::Step() {
  if (!q_.IsValid()) return SQLITE_MISUSE;
  // A statement left open holds the read transaction while q_ is reset;
  // one that gives no row (an empty schema) holds nothing, and nothing is
  // there to read.
  if (next_ == 0 && keys_.size() > 1 && !hold_.IsValid()) {
    int rc = hold_.Prepare(db_, "select 1 from sqlite_master");
    if (rc == SQLITE_OK) rc = hold_.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  }
  while (true) {
    if (open_) {
      const int rc = q_.Step();
      if (rc != SQLITE_DONE) return rc;
      open_ = false;
    }
    if (next_ == keys_.size()) {
      q_.Reset();
      hold_.Finalize();
      return SQLITE_DONE;
    }
    const int rc = Start();
    if (rc != SQLITE_OK) return rc;
  }
}

int IndexedByColumn(const CSQLiteDB& db, const std::string& table, const std::string& column, std::string* indexedBy) {
  indexedBy->clear();
  // The column's own collation, which its comparisons use: an index that
  // sorts it otherwise serves none of them.
  const char* collation = nullptr;
  int rc = sqlite3_table_column_metadata(db.Handle(), "main", table.c_str(), column.c_str(), nullptr, &collation,
                                         nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Not a partial index, which serves only the rows its WHERE holds; of
  // several, the narrowest.
  CSQLiteStatement q;
  rc = q.Prepare(db,
                 "select l.name from pragma_index_list(?1) l join pragma_index_xinfo(l.name) x "
                 "where l.partial = 0 and x.seqno = 0 and x.name = ?2 collate nocase and x.coll = ?3 collate nocase "
                 "order by (select count(*) from pragma_index_info(l.name)), l.name limit 1");
  if (rc == SQLITE_OK) rc = q.BindText(1, table);
  if (rc == SQLITE_OK) rc = q.BindText(2, column);
  if (rc == SQLITE_OK) rc = q.BindText(3, collation ? collation : "BINARY");
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc == SQLITE_ROW) {
    std::string quoted;
    if (QuoteIdentifier(q.ColumnString(0), quoted)) *indexedBy = " indexed by " + quoted;
    rc = SQLITE_DONE;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace corvane
