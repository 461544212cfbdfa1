// Row binder of the Messages merger: binds one row of cells by its declared
// types into a statement the caller prepared once (CSQLiteDB::BeginAndPrepare)
// and steps it; the caller closes the bracket with CommitAndFinalize, or
// RollbackAndFinalize after a failure it will not pass over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"

class MessageSQLite : public CSQLiteDB {
 public:
  MessageSQLite() = default;
  // Shares db's connection, as copies of a CSQLiteDB do.
  explicit MessageSQLite(const CSQLiteDB& db) : CSQLiteDB(db) {}

  // Binds row[i] to parameter i + 1 as declaredTypes[i] selects (every
  // parameter is rebound: a null or unknown-form cell binds NULL or 0, never
  // the previous row's value), steps once, then resets and clears the
  // bindings so no pointer into row is kept. With intWidth 32 an integer
  // cell points to an int32_t, otherwise to an int64_t. sql is not used.
  // Returns 101 (SQLITE_DONE) when the row was stored (*newKey = its rowid),
  // -1 when the lists differ in length (nothing runs), 21 for a null
  // statement, 25 when the statement's parameters differ from the list, else
  // the step's code (19 for a refused row). *newKey is 0 unless stored.
  int FastInsertMessageData(sqlite3_stmt* statement, const char* sql,
                            const std::vector<std::string>& declaredTypes,
                            const std::vector<void*>& row, int intWidth,
                            int64_t* newKey = nullptr);
};
