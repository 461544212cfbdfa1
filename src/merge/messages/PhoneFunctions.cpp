/*
 * Binds each name in one table to a single shared callback on the caller's connection, so SQL
 * calling those names runs and yields NULL.
 */
#include "merge/messages/PhoneFunctions.h"

#include <sqlite3.h>

namespace corvane {
namespace messages {

const char* const kPhoneFunctions[3] = {"verify_chat", "delete_attachment_path", "before_delete_attachment_path"};

namespace {

void DoNothing(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

}  // namespace

int RegisterPhoneFunctions(CSQLiteDB& db) {
  sqlite3* handle = db.Handle();
  if (!handle) return SQLITE_MISUSE;
  for (const char* name : kPhoneFunctions) {
    int rc = sqlite3_create_function_v2(handle, name, -1, SQLITE_UTF8, nullptr, &DoNothing, nullptr, nullptr,
                                        nullptr);
    // The first failure ends the loop; names registered before it stay registered on the
    // connection.
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace messages
}  // namespace corvane
