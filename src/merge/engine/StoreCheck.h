// StoreCheck: whether the stores handed to a merge are ones it can take,
// decided before anything is written, and what it says of the rows a
// destination refused.
//
// A file that is not of the merger's kind (an empty file, another app's
// database, a store without a table the merge needs) is refused with the
// merger's code and a reason naming the file and the table; so is a
// destination whose triggers (or defaults, or checks) call an SQL function
// the merger's connection lacks, which would fail the first insert or update
// of that table with "no such function".
//
//   Status s = RequireEngineStores(engine, {"the destination", destFile},
//                                  {"the source", sourceFile}, "WhatsApp chat store",
//                                  SQLITE_NOTADB);
//   if (!s.ok()) return s;  // s.what: "the source /a/b.sqlite is not a WhatsApp ..."
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/Status.h"

namespace corvane {

class CopyEngine;

// A store as a reason names it: its role and the file the user gave (a
// working copy's connection still stands for the user's destination).
struct StoreName {
  std::string role;  // "the destination", "the source", "the source's contact database"
  std::string file;
  // The database of the connection that holds it: "" for main, else the
  // name it is ATTACHed under.
  std::string schema = "";
};

// 0 when db holds every table of tables (ASCII case ignored, as SQLite
// names them); else code, with a reason naming the store, the kind it is
// not, and the first table it lacks (or that it holds no table at all). A
// schema that cannot be read fails with SQLite's code (26 for a file that
// is not a database).
Status RequireTables(const CSQLiteDB& db, const StoreName& store, const std::string& kind,
                     const std::vector<std::string>& tables, int code);

// A table a merge writes: rows are inserted, and these columns may be
// updated afterwards (references re-pointed, counters raised, a repair).
struct WrittenTable {
  std::string name;
  std::vector<std::string> updated;
};

// 0 unless an insert into one of tables (those db has), or an update of its
// updated columns, would call an SQL function db's connection lacks; then
// code, with a reason naming the store, the table and the function. Found
// by compiling (never running) those statements for each such table that
// has triggers: SQLite resolves the functions of the triggers a statement
// fires (and of those they fire) when it compiles the statement, so a
// trigger the merge never fires (on delete, on another column) is no reason.
Status RequireKnownFunctions(const CSQLiteDB& db, const StoreName& store,
                             const std::vector<WrittenTable>& tables, int code);

// Both checks for an engine's two stores: each holds every table the engine
// cannot do without (those not optional), and the destination's tables of
// the engine (their reference and back columns updated, and what extra
// adds: the merger's own steps) call no function its connection lacks.
// code for either.
Status RequireEngineStores(CopyEngine& e, const StoreName& dest, const StoreName& source,
                           const std::string& kind, int code, const std::vector<WrittenTable>& extra = {});

// Logs, at warning level, the rows each of e's tables refused, one line per
// table (merger names the logger's subject), and hands each count to note.
void ReportRefusedRows(const CopyEngine& e, const char* merger,
                       const std::function<void(const std::string& table, long long count)>& note);
// The same for one table's count.
void ReportRefusedRows(const std::string& table, long long count, const char* merger,
                       const std::function<void(const std::string& table, long long count)>& note);

}  // namespace corvane
