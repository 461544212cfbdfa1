// The working copy of a destination database, shared by every merger.
//
// A merge never writes the destination directly: it works on a copy in a
// "temp" folder beside it and puts the copy back only after a merge that
// succeeded. Copies are made and put back through SQLite's online backup API,
// so the copy holds every committed transaction (also those still only in the
// destination's -wal), and putting it back is one SQLite transaction in the
// destination: it ends as its old or its new content, and a stale -wal or
// -journal beside it cannot be replayed over the result.
//
// Only what these functions create is ever removed: a user's other files in
// a pre-existing "temp" folder stay, and a file already standing where the
// copy would go makes the copy fail instead of being overwritten.
#pragma once

#include <string>

struct sqlite3;

namespace corvane {

// How long a copy waits for another connection's lock before giving up.
constexpr int kWorkingCopyBusyTimeoutMs = 5000;

// Opens an existing database for reading only; never creates a file. Reads
// the schema so that a file that is not a database fails here (SQLITE_NOTADB)
// rather than at the first query. Returns SQLITE_OK with *db set, or the
// SQLite code with *db null.
[[nodiscard]] int OpenDatabaseReadOnly(const std::string& path, sqlite3** db);

// Copies the whole database "main" of from into to with the online backup
// API, as one transaction in to. Returns SQLITE_OK or the failing SQLite code.
[[nodiscard]] int BackupDatabase(sqlite3* from, sqlite3* to);

// Where the working copy of destination goes: folder "<parent>/temp/" and
// file "<parent>/temp/<name>". False when the destination has no folder part
// or no name (e.g. "b.db", "/a/").
bool WorkingCopyPaths(const std::string& destination, std::string* folder, std::string* file);

struct WorkingCopy {
  std::string file;            // the copy's full path
  std::string folder;          // its folder, ending in "/"
  bool createdFolder = false;  // the folder was made for this copy
};

// Makes the working copy of destination. The destination is only read. On
// failure nothing is left behind and copy is unchanged; returns SQLITE_OK, a
// SQLite code (a missing destination: SQLITE_CANTOPEN, not a database:
// SQLITE_NOTADB), or MERGE_ERR_PARAM when the paths cannot be formed or a
// file already stands at the copy's place (or its -wal/-shm/-journal).
[[nodiscard]] int MakeWorkingCopy(const std::string& destination, WorkingCopy* copy);

// Puts the working copy at file back over destination (which must exist: it
// is never created). Returns SQLITE_OK or the failing SQLite code; on failure
// the destination keeps its old content.
[[nodiscard]] int CopyBackWorkingCopy(const std::string& file, const std::string& destination);

// Deletes the copy and the side files SQLite made beside it, then the folder
// when it was made for this copy and is empty. Copies that share a folder
// (two databases of one app side by side) are removed in the reverse order of
// their making, so the one that made the folder removes it last.
void RemoveWorkingCopy(const WorkingCopy& copy);

}  // namespace corvane
