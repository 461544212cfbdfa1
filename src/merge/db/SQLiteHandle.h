// An owned raw SQLite connection, for the few places that need SQLite's own
// handle rather than a CSQLiteDB (the backup API of the working copy, the
// command line's read-only looks): closed on every path out of its scope.
//
//   SQLiteHandle db;
//   if (int rc = sqlite3_open_v2(name, db.Receive(), flags, nullptr)) return rc;  // closed anyway
//   ... sqlite3_exec(db.get(), ...) ...
//   return db.Close();  // the close's own code, where it matters
#pragma once

struct sqlite3;

namespace corvane {

class SQLiteHandle {
 public:
  SQLiteHandle() = default;
  ~SQLiteHandle();
  SQLiteHandle(SQLiteHandle&& other) noexcept;
  SQLiteHandle& operator=(SQLiteHandle&& other) noexcept;
  SQLiteHandle(const SQLiteHandle&) = delete;
  SQLiteHandle& operator=(const SQLiteHandle&) = delete;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Where sqlite3_open_v2 writes the new handle; closes the one held first.
  // SQLite hands out a handle even when the open fails: it is owned too.
  sqlite3** Receive();
  // Closes now and returns sqlite3_close's code. A close refused because
  // statements are still alive (SQLITE_BUSY) lets the connection close when
  // they are finalised (sqlite3_close_v2) and still returns the refusal.
  // 0 when nothing is held.
  int Close();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace corvane
