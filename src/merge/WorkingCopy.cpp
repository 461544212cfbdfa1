// The working copy of a destination database (see WorkingCopy.h).
#include "merge/WorkingCopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "corvane/MergeResult.h"
#include "corvane/std_file.h"
#include "corvane/std_path.h"
#include "merge/CSQLiteDB.h"

namespace corvane {

const char* const kWorkingCopyMarkerSuffix = ".corvane-lock";

namespace {

const char* const kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};
const char* const kMarkerHeader = "corvane working copy\n";

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
};

bool IdentityOf(const std::string& path, FileIdentity* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->modified = st.st_mtim;
  return true;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool Unchanged(const FileIdentity& a, const FileIdentity& b) {
  return SameFile(a, b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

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

std::string ErrorOf(sqlite3* db, int rc) {
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

unsigned DataVersion(sqlite3* db) {
  unsigned version = 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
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

bool InWalMode(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "pragma journal_mode", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(st, 0);
    wal = mode && strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(st);
  return wal;
}

// Backs source up into the existing database file at path. Opened without
// SQLITE_OPEN_CREATE: a file that vanished is not re-made. A failed close is
// reported too. A private file (a working copy, a save) is written without
// syncing: after a crash it is a leftover that is removed, never read, so
// the sync would only cost time (half of making the copy).
int BackupIntoFile(sqlite3* source, const std::string& path, CopyTarget kind, std::string* why) {
  sqlite3* target = nullptr;
  int rc =
      sqlite3_open_v2(FileNameForSQLite(path).c_str(), &target, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(target, kWorkingCopyBusyTimeoutMs);
    if (kind == CopyTarget::kPrivateFile)
      rc = sqlite3_exec(target, "pragma synchronous = off", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = BackupDatabase(source, target);
  if (rc != SQLITE_OK) Say(why, "cannot copy into " + path + ": " + ErrorOf(target, rc));
  const int closed = sqlite3_close(target);
  return rc != SQLITE_OK ? rc : closed;
}

void DeleteCopyFiles(const std::string& file) {
  // Side files first: a run killed half-way leaves the copy, which the marker
  // names, rather than side files of no copy.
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
      Say(why, "cannot create folder " + *it + ": " + strerror(error));
      return CodeOfErrno(error);
    }
    made->push_back(*it);
  }
  return SQLITE_OK;
}

// A file's device, number and birth time (0 where the file system keeps
// none): a file number is reused once its file is deleted, a birth time is not.
struct CopyIdentity {
  unsigned long long device = 0, inode = 0;
  long long born = 0;  // nanoseconds
  bool operator==(const CopyIdentity& o) const {
    return device == o.device && inode == o.inode && born == o.born;
  }
};

bool CopyIdentityOf(const std::string& path, CopyIdentity* out) {
#ifdef __linux__
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_TYPE,
            &sx) != 0 ||
      !S_ISREG(sx.stx_mode)) {
    return false;
  }
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->inode = sx.stx_ino;
  out->born = (sx.stx_mask & STATX_BTIME)
                  ? static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec
                  : 0;
  return true;
#else
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->device = static_cast<unsigned long long>(st.st_dev);
  out->inode = static_cast<unsigned long long>(st.st_ino);
#ifdef __APPLE__
  out->born = static_cast<long long>(st.st_birthtimespec.tv_sec) * 1000000000LL +
              st.st_birthtimespec.tv_nsec;
#endif
  return true;
#endif
}

// What a marker names: the files of a run (the copy, suffix "", and the
// files claimed beside it) and the folders made for them.
struct MarkedFile {
  std::string suffix;
  CopyIdentity identity;
};
struct MarkerRecord {
  std::vector<MarkedFile> files;
  std::vector<std::string> folders;
};

std::string Counted(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// Reads "<length>:<bytes>\n" at *at.
bool ReadCounted(const std::string& text, size_t* at, std::string* out) {
  const size_t colon = text.find(':', *at);
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long length = strtoull(text.c_str() + *at, &end, 10);
  if (end != text.c_str() + colon || colon + 1 + length >= text.size() ||
      text[colon + 1 + length] != '\n') {
    return false;
  }
  *out = text.substr(colon + 1, length);
  *at = colon + 2 + length;
  return true;
}

std::string MarkerText(const MarkerRecord& record) {
  std::string text = kMarkerHeader;
  for (const MarkedFile& f : record.files) {
    text += "file " + std::to_string(f.identity.device) + " " + std::to_string(f.identity.inode) +
            " " + std::to_string(f.identity.born) + " " + Counted(f.suffix) + "\n";
  }
  for (const std::string& folder : record.folders) text += "folder " + Counted(folder) + "\n";
  return text;
}

// Parses a marker; false when the text is not one this library writes.
bool ParseMarker(const std::string& text, MarkerRecord* record) {
  const size_t header = strlen(kMarkerHeader);
  if (text.compare(0, header, kMarkerHeader) != 0) return false;
  size_t at = header;
  while (at < text.size()) {
    if (text.compare(at, 5, "file ") == 0) {
      MarkedFile f;
      int used = 0;
      if (sscanf(text.c_str() + at + 5, "%llu %llu %lld %n", &f.identity.device,
                 &f.identity.inode, &f.identity.born, &used) != 3) {
        return false;
      }
      at += 5 + static_cast<size_t>(used);
      if (!ReadCounted(text, &at, &f.suffix)) return false;
      record->files.push_back(f);
    } else if (text.compare(at, 7, "folder ") == 0) {
      at += 7;
      std::string folder;
      if (!ReadCounted(text, &at, &folder)) return false;
      record->folders.push_back(folder);
    } else {
      return false;
    }
  }
  return true;
}

bool ReadAll(int fd, std::string* text) {
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text->size()));
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > (1 << 20)) return false;  // no marker of ours is this long
  }
}

bool WriteAll(int fd, const std::string& text) {
  if (ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct WorkingCopyHold {
  sqlite3* destination = nullptr;  // read-write, kept from the copy to its removal
  unsigned dataVersion = 0;        // its data version when the copy was last in step with it
  FileIdentity identity;           // the destination file then
  std::string marker;
  int markerFd = -1;     // locked while the copy lives
  MarkerRecord record;   // what the marker names

  void CloseDestination() {
    if (destination) sqlite3_close_v2(destination);
    destination = nullptr;
  }
  void ReleaseMarker(bool remove) {
    if (markerFd < 0) return;
    if (remove) unlink(marker.c_str());  // while still locked: nobody takes it half-removed
    close(markerFd);
    markerFd = -1;
  }
  ~WorkingCopyHold() {
    CloseDestination();
    ReleaseMarker(false);
  }
};

namespace {

// Opens the destination for the copy: read-write so that SQLite rolls back a
// hot journal, never creating it, and reads its schema so that a locked,
// corrupt or foreign file fails here.
int OpenDestination(const std::string& path, sqlite3** db, std::string* why) {
  *db = nullptr;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(FileNameForSQLite(path).c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(handle, kWorkingCopyBusyTimeoutMs);
    rc = sqlite3_exec(handle, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  struct stat st;
  if (rc == SQLITE_OK && sqlite3_db_readonly(handle, "main") == 1) {
    rc = SQLITE_READONLY;
    Say(why, "the destination " + path + " cannot be written (a read-only file or medium)");
  } else if (rc == SQLITE_OK && stat(path.c_str(), &st) == 0 && st.st_nlink > 1 &&
             InWalMode(handle)) {
    // SQLite keeps a WAL database's -wal beside the name it was opened by:
    // what is committed through another name (a hard link) is invisible
    // here, so neither the copy nor the check before the copy back would see it.
    rc = SQLITE_CANTOPEN;
    Say(why, "the destination " + path + " is a WAL database with " + std::to_string(st.st_nlink) +
                 " names (hard links), each with its own -wal; merge into a file of one name");
  } else if (rc != SQLITE_OK) {
    Say(why, "cannot open the destination " + path + ": " + ErrorOf(handle, rc));
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(handle);
    return rc;
  }
  *db = handle;
  return SQLITE_OK;
}

// Takes the marker beside the copy's place and removes what a killed run of
// ours left there. On success hold owns the locked marker and *adopted holds
// the folders that run made (still there, outermost first).
int ClaimCopyPlace(const std::string& file, WorkingCopyHold* hold,
                   std::vector<std::string>* adopted, std::string* why) {
  hold->marker = file + kWorkingCopyMarkerSuffix;
  int fd = open(hold->marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  const bool existed = fd < 0 && errno == EEXIST;
  if (existed) fd = open(hold->marker.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 && fd <= 2) {
    // A host that closed a standard stream would write its output here.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    const int error = errno;
    Say(why, "cannot create " + hold->marker + ": " + strerror(error));
    return CodeOfErrno(error);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    Say(why, "another merge into this destination is running (its working copy is " + file + ")");
    return SQLITE_BUSY;
  }
  hold->markerFd = fd;
  if (!existed) return SQLITE_OK;

  std::string text;
  MarkerRecord record;
  if (!ReadAll(fd, &text) || !ParseMarker(text, &record)) {
    hold->ReleaseMarker(false);
    Say(why, "a file this library did not make stands at " + hold->marker);
    return MERGE_ERR_PARAM;
  }
  // A leftover of a killed run: its files are ours only if each is the very
  // file the marker names. All are checked before any is removed.
  for (const MarkedFile& f : record.files) {
    const std::string path = file + f.suffix;
    CopyIdentity found;
    if (SomethingAt(path) && (!CopyIdentityOf(path, &found) || !(found == f.identity))) {
      hold->ReleaseMarker(false);
      Say(why, "a file this library did not make stands at " + path);
      return MERGE_ERR_PARAM;
    }
  }
  for (const MarkedFile& f : record.files) {
    if (SomethingAt(file + f.suffix)) DeleteCopyFiles(file + f.suffix);
  }
  for (const std::string& folder : record.folders) {
    if (IsFolder(folder)) adopted->push_back(folder);
  }
  return SQLITE_OK;
}

// Undoes a MakeWorkingCopy that failed after claiming its place.
void Abandon(WorkingCopyHold* hold, const std::vector<std::string>& folders) {
  hold->CloseDestination();
  hold->ReleaseMarker(true);
  RemoveFolders(folders);
}

}  // namespace

int OpenDatabaseReadOnly(const std::string& path, sqlite3** db) {
  *db = nullptr;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(FileNameForSQLite(path).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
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

int CopyDatabaseFile(const std::string& from, const std::string& to, CopyTarget kind,
                     std::string* why) {
  sqlite3* source = nullptr;
  int rc = OpenDatabaseReadOnly(from, &source);
  if (rc != SQLITE_OK) {
    Say(why, "cannot read " + from + ": " + ErrorOf(source, rc));
    return rc;
  }
  rc = BackupIntoFile(source, to, kind, why);
  sqlite3_close(source);
  return rc;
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

int MakeWorkingCopy(const std::string& destination, WorkingCopy* copy, std::string* why) {
  WorkingCopy made;
  made.destination = destination;
  if (!WorkingCopyPaths(destination, &made.folder, &made.file)) {
    Say(why, "the destination path \"" + destination + "\" names no file in a folder");
    return MERGE_ERR_PARAM;
  }
  auto hold = std::make_shared<WorkingCopyHold>();

  // Open the destination first: a missing file or one that is not a
  // database stops here, before anything is created.
  int rc = OpenDestination(destination, &hold->destination, why);
  if (rc != SQLITE_OK) return rc;

  std::vector<std::string> folders;
  rc = MakeFolders(made.folder, &folders, why);
  if (rc == SQLITE_OK) {
    std::vector<std::string> adopted;
    rc = ClaimCopyPlace(made.file, hold.get(), &adopted, why);
    adopted.insert(adopted.end(), folders.begin(), folders.end());
    if (rc == SQLITE_OK) folders = adopted;
  }
  if (rc != SQLITE_OK) {
    hold->CloseDestination();
    RemoveFolders(folders);
    return rc;
  }

  // A file at the copy's place is somebody's: never overwrite it. Stale side
  // files there would be replayed into the copy, so they refuse it as well.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (SomethingAt(made.file + suffix)) {
      Say(why, "a file this library did not make stands at " + made.file + suffix);
      Abandon(hold.get(), folders);
      return MERGE_ERR_PARAM;
    }
  }
  // Claim the name atomically: O_EXCL fails if a file appeared meanwhile.
  const int fd = open(made.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  MarkedFile copyFile;
  hold->record.folders = folders;
  if (fd < 0 || !CopyIdentityOf(made.file, &copyFile.identity) ||
      (hold->record.files.push_back(copyFile), !WriteAll(hold->markerFd, MarkerText(hold->record)))) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
      unlink(made.file.c_str());
    }
    Say(why, "cannot create " + made.file + ": " + strerror(error));
    Abandon(hold.get(), folders);
    return error == EEXIST ? MERGE_ERR_PARAM : CodeOfErrno(error);
  }
  close(fd);

  rc = BackupIntoFile(hold->destination, made.file, CopyTarget::kPrivateFile, why);
  // The version the copy holds; the copy back compares against it.
  if (rc == SQLITE_OK) hold->dataVersion = DataVersion(hold->destination);
  if (rc == SQLITE_OK && !IdentityOf(destination, &hold->identity)) {
    rc = SQLITE_CANTOPEN;
    Say(why, "the destination " + destination + " vanished while it was copied");
  }
  if (rc != SQLITE_OK) {
    DeleteCopyFiles(made.file);
    Abandon(hold.get(), folders);
    return rc;
  }
  made.createdFolders = folders;
  made.hold = hold;
  *copy = made;
  return SQLITE_OK;
}

PendingCopyBack::PendingCopyBack() = default;

PendingCopyBack::~PendingCopyBack() { Abandon(); }

PendingCopyBack::PendingCopyBack(PendingCopyBack&& other) noexcept { *this = std::move(other); }

PendingCopyBack& PendingCopyBack::operator=(PendingCopyBack&& other) noexcept {
  if (this != &other) {
    Abandon();
    source_ = other.source_;
    target_ = other.target_;
    backup_ = other.backup_;
    hold_ = std::move(other.hold_);
    destination_ = std::move(other.destination_);
    other.source_ = nullptr;
    other.target_ = nullptr;
    other.backup_ = nullptr;
  }
  return *this;
}

void PendingCopyBack::Abandon() {
  // Finishing a backup that has not reached its end rolls the destination's
  // transaction back: nothing of it was written.
  if (backup_) sqlite3_backup_finish(backup_);
  backup_ = nullptr;
  if (target_) sqlite3_close_v2(target_);
  target_ = nullptr;
  if (source_) sqlite3_close_v2(source_);
  source_ = nullptr;
  hold_.reset();
}

int BeginCopyBack(const WorkingCopy& copy, const std::string& destination,
                  PendingCopyBack* pending, std::string* why) {
  pending->Abandon();
  WorkingCopyHold* hold = copy.hold.get();
  if (hold == nullptr || hold->destination == nullptr) {
    Say(why, "no working copy to put back");
    return SQLITE_MISUSE;
  }
  int rc = OpenDatabaseReadOnly(copy.file, &pending->source_);
  if (rc != SQLITE_OK) {
    Say(why, "cannot open the working copy " + copy.file + ": " + sqlite3_errstr(rc));
    return rc;
  }
  pending->destination_ = destination;

  FileIdentity now;
  if (!IdentityOf(destination, &now)) {
    Say(why, "the destination " + destination + " is gone; it is not made again");
    pending->Abandon();
    return SQLITE_CANTOPEN;
  }
  // Another file than the one copied is overwritten knowingly, without the
  // check: nothing of it was seen. It is opened without SQLITE_OPEN_CREATE.
  const bool watched = destination == copy.destination || SameFile(now, hold->identity);
  sqlite3* target = hold->destination;
  if (!watched) {
    rc = sqlite3_open_v2(FileNameForSQLite(destination).c_str(), &pending->target_,
                         SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      Say(why, "cannot open " + destination + ": " + ErrorOf(pending->target_, rc));
      pending->Abandon();
      return rc;
    }
    sqlite3_busy_timeout(pending->target_, kWorkingCopyBusyTimeoutMs);
    target = pending->target_;
  }
  // An empty copy (of an empty destination the merge added nothing to) has
  // nothing to put back; a backup of it would commit at its first step,
  // before the check below. Finishing it does nothing.
  if (PageCount(pending->source_) == 0) return SQLITE_OK;

  pending->backup_ = sqlite3_backup_init(target, "main", pending->source_, "main");
  if (pending->backup_ == nullptr) {
    rc = sqlite3_errcode(target);
    Say(why, "cannot put the working copy back: " + ErrorOf(target, rc));
    pending->Abandon();
    return rc;
  }
  // A first step of no pages takes the destination's write lock: from here
  // on nobody else can commit, so what is checked now stays true.
  rc = sqlite3_backup_step(pending->backup_, 0);
  if (rc == SQLITE_OK && watched) {
    FileIdentity locked;
    if (!IdentityOf(destination, &locked)) {
      rc = SQLITE_CANTOPEN;
      Say(why, "the destination " + destination + " is gone; it is not made again");
    } else if (DataVersion(hold->destination) != hold->dataVersion ||
               !Unchanged(locked, hold->identity)) {
      rc = SQLITE_BUSY;
      Say(why, "another program wrote to " + destination +
                   " while the merge ran; the merge was not put back over it");
    }
  } else if (rc != SQLITE_OK) {
    Say(why, "cannot lock " + destination + " to put the working copy back: " +
                 sqlite3_errstr(rc));
  }
  if (rc != SQLITE_OK) {
    pending->Abandon();
    return rc;
  }
  if (watched) pending->hold_ = copy.hold;
  return SQLITE_OK;
}

int FinishCopyBack(PendingCopyBack* pending, std::string* why) {
  if (pending->backup_ == nullptr) {
    const bool begun = pending->source_ != nullptr;  // an empty copy: nothing to write
    pending->Abandon();
    if (begun) return SQLITE_OK;
    Say(why, "no copy back was begun");
    return SQLITE_MISUSE;
  }
  int rc = sqlite3_backup_step(pending->backup_, -1);
  const int finish = sqlite3_backup_finish(pending->backup_);
  pending->backup_ = nullptr;
  if (rc == SQLITE_DONE) rc = finish;
  if (rc == SQLITE_OK && pending->hold_) {
    // In step with the destination again (its own write moved the version).
    pending->hold_->dataVersion = DataVersion(pending->hold_->destination);
    IdentityOf(pending->destination_, &pending->hold_->identity);
  }
  if (rc != SQLITE_OK) {
    Say(why, "cannot put the working copy back over " + pending->destination_ + ": " +
                 sqlite3_errstr(rc));
  }
  pending->Abandon();
  return rc;
}

int CopyBackWorkingCopy(const WorkingCopy& copy, const std::string& destination,
                        std::string* why) {
  PendingCopyBack pending;
  const int rc = BeginCopyBack(copy, destination, &pending, why);
  return rc != SQLITE_OK ? rc : FinishCopyBack(&pending, why);
}

int ClaimFileBesideCopy(const WorkingCopy& copy, const std::string& suffix, std::string* path,
                        std::string* why) {
  WorkingCopyHold* hold = copy.hold.get();
  if (hold == nullptr || hold->markerFd < 0 || suffix.empty() || suffix.find('/') != std::string::npos) {
    Say(why, "no working copy to claim a file beside");
    return SQLITE_MISUSE;
  }
  const std::string file = copy.file + suffix;
  for (const MarkedFile& f : hold->record.files) {
    if (f.suffix == suffix) {
      Say(why, file + " is claimed already");
      return SQLITE_MISUSE;
    }
  }
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    Say(why, error == EEXIST ? "a file this library did not make stands at " + file
                             : "cannot create " + file + ": " + strerror(error));
    return error == EEXIST ? MERGE_ERR_PARAM : CodeOfErrno(error);
  }
  close(fd);
  MarkedFile marked;
  marked.suffix = suffix;
  if (!CopyIdentityOf(file, &marked.identity)) {
    unlink(file.c_str());
    Say(why, "cannot read back " + file);
    return SQLITE_CANTOPEN;
  }
  hold->record.files.push_back(marked);
  if (!WriteAll(hold->markerFd, MarkerText(hold->record))) {
    const int error = errno;
    hold->record.files.pop_back();
    unlink(file.c_str());
    Say(why, "cannot write " + hold->marker + ": " + strerror(error));
    return CodeOfErrno(error);
  }
  *path = file;
  return SQLITE_OK;
}

void RemoveWorkingCopy(const WorkingCopy& copy) {
  if (copy.file.empty()) return;
  if (copy.hold) {
    copy.hold->CloseDestination();
    for (const MarkedFile& f : copy.hold->record.files) {
      if (!f.suffix.empty()) DeleteCopyFiles(copy.file + f.suffix);
    }
  }
  DeleteCopyFiles(copy.file);
  if (copy.hold) copy.hold->ReleaseMarker(true);
  RemoveFolders(copy.createdFolders);
}

}  // namespace corvane
