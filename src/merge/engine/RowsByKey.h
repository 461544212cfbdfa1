// Lookups on a store whose statistics SQLite's planner cannot be kept from
// (a read-only source): RowsByKey, the rows of one statement run for each
// key of a list in turn, read as one stream; IndexedByColumn, the index that
// serves lookups by a column's values.
//
// A statement on one table whose WHERE holds "<key> = ?" on its rowid (or on
// every column of a unique index) is planned by SQLite without weighing the
// table's statistics: each key is one lookup. A statement that joins a list
// of keys to the table, or takes them through IN, is planned by the
// statistics, and a read-only source's stale ones (gathered when the table
// held a row, or claiming that nothing narrows anything) lead SQLite to scan
// the table, or to scan it once per key; they cannot be set aside there as
// on a destination.
//
//   RowsByKey rows;
//   int rc = rows.Prepare(source, "select guid from message where ROWID = ?", keys);
//   while (rc == SQLITE_OK && (rc = rows.Step()) == SQLITE_ROW) { ... rows.Row().ColumnString(0) ... }
//   if (rc != SQLITE_DONE) ...
//
// The keys are taken once each, in ascending order (so a key listed twice
// gives its rows once). Between two keys the connection's read transaction
// is held (a rollback-journal store would otherwise be unlocked and locked
// again for every key).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/SQLParam.h"

namespace corvane {

class RowsByKey {
 public:
  // sql takes the key as its parameter 1 and params as 2, 3, ...; SQLite's
  // code of the prepare. Nothing is read yet.
  int Prepare(const CSQLiteDB& db, const std::string& sql, std::vector<int64_t> keys, SQLParams params = {});
  // SQLITE_ROW with the next row in Row(), SQLITE_DONE after the last key's
  // rows, or the failing code (the account is on the connection).
  int Step();
  const CSQLiteStatement& Row() const { return q_; }
  // The key whose rows Step is giving.
  int64_t Key() const { return keys_[next_ - 1]; }

 private:
  int Start();  // binds the next key

  CSQLiteDB db_;
  CSQLiteStatement q_, hold_;
  std::vector<int64_t> keys_;
  SQLParams params_;
  size_t next_ = 0;
  bool open_ = false;  // q_ has a key bound and has not ended
};

// *indexedBy = " indexed by <index>" naming a (not partial) index of table in
// db's main schema whose first column is column, in the column's collation:
// "from <table><indexedBy> where <column> in (...)" then looks each value up
// through it, where the statistics may say a scan of the table costs less
// (an index they say narrows nothing, a table they say holds a row). ""
// when there is none. SQLite's code (the table or column missing: an error).
int IndexedByColumn(const CSQLiteDB& db, const std::string& table, const std::string& column, std::string* indexedBy);

}  // namespace corvane
