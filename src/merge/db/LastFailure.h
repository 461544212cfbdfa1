// LastFailure: what a connection keeps of its last failed operation, so that
// a caller several steps away can still say what failed, where and why.
//
// A CSQLiteDB (and its copies) and every statement prepared on it share one
// such note; each operation of the database layer that fails writes it. It
// is never cleared by a success: it is the last failure, not the current one.
#pragma once

#include <string>

#include "merge/db/Status.h"

struct sqlite3;

namespace corvane {

struct LastFailure {
  std::string file;       // the database file as the open was given it
  int code = 0;           // 0 while nothing has failed
  std::string operation;  // what was being done ("stepping \"select ...\"")
  std::string message;    // SQLite's message for it, or the layer's own

  // Records rc unless it is 0, SQLITE_ROW or SQLITE_DONE, and returns it.
  // The message is detail when given, else SQLite's on h for rc (its text
  // for the code alone when h is null or its error is another).
  int Note(int rc, sqlite3* h, std::string doing, const char* detail = nullptr);
  // code with "<operation> in <file>: <message>"; ok() when nothing failed.
  Status AsStatus() const;
};

// "<what> \"<sql>\"", the SQL on one line and cut to a readable length.
std::string DoingSql(const char* what, const char* sql);

}  // namespace corvane
