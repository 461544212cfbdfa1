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
// Other writers. The copy keeps a connection to the destination from the
// moment it is made. Putting it back first takes the destination's write
// lock, then checks that nobody committed to the destination since the copy
// was made (SQLite's data version of that connection, and the file itself:
// the same file, size and modification time); if somebody did, nothing is
// written and SQLITE_BUSY is returned. So another program's commit, or a
// second merge into the same file reached by another path (a hard link), is
// never overwritten: the later copy back fails instead.
//
// Killed runs. Beside the copy stands a marker, "<name>.corvane-lock", that
// names the copy (its file number) and the folders made for it, and that is
// locked (flock) while the merge runs. A merge killed by a signal leaves
// copy and marker behind, unlocked: the next merge into that destination
// recognises them as its own and removes them before making its copy. A
// locked marker is a live merge: its copy is left alone. A file at the copy's
// place that the marker does not name is somebody else's and is never
// touched. Opening the destination read-write lets SQLite roll back a hot
// -journal that a killed writer left beside it.
//
// Only what these functions create is ever removed: a user's other files in
// a pre-existing "temp" folder stay, and a file already standing where the
// copy would go makes the copy fail instead of being overwritten. Every
// folder made for the copy (a destination written with backslashes may need
// several) is removed with it when empty.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_backup;

namespace corvane {

// How long a copy waits for another connection's lock before giving up.
constexpr int kWorkingCopyBusyTimeoutMs = 5000;

// The marker beside a working copy: its name is the copy's name followed by this.
extern const char* const kWorkingCopyMarkerSuffix;

// Opens an existing database for reading only; never creates a file. Reads
// the schema so that a file that is not a database fails here (SQLITE_NOTADB)
// rather than at the first query. Returns SQLITE_OK with *db set, or the
// SQLite code with *db null.
[[nodiscard]] int OpenDatabaseReadOnly(const std::string& path, sqlite3** db);

// Copies the whole database "main" of from into to with the online backup
// API, as one transaction in to. Returns SQLITE_OK or the failing SQLite code.
[[nodiscard]] int BackupDatabase(sqlite3* from, sqlite3* to);

// What a copied file is to the user: their own database (written durably),
// or a file private to a merge (a working copy or a save beside it), which is
// removed after a crash and so is written without syncing.
enum class CopyTarget { kUserFile, kPrivateFile };

// Copies the database at from (opened read-only) into the existing database
// file to, which ends holding exactly from's content. Returns SQLITE_OK or
// the failing SQLite code, with the reason in *why.
[[nodiscard]] int CopyDatabaseFile(const std::string& from, const std::string& to, CopyTarget kind,
                                   std::string* why = nullptr);

// Where the working copy of destination goes: folder "<parent>/temp/" and
// file "<parent>/temp/<name>". False when the destination has no folder part
// or no name (e.g. "b.db", "/a/").
bool WorkingCopyPaths(const std::string& destination, std::string* folder, std::string* file);

// What a working copy holds on to until it is removed: the destination's
// connection with the version the copy was made from, and the locked marker.
struct WorkingCopyHold;

struct WorkingCopy {
  std::string file;         // the copy's full path
  std::string folder;       // its folder, ending in "/"
  std::string destination;  // the path it was copied from
  // Folders made for this copy, outermost first (removed innermost first).
  std::vector<std::string> createdFolders;
  std::shared_ptr<WorkingCopyHold> hold;  // shared by copies of this struct
};

// Makes the working copy of destination. The destination is opened
// read-write (a hot -journal is rolled back) but not written. A leftover of a
// killed merge at the copy's place is removed first. On failure nothing is
// left behind and copy is unchanged; returns SQLITE_OK, a SQLite code (a
// missing destination: SQLITE_CANTOPEN, not a database: SQLITE_NOTADB, locked:
// SQLITE_BUSY, read-only: SQLITE_READONLY, full disk: SQLITE_FULL...), or
// MERGE_ERR_PARAM when the paths cannot be formed or a file that is not ours
// stands at the copy's place (or its -wal/-shm/-journal). A merge into the
// same copy's place still running gives SQLITE_BUSY. why, when given,
// receives the reason in words, naming the file.
[[nodiscard]] int MakeWorkingCopy(const std::string& destination, WorkingCopy* copy,
                                  std::string* why = nullptr);

// A copy back in two halves, for merges of several files: BeginCopyBack takes
// the destination's write lock (the backup's first step, of no pages) and
// checks that nobody committed to it since the copy was made; FinishCopyBack
// writes the pages and commits. Between the two the destination stays locked
// (other connections wait or get SQLITE_BUSY), so begin every file, then
// finish them in order: only a failure to write can come between two files.
// A pending copy back dropped or Abandon()ed unfinished writes nothing and
// releases the lock. Move-only; one per working copy at a time.
class PendingCopyBack {
 public:
  PendingCopyBack();
  ~PendingCopyBack();
  PendingCopyBack(PendingCopyBack&& other) noexcept;
  PendingCopyBack& operator=(PendingCopyBack&& other) noexcept;
  PendingCopyBack(const PendingCopyBack&) = delete;
  PendingCopyBack& operator=(const PendingCopyBack&) = delete;
  void Abandon();

 private:
  friend int BeginCopyBack(const WorkingCopy&, const std::string&, PendingCopyBack*, std::string*);
  friend int FinishCopyBack(PendingCopyBack*, std::string*);
  sqlite3* source_ = nullptr;  // the working copy, read-only
  sqlite3* target_ = nullptr;  // only for another file than the copy's destination
  sqlite3_backup* backup_ = nullptr;
  std::shared_ptr<WorkingCopyHold> hold_;
  std::string destination_;
};

// The first half (see PendingCopyBack). Returns SQLITE_OK with the
// destination locked, or the code of CopyBackWorkingCopy's failures (nothing
// written, nothing held).
[[nodiscard]] int BeginCopyBack(const WorkingCopy& copy, const std::string& destination,
                                PendingCopyBack* pending, std::string* why = nullptr);
// The second half: SQLITE_OK, or the failing SQLite code (the destination
// keeps its content). pending is finished either way.
[[nodiscard]] int FinishCopyBack(PendingCopyBack* pending, std::string* why = nullptr);

// Claims a file beside the copy, named copy.file + suffix (".restore"): made
// empty and exclusively, named by the marker, so that a killed run's file is
// recognised and removed like its copy, and removed with the copy. Returns
// SQLITE_OK with *path set, or MERGE_ERR_PARAM when a file stands there.
[[nodiscard]] int ClaimFileBesideCopy(const WorkingCopy& copy, const std::string& suffix,
                                      std::string* path, std::string* why = nullptr);

// Puts the working copy back over destination, normally copy.destination
// (the file must exist: it is never created). Returns SQLITE_OK or the failing
// SQLite code: SQLITE_BUSY when another connection committed to the
// destination (or replaced it) since the copy was made, or held it locked for
// longer than the busy timeout; SQLITE_CANTOPEN when it is gone. On failure
// the destination keeps the content it has. Another file than the copy's
// destination is overwritten without that check. why as for MakeWorkingCopy.
// Begin and Finish in one.
[[nodiscard]] int CopyBackWorkingCopy(const WorkingCopy& copy, const std::string& destination,
                                      std::string* why = nullptr);

// Closes the destination's connection, deletes the copy, the files claimed
// beside it and the side files SQLite made beside them, then its marker and the folders made for it when
// empty. Copies that share a folder (two databases of one app side by side)
// are removed in the reverse order of their making, so the one that made the
// folder removes it last.
void RemoveWorkingCopy(const WorkingCopy& copy);

}  // namespace corvane
