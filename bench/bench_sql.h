// The SQL chores the benchmarks' own code shares (the SQL-only merges, the
// choice of the messages a run merges): opening a store with others
// attached, a SQL-only merge's tuned connection, the times of its steps, and
// reading a text column. Like storegen's Db, they use SQLite directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench_child.h"
#include "store_sqlite.h"

struct sqlite3_stmt;

namespace corvane_bench {

// Each (file, schema): ATTACH DATABASE file AS schema, the file as given (a
// path, or ReadOnlyUri of one). False, with db.error(), at the first that fails.
bool AttachAll(corvane_storegen::Db& db, const std::vector<std::pair<std::string, std::string>>& files);

// Opens path read-only with the others attached read-only as (path, schema),
// for the queries that choose what a run merges. False on failure.
bool OpenReadOnlyWith(corvane_storegen::Db& db, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& others);

// The first column of sql's first row, as an integer, on path opened as
// OpenReadOnlyWith does; 0 when there is no row or a step fails.
int64_t QueryReadOnly(const std::string& path, const std::vector<std::pair<std::string, std::string>>& others,
                      const std::string& sql);

// Opens path read-only and steps q, prepared from sql with key bound to its
// one parameter, to its first row; false when one of them fails or there is
// no row.
bool ReadRow(corvane_storegen::Db& db, corvane_storegen::Stmt& q, const std::string& path, const std::string& sql,
             int64_t key);

// Opens the destination of a SQL-only merge for writing, with only the
// connection tuned (temp_store in memory; cacheMb > 0: a page cache of that
// many MiB), then attaches files as AttachAll does. False with db.error().
bool OpenFloorDestination(corvane_storegen::Db& db, const std::string& destination, int cacheMb,
                          const std::vector<std::pair<std::string, std::string>>& files);

// Column i of a query's row as text (its bytes whole); *has, when given,
// says whether it held a value (NULL gives "").
std::string ColumnText(sqlite3_stmt* st, int i, bool* has = nullptr);

// The times of a SQL-only merge's steps: each Mark adds the time since the
// last one (or since the clock was made); a null steps records nothing.
class StepClock {
 public:
  explicit StepClock(StepTimes* steps) : steps_(steps), last_(std::chrono::steady_clock::now()) {}
  void Mark(const std::string& what);

 private:
  StepTimes* steps_;
  std::chrono::steady_clock::time_point last_;
};

// db.Exec(sql), its time added to steps (when not null) as name.
bool TimedExec(corvane_storegen::Db& db, StepTimes* steps, const std::string& name, const std::string& sql);

}  // namespace corvane_bench
