// The working copy of a destination database (see WorkingCopy.h).
#include "merge/frame/WorkingCopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "corvane/MergeResult.h"
#include "corvane/std_file.h"
#include "corvane/std_path.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/db/SQLiteHandle.h"
#include "platform/fd_guard.h"

namespace corvane {

namespace {

const char* const kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

bool SomethingAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutSlash(std::string path) {
  STD_PATH_RemoveSlashA(path);
  return path;
}

void Say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

// The SQLite code closest to a failed file-system call.
int CodeOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return SQLITE_FULL;
    case EROFS:
    case EACCES:
    case EPERM:
      return SQLITE_READONLY;
    case EEXIST:
    case ENOTDIR:
      return MERGE_ERR_PARAM;  // a file of somebody's where a folder should be
    default:
      return SQLITE_CANTOPEN;
  }
}

std::string ErrorOf(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// *wal = whether db is in WAL mode; SQLite's code when that cannot be read
// (a busy or corrupt file is no proof of a rollback journal).
int InWalMode(sqlite3* db, bool* wal) {
  *wal = false;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "pragma journal_mode", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(st, 0);
    *wal = mode && strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_ERROR;  // the pragma always answers
  }
  sqlite3_finalize(st);
  return rc;
}

// Opens an existing database, never creating it, and reads its schema so
// that a locked, corrupt or foreign file fails here rather than mid-copy.
int OpenExisting(const std::string& path, int flags, SQLiteHandle* db) {
  SQLiteHandle handle;
  int rc = sqlite3_open_v2(FileNameForSQLite(path).c_str(), handle.Receive(), flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(handle.get(), kWorkingCopyBusyTimeoutMs);
    rc = sqlite3_exec(handle.get(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return rc;
  *db = std::move(handle);
  return SQLITE_OK;
}

// Opens the destination to copy it: read-write so that SQLite rolls back a
// hot journal, and only when the copy could later be put back.
int OpenDestination(const std::string& path, SQLiteHandle* db, std::string* why) {
  // Checked before SQLite sees the path: opening a FIFO would block.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Say(why, "cannot open the destination " + path + ": " + strerror(errno));
    return SQLITE_CANTOPEN;
  }
  if (!S_ISREG(st.st_mode)) {
    Say(why, "the destination " + path + " is not a regular file");
    return SQLITE_CANTOPEN;
  }
  SQLiteHandle handle;
  int rc = OpenExisting(path, SQLITE_OPEN_READWRITE, &handle);
  if (rc != SQLITE_OK) {
    Say(why, "cannot open the destination " + path + ": " + sqlite3_errstr(rc));
  } else if (sqlite3_db_readonly(handle.get(), "main") == 1) {
    rc = SQLITE_READONLY;
    Say(why, "the destination " + path + " cannot be written (a read-only file or medium)");
  } else if (st.st_nlink > 1) {
    // SQLite keeps a WAL database's -wal beside the name it was opened by:
    // what another name (a hard link) committed would be missing from the
    // copy, and its -wal would be replayed over the copy put back.
    bool wal = false;
    rc = InWalMode(handle.get(), &wal);
    if (rc != SQLITE_OK) {
      Say(why, "cannot read the journal mode of the destination " + path + ": " + ErrorOf(handle.get(), rc));
    } else if (wal) {
      rc = SQLITE_CANTOPEN;
      Say(why, "the destination " + path + " is a WAL database with " + std::to_string(st.st_nlink) +
                   " names (hard links), each with its own -wal; use a file of one name");
    }
  }
  if (rc != SQLITE_OK) return rc;
  *db = std::move(handle);
  return SQLITE_OK;
}

int64_t PageCount(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t pages = -1;
  if (sqlite3_prepare_v2(db, "pragma page_count", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    pages = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return pages;
}

// Copies the whole of from into to as one transaction in to.
int Backup(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return sqlite3_errcode(to);
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return step == SQLITE_OK ? SQLITE_ERROR : step;
  return finish;
}

// Backs source up into the existing file at path, opened without
// SQLITE_OPEN_CREATE (a file that vanished is not made again). A failed
// close is reported too. The working copy is written without syncing: a
// crash leaves it a leftover that is never read, so the sync would only
// cost time (half of making the copy). The user's file keeps its own
// durability.
int BackupIntoFile(sqlite3* source, const std::string& path, bool privateFile, std::string* why) {
  SQLiteHandle target;
  int rc = sqlite3_open_v2(FileNameForSQLite(path).c_str(), target.Receive(), SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(target.get(), kWorkingCopyBusyTimeoutMs);
    if (privateFile) rc = sqlite3_exec(target.get(), "pragma synchronous = off", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = Backup(source, target.get());
  if (rc != SQLITE_OK) Say(why, "cannot copy into " + path + ": " + ErrorOf(target.get(), rc));
  const int closed = target.Close();
  return rc != SQLITE_OK ? rc : closed;
}

void DeleteCopyFiles(const std::string& file) {
  for (const char* suffix : kSideFileSuffixes) STD_FILE_DeleteFileA(file + suffix);
  STD_FILE_DeleteFileA(file);
}

// Removes the folders made for a copy, innermost first, each only when empty:
// whatever else arrived there stays.
void RemoveFolders(const std::vector<std::string>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) rmdir(it->c_str());
}

// Makes folder and every missing folder above it; *made receives those it
// made, outermost first (also on failure, for the caller to remove).
int MakeFolders(const std::string& folder, std::vector<std::string>* made, std::string* why) {
  std::vector<std::string> missing;
  std::string path = WithoutSlash(folder);
  while (!path.empty() && !IsFolder(path)) {
    missing.push_back(path);
    std::string parent;
    if (!STD_PATH_GetUpFolderA(path, parent)) break;
    parent = WithoutSlash(parent);
    if (parent == path) break;
    path = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0755) != 0) {
      const int error = errno;
      // Another merger making its copy beside ours made it first: it is
      // theirs to remove, and ours to use.
      if (error == EEXIST && IsFolder(*it)) continue;
      Say(why, "cannot create folder " + *it + ": " + strerror(error));
      return CodeOfErrno(error);
    }
    made->push_back(*it);
  }
  return SQLITE_OK;
}

// Claims the copy's place: a new empty file, made exclusively. A file there
// already, or a side file that SQLite would replay into the copy, is
// somebody's (perhaps the copy of a killed run) and refuses the copy.
int ClaimCopyFile(const std::string& file, std::string* why) {
  for (const char* suffix : kSideFileSuffixes) {
    if (SomethingAt(file + suffix)) {
      Say(why, "a file stands at " + file + suffix + ", beside where the working copy would go; " +
                   "it is not ours and is never replayed into a copy: remove it to make one");
      return MERGE_ERR_PARAM;
    }
  }
  platform::FdGuard fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EEXIST) {
      Say(why, "a file stands at " + file + ", where the working copy would go (perhaps the copy " +
                   "of a run that was killed); it is never overwritten: remove it to make a copy");
      return MERGE_ERR_PARAM;
    }
    Say(why, "cannot create " + file + ": " + strerror(error));
    return CodeOfErrno(error);
  }
  return SQLITE_OK;
}

}  // namespace

bool WorkingCopyPaths(const std::string& destination, std::string* folder, std::string* file) {
  std::string parent;
  if (!STD_PATH_GetUpFolderA(destination, parent)) return false;
  const std::string name = STD_PATH_GetNameA(destination, true);
  if (name.empty()) return false;
  STD_PATH_AddSlashA(parent);
  std::string tempFolder = parent + "temp";
  STD_PATH_AddSlashA(tempFolder);
  *folder = tempFolder;
  *file = tempFolder + name;
  return true;
}

namespace {

int MakeCopy(const std::string& destination, WorkingCopy* copy, std::string* why) {
  WorkingCopy made;
  made.destination = destination;
  if (!WorkingCopyPaths(destination, &made.folder, &made.file)) {
    Say(why, "the destination path \"" + destination + "\" names no file in a folder");
    return MERGE_ERR_PARAM;
  }
  // The destination first: a missing file or one that is not a database
  // stops here, before anything is created.
  SQLiteHandle source;
  int rc = OpenDestination(destination, &source, why);
  if (rc != SQLITE_OK) return rc;

  rc = MakeFolders(made.folder, &made.createdFolders, why);
  bool claimed = false;
  if (rc == SQLITE_OK) {
    rc = ClaimCopyFile(made.file, why);
    claimed = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = BackupIntoFile(source.get(), made.file, /*privateFile=*/true, why);
  source.Close();
  if (rc != SQLITE_OK) {
    if (claimed) DeleteCopyFiles(made.file);
    RemoveFolders(made.createdFolders);
    return rc;
  }
  *copy = made;
  return SQLITE_OK;
}

int CopyBack(const WorkingCopy& copy, const std::string& destination,
                        std::string* why) {
  if (copy.file.empty()) {
    Say(why, "no working copy to put back");
    return SQLITE_MISUSE;
  }
  SQLiteHandle source;
  int rc = OpenExisting(copy.file, SQLITE_OPEN_READONLY, &source);
  if (rc != SQLITE_OK) {
    Say(why, "cannot open the working copy " + copy.file + ": " + sqlite3_errstr(rc));
    return rc;
  }
  struct stat st;
  if (stat(destination.c_str(), &st) != 0) {
    rc = SQLITE_CANTOPEN;
    Say(why, "the destination " + destination + " is gone; it is not made again");
  } else if (PageCount(source.get()) != 0) {
    // (An empty copy, of an empty destination nothing was added to, has
    // nothing to put back.)
    rc = BackupIntoFile(source.get(), destination, /*privateFile=*/false, why);
    if (rc != SQLITE_OK && why) *why = "cannot put the working copy back: " + *why;
  }
  return rc;
}

}  // namespace

Status MakeWorkingCopy(const std::string& destination, WorkingCopy* copy) {
  std::string why;
  const int rc = MakeCopy(destination, copy, &why);
  return rc == SQLITE_OK ? Status() : Fail(rc, why);
}

Status CopyBackWorkingCopy(const WorkingCopy& copy, const std::string& destination) {
  std::string why;
  const int rc = CopyBack(copy, destination, &why);
  return rc == SQLITE_OK ? Status() : Fail(rc, why);
}

void RemoveWorkingCopy(const WorkingCopy& copy) {
  if (copy.file.empty()) return;
  DeleteCopyFiles(copy.file);
  RemoveFolders(copy.createdFolders);
}

}  // namespace corvane
