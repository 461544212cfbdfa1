#include "util/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "corvane/std_file.h"
#include "platform/fd_guard.h"
#include "platform/file_io.h"

namespace corvane::util {
namespace {

// Gathers the names before anything is copied, so no directory stream stays open during the
// recursion.
bool EntryNames(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return true;
}

bool CopyRegular(const std::string& source, const std::string& destination) {
  struct stat existing;
  if (::lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return false;
  // O_NOFOLLOW | O_NONBLOCK: an entry swapped for a link or a FIFO since it
  // was examined is neither followed nor waited on.
  platform::FdGuard in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat st;
  return ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         platform::ReplaceFileWith(
             destination, [&in](int out) { return platform::CopyAll(in.get(), out); },
             static_cast<int>(st.st_mode & 07777));
}

bool CopyLink(const std::string& source, const std::string& destination) {
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(source.c_str(), target.data(), target.size() - 1);
  if (n < 0) return false;
  target[static_cast<size_t>(n)] = '\0';
  if (::symlink(target.data(), destination.c_str()) == 0) return true;
  struct stat existing;
  if (errno != EEXIST || ::lstat(destination.c_str(), &existing) != 0 ||
      S_ISDIR(existing.st_mode)) {
    return false;
  }
  // The file the link names stands there: replacing it would leave a link
  // to nothing (or to itself) in its place and lose its contents.
  struct stat named;
  if (::stat(source.c_str(), &named) == 0 && named.st_dev == existing.st_dev &&
      named.st_ino == existing.st_ino) {
    return false;
  }
  // Replace a file or link standing there in one step.
  std::string temp = platform::UnusedSiblingPath(destination);
  if (::symlink(target.data(), temp.c_str()) != 0) return false;
  if (::rename(temp.c_str(), destination.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

bool CopyFolder(const std::string& source, const std::string& destination, mode_t mode) {
  bool created = ::mkdir(destination.c_str(), 0700) == 0;
  if (!created) {
    struct stat existing;
    if (errno != EEXIST || ::lstat(destination.c_str(), &existing) != 0 ||
        !S_ISDIR(existing.st_mode)) {
      return false;
    }
  }
  std::vector<std::string> names;
  bool ok = EntryNames(source, names);
  for (const std::string& name : names) {
    if (!CopyTree(source + "/" + name, destination + "/" + name)) ok = false;
  }
  // Set last, so a read-only folder could still be filled; a folder that
  // already stood there keeps its own mode.
  if (created && ::chmod(destination.c_str(), mode & 07777) != 0) ok = false;
  // The entries made in it (folders, links) survive a power cut only once
  // it is synced; the caller syncs the folder that holds it.
  if (ok) platform::SyncFolder(destination);
  return ok;
}

}  // namespace

bool CopyTree(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return CopyFolder(source, destination, st.st_mode);
  if (S_ISREG(st.st_mode)) return CopyRegular(source, destination);
  if (S_ISLNK(st.st_mode)) return CopyLink(source, destination);
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(destination.c_str(), st.st_mode & 07777) == 0) return true;
    struct stat existing;
    // A FIFO already standing there counts as copied and keeps its own mode.
    return errno == EEXIST && ::lstat(destination.c_str(), &existing) == 0 &&
           S_ISFIFO(existing.st_mode);
  }
  return false;  // devices and sockets are never copied
}

// Compares resolved paths as text. If path does not exist, its parent is resolved and the last
// part appended, so "new" is judged as the current folder plus "/new". False also covers a folder
// or parent that cannot be resolved.
bool LiesWithin(const std::string& path, const std::string& folder) {
  char resolvedFolder[PATH_MAX];
  if (::realpath(folder.c_str(), resolvedFolder) == nullptr) return false;
  char resolved[PATH_MAX];
  std::string full;
  if (::realpath(path.c_str(), resolved) != nullptr) {
    full = resolved;
  } else {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::realpath(parent.c_str(), resolved) == nullptr) return false;
    full = std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  std::string base = resolvedFolder;
  if (full == base) return true;
  // The slash makes the match end at a whole name; without it "/a/bc" would count as lying within
  // "/a/b".
  if (base != "/") base += '/';
  return full.compare(0, base.size(), base) == 0;
}

bool MoveTree(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && LiesWithin(destination, source)) {
    struct stat dst;
    // Renaming onto itself is allowed (nothing changes); into itself is not.
    if (::lstat(destination.c_str(), &dst) == 0 && dst.st_dev == st.st_dev &&
        dst.st_ino == st.st_ino) {
      return true;
    }
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link moved onto the file it names would replace that file with a
    // link to nothing.
    struct stat named, dst;
    if (::stat(source.c_str(), &named) == 0 && ::lstat(destination.c_str(), &dst) == 0 &&
        named.st_dev == dst.st_dev && named.st_ino == dst.st_ino) {
      return false;
    }
  }
  if (::rename(source.c_str(), destination.c_str()) == 0) {
    platform::SyncFolderOf(destination);
    platform::SyncFolderOf(source);
    return true;
  }
  if (errno != EXDEV) return false;

  std::string temp = platform::UnusedSiblingPath(destination);
  if (!CopyTree(source, temp) || ::rename(temp.c_str(), destination.c_str()) != 0) {
    STD_FILE_DeleteDirA(temp);
    return false;
  }
  // The copy is kept before the source goes: a power cut in between leaves
  // both, never neither.
  platform::SyncFolderOf(destination);
  return STD_FILE_DeleteDirA(source);
}

}  // namespace corvane::util
