#include "merge/db/MessageSQLite.h"

#include <sqlite3.h>

#include "corvane/MergeResult.h"

int MessageSQLite::FastInsertMessageData(sqlite3_stmt* statement, const char* /*sql*/,
                                         const std::vector<std::string>& declaredTypes,
                                         const std::vector<void*>& row, int intWidth,
                                         int64_t* newKey) {
  if (newKey) *newKey = 0;
  if (!statement) return SQLITE_MISUSE;
  if (declaredTypes.size() != row.size()) return MERGE_ERR_FAILED;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(row.size())) return SQLITE_RANGE;
  int rc = BindRow(statement, CellFormsOf(declaredTypes), row, intWidth);
  if (rc != SQLITE_OK) {
    sqlite3_clear_bindings(statement);
    return rc;
  }
  int64_t key = 0;
  rc = StepInsert(statement, &key);
  if (rc == SQLITE_DONE && newKey) *newKey = key;
  return rc;
}
