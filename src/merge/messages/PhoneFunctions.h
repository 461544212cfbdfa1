// Stand-ins for the SQL functions that the triggers of real iOS Messages
// stores call and that only the phone's own program defines
// (verify_chat, delete_attachment_path, before_delete_attachment_path).
// Without them a statement that fires such a trigger fails with "no such
// function" on a real sms.db. The stand-ins do nothing and return NULL: they
// never delete a file, an attachment or a row.
#pragma once

#include "merge/db/CSQLiteDB.h"

namespace corvane {
namespace messages {

// The functions the stand-ins replace, each registered for any number of
// arguments.
extern const char* const kPhoneFunctions[3];

// Registers every stand-in on db's connection (for as long as it is open).
// Returns SQLite's code (21 for a closed connection).
[[nodiscard]] int RegisterPhoneFunctions(CSQLiteDB& db);

}  // namespace messages
}  // namespace corvane
