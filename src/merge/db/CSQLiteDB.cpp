// CSQLiteDB's connection: its opens, its close, and what it tells of itself.
// Running statements is in CSQLiteDBExec.cpp, typed rows in
// CSQLiteDBTypedRows.cpp, the bulk inserts in CSQLiteDBBulkInsert.cpp.
#include "merge/db/CSQLiteDB.h"

#include <sqlite3.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>


#include "merge/db/CSQLiteConnection.h"
#include "merge/db/DatabaseFiles.h"

namespace {


}  // namespace

std::string FileNameForSQLite(const std::string& path) {
  // With URIs enabled (this build of SQLite may have them on) a name that
  // begins with "file:" would be parsed as one; "./" keeps it a file name.
  if (path.size() >= 5 && sqlite3_strnicmp(path.c_str(), "file:", 5) == 0) return "./" + path;
  return path;
}

CSQLiteDB::CSQLiteDB() : conn_(std::make_shared<Connection>()) {}
CSQLiteDB::~CSQLiteDB() = default;

sqlite3* CSQLiteDB::Handle() const { return conn_ ? conn_->db : nullptr; }
bool CSQLiteDB::IsOpen() const { return Handle() != nullptr; }

int CSQLiteDB::Open(const char* path, int flags, int busyTimeoutMs) {
  CloseDB();
  // A fresh block: copies made earlier keep the closed one and answer 21.
  conn_ = std::make_shared<Connection>();
  if (!path) return NoteFailure(SQLITE_MISUSE, "opening a database", "no path");
  conn_->failures->file = path;
  // SQLite reads "" as a private temporary database: no file, writes lost.
  if (!*path) return NoteFailure(SQLITE_CANTOPEN, "opening a database", "empty path");
  // Refused before SQLite sees it: a FIFO would block its open forever.
  if (int rc = corvane::dbfiles::CheckOpenable(path, &conn_->openError))
    return NoteFailure(rc, "opening", conn_->openError.c_str());
  const bool readOnly = !(flags & SQLITE_OPEN_READWRITE);
  // SQLite reads "db/" (or "db/.") as the file db; the system names no file
  // there. A source is only what its path names.
  struct stat st;
  if (readOnly && stat(path, &st) != 0 && errno == ENOTDIR) {
    conn_->openError = std::string(path) + " names no file: a part of it is a file, not a folder";
    return NoteFailure(SQLITE_CANTOPEN, "opening", conn_->openError.c_str());
  }
  int rc = OpenFile(FileNameForSQLite(path), flags, busyTimeoutMs, readOnly);
  // A WAL source on read-only media cannot be read in place (SQLite cannot
  // make its -shm there): read a private copy of it and its -wal instead.
  if (readOnly && ((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY) &&
      corvane::dbfiles::ReadableThroughPrivateCopy(path)) {
    std::string folder, copy;
    int made = corvane::dbfiles::MakePrivateCopy(path, &folder, &copy);
    conn_->privateFolder = folder;
    if (made == SQLITE_OK) made = OpenFile(copy, flags, busyTimeoutMs, /*noteSideFiles=*/false);
    if (made == SQLITE_OK) {
      // The open in place failed, this one did not: nothing failed.
      *conn_->failures = corvane::LastFailure();
      conn_->failures->file = path;
      return SQLITE_OK;
    }
    conn_->Close();  // removes the private copy
  }
  return rc;  // noted by OpenFile
}

int CSQLiteDB::OpenFile(const std::string& file, int flags, int busyTimeoutMs,
                        bool noteSideFiles) {
  if (noteSideFiles) conn_->sideFiles = corvane::dbfiles::BeforeReadOnlyOpen(file);
  // One thread at a time uses a connection (and its copies), so SQLite's
  // own per-call mutex is only cost: a tenth of a merge's time.
  int rc = sqlite3_open_v2(file.c_str(), &conn_->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK && busyTimeoutMs > 0) sqlite3_busy_timeout(conn_->db, busyTimeoutMs);
  // SQLite opens lazily; reading the schema now makes a file that is not a
  // database, a corrupt or a locked one fail here rather than at first use.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(conn_->db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite's message while the handle is still there to give it.
    NoteFailure(rc, "opening");
    const std::string keep = conn_->privateFolder;  // the caller decides about it
    conn_->privateFolder.clear();
    conn_->Close();
    conn_->privateFolder = keep;
  }
  return rc;
}

int CSQLiteDB::OpenDB(const char* path) {
  return Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

int CSQLiteDB::OpenExistingDB(const char* path, int busyTimeoutMs) {
  return Open(path, SQLITE_OPEN_READWRITE, busyTimeoutMs);
}

int CSQLiteDB::OpenReadOnlyDB(const char* path, int busyTimeoutMs) {
  return Open(path, SQLITE_OPEN_READONLY, busyTimeoutMs);
}

int CSQLiteDB::CloseDB() {
  if (conn_) conn_->Close();
  return SQLITE_OK;
}

int64_t CSQLiteDB::LastInsertRowId() const {
  sqlite3* h = Handle();
  return h ? sqlite3_last_insert_rowid(h) : 0;
}

bool CSQLiteDB::InAutocommit() const {
  sqlite3* h = Handle();
  return h ? sqlite3_get_autocommit(h) != 0 : true;
}

std::string CSQLiteDB::LastErrorMessage() const {
  sqlite3* h = Handle();
  if (h) return sqlite3_errmsg(h);
  if (conn_ && !conn_->openError.empty()) return conn_->openError;
  return "connection closed";
}

int CSQLiteDB::SetBusyTimeout(int ms) {
  sqlite3* h = Handle();
  return NoteFailure(h ? sqlite3_busy_timeout(h, ms) : SQLITE_MISUSE, "setting the busy timeout");
}

corvane::Status CSQLiteDB::LastStatus() const { return conn_->failures->AsStatus(); }

const std::string& CSQLiteDB::FileName() const { return conn_->failures->file; }

const corvane::LastFailure& CSQLiteDB::Failures() const { return *conn_->failures; }

std::shared_ptr<corvane::LastFailure> CSQLiteDB::SharedFailures() const { return conn_->failures; }

int CSQLiteDB::NoteFailure(int rc, const std::string& doing, const char* detail) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  sqlite3* h = Handle();
  if (!h && !detail && rc == SQLITE_MISUSE) detail = "connection closed";
  return conn_->failures->Note(rc, h, doing, detail);
}
