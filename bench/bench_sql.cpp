/*
 * Opens SQLite connections with further stores attached under schema names, and reads and times
 * what runs on them. OpenReadOnlyWith turns each other path into a read-only URI before AttachAll;
 * OpenFloorDestination passes its list on as given, so its caller decides how each file is opened.
 */
#include "bench_sql.h"

#include <sqlite3.h>

namespace corvane_bench {

using namespace corvane_storegen;

bool AttachAll(Db& db, const std::vector<std::pair<std::string, std::string>>& files) {
  Stmt attach;
  for (const auto& file : files) {
    // The schema name goes into the SQL text, so it must be a plain identifier; the file is bound
    // and needs no quoting.
    if (!attach.Prepare(db, "ATTACH DATABASE ? AS " + file.second)) return false;
    attach.BindText(1, file.first);
    if (!attach.Run()) return false;
  }
  return true;
}

bool OpenReadOnlyWith(Db& db, const std::string& path, const std::vector<std::pair<std::string, std::string>>& others) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& o : others) files.emplace_back(ReadOnlyUri(o.first), o.second);
  return db.Open(path, true) && AttachAll(db, files);
}

int64_t QueryReadOnly(const std::string& path, const std::vector<std::pair<std::string, std::string>>& others,
                      const std::string& sql) {
  Db db;
  // Gives 0 for a failure too, and the error is lost with the local Db.
  return OpenReadOnlyWith(db, path, others) ? db.QueryInt(sql) : 0;
}

bool ReadRow(Db& db, Stmt& q, const std::string& path, const std::string& sql, int64_t key) {
  if (!db.Open(path, true) || !q.Prepare(db, sql)) return false;
  q.BindInt(1, key);
  return q.Step();
}

bool OpenFloorDestination(Db& db, const std::string& destination, int cacheMb,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  // Only the connection is tuned: the file keeps its journal mode and synchronous.
  return db.Open(destination, false) && db.Exec("PRAGMA temp_store = MEMORY") &&
         (cacheMb <= 0 || db.Exec("PRAGMA cache_size = -" + std::to_string(cacheMb * 1024))) &&
         AttachAll(db, files);
}

std::string ColumnText(sqlite3_stmt* st, int i, bool* has) {
  const unsigned char* t = sqlite3_column_text(st, i);
  if (has) *has = t != nullptr;
  // The byte count is asked for after the text, since the conversion to text can change it.
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

void StepClock::Mark(const std::string& what) {
  const auto now = std::chrono::steady_clock::now();
  if (steps_) steps_->emplace_back(what, std::chrono::duration<double>(now - last_).count());
  // Moves on even when nothing is recorded, so a step never includes the one before.
  last_ = now;
}

bool TimedExec(Db& db, StepTimes* steps, const std::string& name, const std::string& sql) {
  StepClock clock(steps);
  const bool ok = db.Exec(sql);
  clock.Mark(name);
  return ok;
}

}  // namespace corvane_bench
