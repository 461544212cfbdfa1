#include "merge/db/DatabaseFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd_guard.h"

namespace corvane {
namespace dbfiles {
namespace {

// SQLite's unix locking protocol (os_unix.c): the database file's lock bytes
// start at the PENDING byte (1 GiB), then RESERVED, then a 510-byte SHARED
// range; the -shm's dead man switch is byte 120 + 8.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kDatabaseLockBytes = 512;
constexpr off_t kShmDeadManSwitch = 128;

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

bool StatOf(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether any descriptor of this process is open on one of files. Closing a
// descriptor of our own on such a file would drop every POSIX lock this
// process's SQLite connections hold on it, so then nothing is touched.
bool ProcessHasOpen(const std::vector<struct stat>& files) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return true;  // cannot tell: assume it has
  bool found = false;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || fd == own) continue;
    // Through the descriptor's /proc link, not fstat: the descriptor is
    // another thread's, which may close it meanwhile (the link then fails).
    struct stat st;
    if (stat(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), &st) != 0) continue;
    for (const struct stat& f : files)
      if (SameFile(st, f)) found = true;
    if (found) break;
  }
  closedir(dir);
  return found;
}

// An exclusive open-file-description lock on [start, start + length) of fd,
// or false when another connection holds any part of it.
bool LockExclusive(int fd, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Proof, while it lives, that no connection uses the database at base or its
// side files (see the header). Closing the descriptors releases the locks.
class LastUser {
 public:
  explicit LastUser(const std::string& base) {
    struct stat db, side;
    if (!StatOf(base, &db) || !S_ISREG(db.st_mode)) return;
    std::vector<struct stat> files{db};
    if (StatOf(base + "-wal", &side)) files.push_back(side);
    const bool haveShm = StatOf(base + "-shm", &side);
    if (haveShm) files.push_back(side);
    if (ProcessHasOpen(files)) return;
    // A database this user may not write cannot take a write lock; the -shm's
    // dead man switch alone then proves it.
    db_ = open(base.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (db_ >= 0 && !LockExclusive(db_, kPendingByte, kDatabaseLockBytes)) return;
    if (haveShm) {
      shm_ = open((base + "-shm").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (shm_ < 0 || !LockExclusive(shm_, kShmDeadManSwitch, 1)) return;
    }
    proven_ = db_ >= 0 || shm_ >= 0;
  }
  ~LastUser() {
    if (shm_ >= 0) close(shm_);
    if (db_ >= 0) close(db_);
  }
  LastUser(const LastUser&) = delete;
  LastUser& operator=(const LastUser&) = delete;

  bool proven() const { return proven_; }

 private:
  int db_ = -1, shm_ = -1;
  bool proven_ = false;
};

bool IsRegular(const std::string& path, off_t* size = nullptr) {
  struct stat st;
  if (!StatOf(path, &st) || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return StatOf(path, &st);
}

std::string ResolvedPath(const std::string& path) {
  // SQLite names the side files after the database's real path.
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace

int CheckOpenable(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return SQLITE_OK;
  if (why) *why = path + " is " + KindOf(st.st_mode) + ", not a database file";
  return SQLITE_CANTOPEN;
}

namespace {

// The side files this process's read-only connections made, by database:
// (-wal, -shm) made here and not removed yet.
std::mutex& MadeHereMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::pair<bool, bool>>& MadeHere() {
  static std::map<std::string, std::pair<bool, bool>> made;
  return made;
}

}  // namespace

SideFiles BeforeReadOnlyOpen(const std::string& path) {
  SideFiles seen;
  seen.base = ResolvedPath(path);
  const std::string wal = seen.base + "-wal", shm = seen.base + "-shm";
  // Under the record's lock from the first look at the side files on: a
  // connection of another thread that closes meanwhile would otherwise
  // remove the files it made between that look and the record, and this
  // open would take the files it then makes for ones that were there before,
  // and leave them.
  std::lock_guard<std::mutex> lock(MadeHereMutex());
  off_t walSize = -1;
  // An empty -wal beside a -shm nobody holds carries nothing: a reader that
  // was killed left them.
  if (IsRegular(wal, &walSize) && walSize == 0 && IsRegular(shm)) {
    LastUser last(seen.base);
    if (last.proven()) {
      unlink(wal.c_str());
      unlink(shm.c_str());
    }
  }
  seen.walHad = Exists(wal);
  seen.shmHad = Exists(shm);
  // Side files another connection of this process made and still uses are
  // this process's too: the last of its connections to close removes them.
  auto it = MadeHere().find(seen.base);
  if (it != MadeHere().end()) {
    seen.walHad = seen.walHad && !it->second.first;
    seen.shmHad = seen.shmHad && !it->second.second;
  }
  MadeHere()[seen.base] = {!seen.walHad, !seen.shmHad};
  return seen;
}

void AfterReadOnlyClose(const SideFiles& seen) {
  if (seen.base.empty()) return;
  const std::string wal = seen.base + "-wal", shm = seen.base + "-shm";
  std::lock_guard<std::mutex> lock(MadeHereMutex());
  const bool madeWal = !seen.walHad && Exists(wal), madeShm = !seen.shmHad && Exists(shm);
  if (!madeWal && !madeShm) {
    MadeHere().erase(seen.base);
    return;
  }
  LastUser last(seen.base);
  if (!last.proven()) return;  // another connection may hold them: they stay
  MadeHere().erase(seen.base);
  off_t walSize = -1;
  // A -wal with log data in it holds another program's commits.
  bool walGone = !madeWal || (IsRegular(wal, &walSize) && walSize == 0 && unlink(wal.c_str()) == 0);
  // The -shm is only an index of the -wal, rebuilt by the next reader: the
  // one this connection made goes, also beside a -wal that was already there.
  if (madeShm && walGone) unlink(shm.c_str());
}

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether name is one of SQLite's super-journals of the database named base:
// base + "-mj" + six hexadecimal digits + "9" + two more.
bool IsSuperJournalOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 12 || name.compare(0, base.size(), base) != 0) return false;
  const std::string tail = name.substr(base.size());
  if (tail.compare(0, 3, "-mj") != 0 || tail[9] != '9') return false;
  for (size_t i = 3; i < tail.size(); ++i)
    if (i != 9 && !std::isxdigit(static_cast<unsigned char>(tail[i]))) return false;
  return true;
}

}  // namespace

bool InWalMode(const std::string& path) {
  platform::FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  unsigned char header[20] = {};
  const bool read = pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  // Bytes 18 and 19 are the file format's write and read versions: 2 is WAL.
  return read && header[18] == 2 && header[19] == 2;
}

int TextEncodingOf(const std::string& path) {
  platform::FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  unsigned char field[4] = {};
  if (pread(fd.get(), field, sizeof field, 56) != static_cast<ssize_t>(sizeof field)) return 0;
  // Bytes 56 to 59, big-endian.
  const uint32_t encoding = (uint32_t{field[0]} << 24) | (uint32_t{field[1]} << 16) | (uint32_t{field[2]} << 8) | field[3];
  return encoding >= 1 && encoding <= 3 ? static_cast<int>(encoding) : 0;
}

void RemoveOrphanSuperJournals(const std::string& database) {
  const std::string folder = FolderOf(database);
  const size_t slash = database.rfind('/');
  const std::string base = slash == std::string::npos ? database : database.substr(slash + 1);
  std::vector<std::string> supers;
  {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir))
      if (IsSuperJournalOf(e->d_name, base)) supers.push_back(folder + "/" + e->d_name);
    closedir(dir);
  }
  for (const std::string& super : supers) {
    std::string text;
    {
      platform::FdGuard fd(open(super.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < (1 << 20))
        text.append(buffer, static_cast<size_t>(n));
      if (n < 0) continue;
    }
    // The names of the journals it stands for, each ended by a zero byte.
    bool needed = false;
    for (size_t at = 0; at < text.size() && !needed;) {
      const size_t end = text.find('\0', at);
      const std::string journal = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      struct stat st;
      if (!journal.empty() && stat(journal.c_str(), &st) == 0) needed = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!needed) unlink(super.c_str());
  }
}

namespace {

// Whether journal may hold a write to undo: it is there, and neither empty
// nor zeroed at its start (how SQLite ends a journal it keeps, and what it
// never plays back). One that cannot be read may be hot.
bool MayBeHotJournal(const std::string& journal) {
  platform::FdGuard fd(open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno != ENOENT;
  unsigned char first = 0;
  const ssize_t got = pread(fd.get(), &first, 1, 0);
  return got < 0 || (got == 1 && first != 0);
}

}  // namespace

bool ReadableThroughPrivateCopy(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0) {
    return false;
  }
  return !MayBeHotJournal(ResolvedPath(path) + "-journal");
}

int MakePrivateCopy(const std::string& path, std::string* folder, std::string* copy) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-source-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return errno == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  *folder = buffer.data();
  const size_t slash = path.rfind('/');
  *copy = *folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  // The -wal stands beside the file a symbolic link points to.
  const std::string wal = ResolvedPath(path) + "-wal";
  std::error_code ec;
  std::filesystem::copy_file(path, *copy, ec);
  struct stat st;
  if (!ec && lstat(wal.c_str(), &st) == 0) std::filesystem::copy_file(wal, *copy + "-wal", ec);
  if (ec) return ec.value() == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  return SQLITE_OK;
}

}  // namespace dbfiles
}  // namespace corvane
