// The working copy of a destination database, for a host that drives a merge
// through a copy itself (the mergers write their destinations in place).
//
// The copy is "<parent>/temp/<name>" beside the destination. It is made and
// put back through SQLite's online backup API, so it holds every committed
// transaction (also those still only in the destination's -wal), and putting
// it back is one SQLite transaction in the destination: it ends as its old or
// its new content, and a stale -wal or -journal beside it cannot be replayed
// over the result. What another program commits to the destination between
// the copy and its return is overwritten: the host that uses a copy owns the
// destination meanwhile.
//
// Only what these functions create is ever removed: a user's other files in a
// pre-existing "temp" folder stay, every folder made for the copy (a
// destination written with backslashes may need several) is removed with it
// when empty, and a file already standing at the copy's place (or a -wal,
// -shm or -journal of one, which SQLite would replay into the copy) makes the
// copy fail instead of being overwritten or used. A run killed with its copy
// made leaves that copy behind: it is never taken for a new one.
#pragma once

#include <string>
#include <vector>

#include "merge/db/Status.h"

namespace corvane {

// How long a copy waits for another connection's lock before giving up.
constexpr int kWorkingCopyBusyTimeoutMs = 5000;

// Where the working copy of destination goes: folder "<parent>/temp/" and
// file "<parent>/temp/<name>". False when the destination has no folder part
// or no name (e.g. "b.db", "/a/").
bool WorkingCopyPaths(const std::string& destination, std::string* folder, std::string* file);

struct WorkingCopy {
  std::string file;         // the copy's full path
  std::string folder;       // its folder, ending in "/"
  std::string destination;  // the path it was copied from
  // Folders made for this copy, outermost first (removed innermost first).
  std::vector<std::string> createdFolders;
};

// Makes the working copy of destination. The destination is opened
// read-write (SQLite rolls back a hot -journal a killed writer left) but not
// written. On failure nothing is left behind and copy is unchanged; returns
// SQLITE_OK, a SQLite code (missing or not a regular file: SQLITE_CANTOPEN,
// not a database: SQLITE_NOTADB, locked: SQLITE_BUSY, read-only:
// SQLITE_READONLY, full disk: SQLITE_FULL, a WAL database with several hard
// links: SQLITE_CANTOPEN...), or MERGE_ERR_PARAM when the paths cannot be
// formed or a file stands at the copy's place, with the reason in words,
// naming the file.
[[nodiscard]] Status MakeWorkingCopy(const std::string& destination, WorkingCopy* copy);

// Puts the working copy back over destination, normally copy.destination,
// in one transaction. The destination must exist: it is never created.
// Returns SQLITE_OK or the failing SQLite code (SQLITE_BUSY when another
// connection held it locked past the busy timeout, SQLITE_CANTOPEN when it is
// gone), with the reason; on failure the destination keeps the content it
// had.
[[nodiscard]] Status CopyBackWorkingCopy(const WorkingCopy& copy, const std::string& destination);

// Deletes the copy and the side files SQLite made beside it, then the folders
// made for it when empty. Copies that share a folder (two databases of one
// app side by side) are removed in the reverse order of their making, so the
// one that made the folder removes it last.
void RemoveWorkingCopy(const WorkingCopy& copy);

}  // namespace corvane
