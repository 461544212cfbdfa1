// CSQLiteStatement: RAII prepared statement on a CSQLiteDB connection.
//
// Finalised by its destructor; move-only. Binding indexes start at 1, column
// indexes at 0. Every call on a statement that holds nothing returns
// SQLITE_MISUSE (21) or an empty value, never touches a freed handle.
//
//   CSQLiteStatement st;
//   if (int rc = st.Prepare(db, "select Z_PK from ZWAMESSAGE where ZSTANZAID = ?")) return rc;
//   st.BindText(1, stanzaId);
//   while ((rc = st.Step()) == SQLITE_ROW) { ... st.ColumnInt64(0) ... }
//
// A failing prepare, bind or step also leaves its account on the
// connection (CSQLiteDB::LastStatus): the SQL, SQLite's message, the file.
//
// Thread safety: one thread at a time, like its connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "merge/db/SQLParam.h"

class CSQLiteDB;
struct sqlite3_stmt;
namespace corvane {
struct LastFailure;
}

class CSQLiteStatement {
 public:
  CSQLiteStatement() = default;
  ~CSQLiteStatement();
  CSQLiteStatement(CSQLiteStatement&& other) noexcept;
  CSQLiteStatement& operator=(CSQLiteStatement&& other) noexcept;
  CSQLiteStatement(const CSQLiteStatement&) = delete;
  CSQLiteStatement& operator=(const CSQLiteStatement&) = delete;

  // Prepares exactly one statement (text after it other than blanks and
  // semicolons gives SQLITE_ERROR). Finalises a statement held before.
  int Prepare(const CSQLiteDB& db, const char* sql);
  int Prepare(const CSQLiteDB& db, const std::string& sql) { return Prepare(db, sql.c_str()); }
  int Finalize();
  bool IsValid() const { return stmt_ != nullptr; }
  sqlite3_stmt* Handle() const { return stmt_; }

  // Bind calls return SQLite's code (21 when no statement is held). Texts and
  // blobs are copied unless noCopy, which requires the bytes to stay valid
  // until the next Reset/ClearBindings/Finalize.
  int BindInt64(int index, int64_t value);
  int BindDouble(int index, double value);
  int BindText(int index, const std::string& text);
  int BindText(int index, const char* text, int bytes = -1, bool noCopy = false);  // null binds NULL
  int BindBlob(int index, const void* data, int bytes, bool noCopy = false);  // null binds NULL
  int BindNull(int index);
  // Binds one value to index; with noCopy its text or blob bytes are not
  // copied, so value must outlive the statement's next Reset.
  int Bind(int index, const SQLParam& value, bool noCopy = false);
  // Binds params to 1..n; a count other than ParameterCount gives 25.
  int BindAll(const SQLParams& params);
  int ParameterCount() const;

  // SQLITE_ROW (100), SQLITE_DONE (101) or the error code.
  int Step();
  // Steps to the end, passing over any rows: SQLITE_OK (0) when the
  // statement ran to its end, else the failing step's code.
  int StepToEnd();
  // Resets and clears every binding, so nothing of the previous row stays
  // bound and no pointer into a caller's row is kept. Returns 0.
  int Reset();

  int ColumnCount() const;
  int ColumnType(int col) const;  // SQLITE_INTEGER, _FLOAT, _TEXT, _BLOB, _NULL
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  // Valid until the next Step/Reset/Finalize; null for SQL NULL.
  const char* ColumnText(int col) const;
  std::string ColumnString(int col) const;  // empty for SQL NULL; keeps zero bytes
  const void* ColumnBlob(int col) const;
  int ColumnBytes(int col) const;
  std::string ColumnName(int col) const;
  // The result column called name (ASCII case ignored), or -1.
  int FindColumn(const char* name) const;

 private:
  // Records rc (a failure) on the connection's account; returns rc.
  int Note(int rc, const char* what, const char* detail = nullptr) const;
  int NoteBind(int rc, int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<corvane::LastFailure> failures_;  // the connection's
};
