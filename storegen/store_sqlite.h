// Thin RAII over the SQLite C interface for the store generators and the
// benchmarks: a connection and a prepared statement that finalize
// themselves, with errors as text. They stand beside the library and use
// SQLite directly, so that the stores they write and what they measure and
// compare do not depend on the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane_storegen {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (readOnly: never creates) or creates the file. False and error()
  // on failure.
  bool Open(const std::string& path, bool readOnly);
  void Close();
  // Runs one or more statements; false and error() on failure.
  bool Exec(const std::string& sql);
  // The first column of the first row as an integer (fallback when no row
  // or on error; error() tells which).
  int64_t QueryInt(const std::string& sql, int64_t fallback = 0);

  sqlite3* handle() const { return db_; }
  const std::string& error() const { return error_; }
  void SetError(const std::string& what);

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Prepare(Db& db, const std::string& sql);
  // 1-based parameter index. A null text or blob pointer binds NULL.
  void BindNull(int i);
  void BindInt(int i, int64_t v);
  void BindDouble(int i, double v);
  void BindText(int i, const std::string& v);
  void BindBlob(int i, const void* data, int size);
  // One step of a statement that returns no row (an insert); resets it so
  // it can be bound again. False on failure (the connection's error()).
  bool Run();
  // One step of a query: true while it returns a row.
  bool Step();
  bool ok() const { return ok_; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = true;
};

// A "file:" URI that opens path read-only (for ATTACH), whatever bytes the
// path holds.
std::string ReadOnlyUri(const std::string& path);

// SQL text literal: 'text' with quotes doubled.
std::string Quote(const std::string& text);

// Column names of schema.table in their physical order (empty when the
// table is missing).
std::vector<std::string> TableColumns(Db& db, const std::string& schema, const std::string& table);

}  // namespace corvane_storegen
