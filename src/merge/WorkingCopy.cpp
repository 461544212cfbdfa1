// The working copy of a destination database (see WorkingCopy.h).
#include "merge/WorkingCopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/MergeResult.h"
#include "corvane/std_file.h"
#include "corvane/std_path.h"
#include "merge/CSQLiteDB.h"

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

// Backs source up into the existing database file at path. Opened without
// SQLITE_OPEN_CREATE: a file that vanished is not re-made. A failed close is
// reported too.
int BackupIntoFile(sqlite3* source, const std::string& path) {
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(target, kWorkingCopyBusyTimeoutMs);
    rc = BackupDatabase(source, target);
  }
  const int closed = sqlite3_close(target);
  return rc != SQLITE_OK ? rc : closed;
}

void DeleteCopyFiles(const std::string& file) {
  STD_FILE_DeleteFileA(file);
  for (const char* suffix : kSideFileSuffixes) STD_FILE_DeleteFileA(file + suffix);
}

void RemoveFolderIfOurs(const std::string& folder, bool createdFolder) {
  if (!createdFolder) return;
  std::string path = folder;
  STD_PATH_RemoveSlashA(path);
  rmdir(path.c_str());  // only when empty: whatever else arrived there stays
}

}  // namespace

int OpenDatabaseReadOnly(const std::string& path, sqlite3** db) {
  *db = nullptr;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(handle, kWorkingCopyBusyTimeoutMs);
    rc = sqlite3_exec(handle, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close(handle);
    return rc;
  }
  *db = handle;
  return SQLITE_OK;
}

int BackupDatabase(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return sqlite3_errcode(to);
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return step == SQLITE_OK ? SQLITE_ERROR : step;
  return finish;
}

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

int MakeWorkingCopy(const std::string& destination, WorkingCopy* copy) {
  WorkingCopy made;
  if (!WorkingCopyPaths(destination, &made.folder, &made.file)) return MERGE_ERR_PARAM;

  // Open the destination first: a missing file or one that is not a
  // database stops here, before anything is created. This open also removes
  // the -wal/-shm it makes beside a WAL destination, so a merge that ends
  // without a copy back leaves the destination's folder as it was.
  CSQLiteDB source;
  int rc = source.OpenReadOnlyDB(destination.c_str(), kWorkingCopyBusyTimeoutMs);
  if (rc != SQLITE_OK) return rc;

  // A file at the copy's place is somebody's: never overwrite it. Stale side
  // files there would be replayed into the copy, so they refuse it as well.
  bool taken = SomethingAt(made.file);
  for (const char* suffix : kSideFileSuffixes) taken = taken || SomethingAt(made.file + suffix);
  if (taken) {
    source.CloseDB();
    return MERGE_ERR_PARAM;
  }

  made.createdFolder = !IsFolder(made.folder);
  if (!STD_FILE_EnsureDirExistA(made.folder)) {
    source.CloseDB();
    return SQLITE_CANTOPEN;
  }
  // Claim the name atomically: O_EXCL fails if a file appeared meanwhile.
  const int fd = open(made.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    source.CloseDB();
    RemoveFolderIfOurs(made.folder, made.createdFolder);
    return MERGE_ERR_PARAM;
  }
  close(fd);

  rc = BackupIntoFile(source.Handle(), made.file);
  source.CloseDB();
  if (rc != SQLITE_OK) {
    DeleteCopyFiles(made.file);
    RemoveFolderIfOurs(made.folder, made.createdFolder);
    return rc;
  }
  *copy = made;
  return SQLITE_OK;
}

int CopyBackWorkingCopy(const std::string& file, const std::string& destination) {
  sqlite3* source = nullptr;
  int rc = OpenDatabaseReadOnly(file, &source);
  if (rc != SQLITE_OK) return rc;
  rc = BackupIntoFile(source, destination);
  sqlite3_close(source);
  return rc;
}

void RemoveWorkingCopy(const WorkingCopy& copy) {
  if (copy.file.empty()) return;
  DeleteCopyFiles(copy.file);
  RemoveFolderIfOurs(copy.folder, copy.createdFolder);
}

}  // namespace corvane
