#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fd_guard.h"

namespace corvane::platform {
namespace {

std::atomic<OpenTempFn> g_openTemp{nullptr};
std::atomic<unsigned> g_tempCounter{0};

int OpenNewTemp(const char* path) {
  // O_EXCL makes a name taken since the check fail with EEXIST, which ReplaceFileWith answers by
  // trying another name.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// O_NONBLOCK: a FIFO without a reader fails at once instead of blocking.
bool WriteInPlace(const std::string& path, const FdWriter& write) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (!write(fd.get())) return false;
  return fd.Close();
}

}  // namespace

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: some file systems refuse fsync on folders.
  (void)::fsync(fd);
  ::close(fd);
}

void SyncFolderOf(const std::string& path) { SyncFolder(FolderOf(path)); }

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress counts as a failure; otherwise this loop could spin forever.
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::vector<unsigned char>& out, size_t maxSize) {
  out.clear();
  unsigned char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Subtracting avoids overflow, as out never holds more than maxSize. With maxSize 100 and 90
    // bytes held, 10 more fit and 11 fail; out then keeps the 90.
    if (static_cast<size_t>(n) > maxSize - out.size()) return false;
    out.insert(out.end(), chunk, chunk + n);
  }
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, size_t maxSize) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st;
  // Checks the open descriptor, not the path, so the file tested is the one that gets read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<unsigned long long>(st.st_size) > maxSize) return false;
  // The size is only a hint for the allocation: the file may still grow, so ReadAll applies
  // maxSize again.
  out.reserve(static_cast<size_t>(st.st_size));
  return ReadAll(fd.get(), out, maxSize);
}

void KeepOwner(int fd, const struct stat& st) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

bool CopyAll(int in, int out) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

std::string UnusedSiblingPath(const std::string& path) {
  const std::string prefix =
      FolderOf(path) + "/.corvane-" + std::to_string(::getpid()) + "-";
  for (;;) {
    // The atomic counter gives concurrent callers in this process different names.
    std::string candidate = prefix + std::to_string(g_tempCounter.fetch_add(1));
    struct stat st;
    // Any other failure (ENOTDIR, EACCES, ENAMETOOLONG) will not change on a
    // retry: give the name back and let the caller's own call report it.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

bool ReplaceFileWith(const std::string& givenPath, const FdWriter& write, int modeIfNew) {
  if (givenPath.empty()) return false;
  std::string path = givenPath;
  struct stat st;
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
      exists = ::stat(path.c_str(), &st) == 0;
    } else {
      exists = true;
    }
  }
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(path, write);
  // The rename below needs only the folder's permission: a file that could
  // not be opened for writing (one its owner made read-only) stays as it is.
  if (exists && ::access(path.c_str(), W_OK) != 0) return false;

  OpenTempFn openTemp = g_openTemp.load();
  if (openTemp == nullptr) openTemp = OpenNewTemp;
  std::string temp;
  int rawFd = -1;
  for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
    temp = UnusedSiblingPath(path);
    rawFd = openTemp(temp.c_str());
    if (rawFd < 0 && errno != EEXIST) return false;
  }
  if (rawFd < 0) return false;
  FdGuard fd(rawFd);

  bool ok = write(fd.get());
  // The owner first: a change of owner clears set-id bits that fchmod sets.
  if (ok && exists) KeepOwner(fd.get(), st);
  if (ok && exists) ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
  if (ok && !exists && modeIfNew >= 0) ok = ::fchmod(fd.get(), modeIfNew & 07777) == 0;
  if (ok) ok = ::fsync(fd.get()) == 0;
  if (!fd.Close()) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolder(FolderOf(path));
  return true;
}

bool ReplaceFileContents(const std::string& path, const void* data, size_t size) {
  return ReplaceFileWith(path, [data, size](int fd) { return WriteAll(fd, data, size); });
}

void SetOpenTempForTesting(OpenTempFn fn) { g_openTemp.store(fn); }

}  // namespace corvane::platform
