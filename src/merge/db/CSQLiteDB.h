// CSQLiteDB: the one door through which the mergers reach a SQLite database.
// This file holds the connection; its statement (CSQLiteStatement.h), the
// schema reader (CSQLiteSchema.h) and bound values (SQLParam.h) have files
// of their own, included here; the transaction scope (CSQLiteTransaction.h),
// which holds a connection, is included by those who use it.
//
// A CSQLiteDB wraps one connection. Copies share it: CloseDB on any copy
// closes it for all of them, and every operation on a closed object returns
// SQLITE_MISUSE (21) instead of touching a freed handle. The destructor does
// not close an open connection while other copies still hold it; the last
// copy to go closes it, so a forgotten CloseDB leaks nothing.
//
// Result codes: SQLite's codes pass through unchanged (0 = SQLITE_OK); -1
// (MERGE_ERR_FAILED) marks a row that does not match its list of types;
// 21 a closed connection or a null statement; 25 (SQLITE_RANGE) a list of
// values or types whose count differs from the statement's parameters.
//
// Transactions: every insert routine begins a transaction only when none is
// open (autocommit). Inside a caller's transaction it works in a savepoint,
// so a failed batch is undone on its own and the caller's transaction stays
// open for the caller to finish. A failed commit is rolled back and its code
// returned: no routine leaves a transaction of its own open.
//
// Values from the host or a database always reach SQL as bound parameters
// (SQLParam lists, CSQLiteStatement). Table and column names cannot be bound:
// use only the program's own names, or a name checked with QuoteColumnOf.
//
// Failures: every operation that fails also leaves its account on the
// connection (LastFailure.h): the code, what was being done, SQLite's message
// and the file. LastStatus() hands it out as a Status; callers that add what
// they were doing give it as corvane::SqlFail(rc, db, doing) (Status.h).
//
// Thread safety: an object (and its copies) is used by one thread at a time.
//
//   CSQLiteDB db;
//   if (int rc = db.OpenReadOnlyDB(sourcePath)) return rc;
//   CSQLiteStatement st;
//   if (int rc = st.Prepare(db, "select Z_PK, ZTEXT from ZWAMESSAGE where ZSTANZAID = ?"))
//     return rc;
//   st.BindText(1, stanzaId);
//   while ((rc = st.Step()) == SQLITE_ROW) { ... st.ColumnInt64(0) ... }
//   db.CloseDB();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/LastFailure.h"
#include "merge/db/SQLParam.h"
#include "merge/db/Status.h"
#include "merge/db/ValueCell.h"

struct sqlite3;
struct sqlite3_stmt;

class CSQLiteDB {
 public:
  CSQLiteDB();
  ~CSQLiteDB();
  CSQLiteDB(const CSQLiteDB&) = default;  // shares the connection
  CSQLiteDB& operator=(const CSQLiteDB&) = default;

  // Closes a connection still open (for every copy), then opens path read and
  // write, creating the file when it is missing (working copies rely on
  // that). The schema is read at once, so a file that is not a database (26),
  // a locked one (5) or a corrupt one (11) fails here. A path naming anything
  // but a regular file (or a symlink to one), a FIFO or a folder, is refused
  // with SQLITE_CANTOPEN (14) before SQLite sees it, for both opens, and
  // LastErrorMessage says so. Returns SQLite's code; on failure the object
  // is closed.
  int OpenDB(const char* path);
  // Like OpenDB but read-only, and never creates a file: a missing path
  // (or an empty one, for both opens) returns SQLITE_CANTOPEN (14). Every
  // merger opens its sources this way. A busyTimeoutMs above 0 lets the
  // open (and later statements) wait that long for another connection's lock.
  // The "-wal"/"-shm" files SQLite makes beside a WAL source for reading are
  // removed again at close when this connection made them (the -wal only
  // while empty) and no other connection may still hold them; side files
  // that were already there are left alone, but an empty -wal and a -shm
  // that nobody holds, as a killed reader leaves them, are removed before
  // the open (DatabaseFiles.h). A source
  // that cannot be opened in place because nothing can be written beside it
  // (a WAL database on read-only media, without its -shm) is read through a
  // private copy of it and its -wal in $TMPDIR (or /tmp), removed at close.
  // By default the open and later statements wait up to 5 seconds for a lock
  // (a writer's checkpoint, another reader's check of its side files).
  int OpenReadOnlyDB(const char* path, int busyTimeoutMs = 5000);
  // Opens an existing database read and write; never creates a file (a
  // missing path returns SQLITE_CANTOPEN). A file SQLite can only read is
  // opened read-only (sqlite3_db_readonly tells). Every merger opens its
  // destinations this way.
  int OpenExistingDB(const char* path, int busyTimeoutMs = 0);
  // Closes the shared connection and marks every copy closed. Statements
  // still alive keep it until their owners finalise them (sqlite3_close_v2).
  // Always returns 0; closing a closed object is harmless.
  int CloseDB();
  bool IsOpen() const;
  // The raw connection, or null when closed. For the core's own needs (the
  // backup API); mergers use the operations below.
  sqlite3* Handle() const;

  // Runs sql. Without params: one or more statements (sqlite3_exec). With
  // params: exactly one statement, params bound in order (a count other than
  // the statement's parameters gives 25). errmsg, when not null, receives
  // SQLite's message on failure (release with sqlite3_free) or null.
  // arg is kept for the interface; no row callback reads it.
  int DoSQLexec(const char* sql, void* arg = nullptr, char** errmsg = nullptr,
                const SQLParams& params = {});

  // Runs exactly one statement with params bound in order (a count other than
  // the statement's parameters gives 25) to its end, passing over any rows it
  // returns. Returns 0 or SQLite's code of the prepare, bind or step.
  int Exec(const std::string& sql, const SQLParams& params = {});

  // Runs a query into a text table: (*rows + 1) x *columns entries, the first
  // row the column names, SQL NULL a null pointer. Release with
  // FreeTableData. On failure *table is null and the code is returned.
  int ReadTableData(const char* sql, char*** table, int* rows, int* columns,
                    char** errmsg = nullptr, const SQLParams& params = {});
  static void FreeTableData(char** table);

  // Appends every result row of the query as value cells (ValueCell.h), one
  // per declared type; the cells belong to the caller (FreeRows). More types
  // than result columns gives 25 and appends nothing. A step that fails
  // mid-result ends the read: the rows read so far stay appended and the
  // step's code is returned.
  int ReadBinData(const char* sql, const std::vector<std::string>& declaredTypes,
                  std::vector<std::vector<void*>>& rows, int intWidth,
                  const SQLParams& params = {});

  // Inserts one row of cells (bound by declaredTypes; cells stay the
  // caller's and are not kept after the call). Returns 0 when the row was
  // stored (*newKey = its rowid), -1 when the two lists differ in length (and
  // nothing runs), 25 when the statement's parameters differ from the list,
  // 19 when a constraint refused the row (nothing stored), else SQLite's code
  // of the failing prepare, step or commit (nothing stored). *newKey is 0
  // whenever no row was stored.
  int FastInsertData(const char* sql, const std::vector<std::string>& declaredTypes,
                     const std::vector<void*>& row, int intWidth, int64_t* newKey = nullptr);

  // Inserts many rows through one prepared statement in one transaction (or
  // a savepoint inside the caller's). A row a constraint refuses is skipped
  // (its key 0); any other failure undoes every row of the call and returns
  // its code. A row shorter than declaredTypes refuses the whole call (-1)
  // before anything runs. keys, when given, receives one key per row (the
  // rowid SQLite gave it, 0 for a refused row; all 0 on failure).
  int InsertRows(const char* sql, const std::vector<std::string>& declaredTypes,
                 const std::vector<std::vector<void*>>& rows, int intWidth,
                 std::vector<int64_t>* keys = nullptr);

  // Bracket of a bulk insert through one prepared statement: BeginAndPrepare
  // opens a transaction (or a savepoint inside the caller's) and prepares sql
  // into *statement (null on failure, and the transaction is then undone).
  // CommitAndFinalize commits and finalises, returning the commit's code
  // (after rolling back) when it fails, else 0. RollbackAndFinalize undoes
  // the bracket after a row failed. One bracket per connection at a time.
  int BeginAndPrepare(const char* sql, sqlite3_stmt** statement);
  int CommitAndFinalize(sqlite3_stmt* statement);
  int RollbackAndFinalize(sqlite3_stmt* statement);

  // Cell readers: 0 (0.0) for a null cell, else the value it points to.
  // Integer cells read with intWidth 32 hold their value in the slot itself:
  // read those with CellSlotValue (ValueCell.h), not GetSafeInt.
  static int GetSafeInt(void* cell);
  static int64_t GetSafeInt64(void* cell);
  static double GetSafeDouble(void* cell);
  static float GetSafeFloat(void* cell);

  // Schema reading (CSQLiteSchema.h has the whole of it):
  // Appends the table's columns (name, first word of the declared type), as
  // SQLite itself reports them. A missing table leaves columns unchanged and
  // returns 0; a failing query returns its code.
  int ReadTableInfo(const char* table, std::vector<tagTableKeyValue>& columns);
  // Replaces names with the table's column names, in table order.
  int ReadColumnNames(const char* table, std::vector<std::string>& names);
  // *exists = whether a table (or view) of that name exists.
  int TableExists(const char* table, bool* exists);
  // When table has a column named column (ASCII case-insensitive, as SQLite
  // matches names), sets quoted to it quoted as an identifier and returns 0;
  // else returns SQLITE_ERROR (1) and leaves quoted unchanged.
  int QuoteColumnOf(const char* table, const std::string& column, std::string& quoted);
  // Appends the names of the table's indexes.
  int ReadIndexNames(const char* table, std::vector<std::string>& names);
  // *max = the highest value of column in table (0 for an empty table); the
  // names are quoted as identifiers.
  int ReadMaxKey(const std::string& table, const std::string& column, int64_t* max);

  // Row id of the last row inserted on this connection (0 when closed).
  int64_t LastInsertRowId() const;
  // Whether no transaction is open (true when closed).
  bool InAutocommit() const;
  // SQLite's message for the last failure on this connection; once closed,
  // why its open was refused, if it was.
  std::string LastErrorMessage() const;
  // Waits up to ms for a lock held by another connection (0: fail at once).
  int SetBusyTimeout(int ms);

  // The last operation that failed on this connection since its open (a
  // failed open included), shared by every copy: its code and "<operation>
  // in <file>: <SQLite's message>". ok() while nothing has failed.
  corvane::Status LastStatus() const;
  // The file the connection was opened on, as given ("" before any open).
  const std::string& FileName() const;
  // The account LastStatus reads, for the layer's statements and SqlFail.
  const corvane::LastFailure& Failures() const;
  std::shared_ptr<corvane::LastFailure> SharedFailures() const;
  // Records rc as the connection's last failure (unless it is 0, 100 or
  // 101): doing, and detail or SQLite's message. Returns rc.
  int NoteFailure(int rc, const std::string& doing, const char* detail = nullptr) const;

  struct Connection;  // shared by copies

 protected:
  // Binds one cell as form selects (ValueCell.h); a null integer, double or
  // float cell binds 0, a null text or blob cell and CellForm::None bind NULL.
  // Texts and blobs are bound without a copy.
  static int BindCell(sqlite3_stmt* s, int index, CellForm form, const void* cell, int intWidth);
  // Binds row[i] to parameter i + 1 for every form. REQUIRES row.size() >= forms.size().
  static int BindRow(sqlite3_stmt* s, const std::vector<CellForm>& forms,
                     const std::vector<void*>& row, int intWidth);
  // Steps an insert to its end, then resets it and clears its bindings.
  // *key = the new rowid when a row was stored, else 0. Returns the step's code.
  static int StepInsert(sqlite3_stmt* s, int64_t* key);
  // The shared bulk route behind InsertRows, FastInsertData and the fixed
  // layouts; skipRefused chooses whether a constraint failure skips the row
  // or ends the call with 19.
  int InsertLayout(const char* sql, const std::vector<CellForm>& forms,
                   const std::vector<std::vector<void*>>& rows, int intWidth,
                   std::vector<int64_t>* keys, bool skipRefused);

  std::shared_ptr<Connection> conn_;

 private:
  int Open(const char* path, int flags, int busyTimeoutMs = 0);
  int OpenFile(const std::string& file, int flags, int busyTimeoutMs, bool noteSideFiles);
};

// path as SQLite is to be given it: always a file name, never a URI (a
// relative name beginning with "file:" gets "./" before it).
std::string FileNameForSQLite(const std::string& path);
