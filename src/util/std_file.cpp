// File and folder essentials (see corvane/std_file.h).
#include "corvane/std_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "corvane/std_path.h"
#include "platform/fd_guard.h"
#include "platform/file_io.h"

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NothingAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The folder that holds path, for creating siblings next to it.
std::string FolderOf(const std::string& path) {
  std::string parent;
  if (!STD_PATH_GetUpFolderA(path, parent)) return ".";
  return parent;
}

// Removes the entry name inside the open folder dirFd, depth-first for a
// folder. Never follows a symbolic link; goes on past failures.
void RemoveEntryAt(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dirFd, name, 0);
    return;
  }
  // O_NOFOLLOW: a folder swapped for a link after the stat is not entered.
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<std::string> entries;
    const int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir != nullptr) {
      while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.push_back(entryName);
      }
      closedir(dir);
    } else if (listFd >= 0) {
      close(listFd);
    }
    for (const std::string& entry : entries) RemoveEntryAt(fd, entry.c_str());
    close(fd);
  }
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

bool STD_FILE_EnsureDirExistA(std::string folder) {
  STD_PATH_RemoveSlashA(folder);
  if (folder.empty()) return false;
  if (IsDirectory(folder)) return true;
  for (std::string::size_type i = 1; i < folder.size(); ++i) {
    if (folder[i] != '/') continue;
    const std::string prefix = folder.substr(0, i);
    if (IsDirectory(prefix)) continue;
    // Another process may create it meanwhile: EEXIST is fine, the final
    // test decides.
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  mkdir(folder.c_str(), 0755);
  return IsDirectory(folder);
}

bool STD_FILE_CopyFileA(std::string source, std::string destination, bool /*flag*/) {
  STD_PATH_FormatA(source);
  STD_PATH_FormatA(destination);
  if (source.empty() || destination.empty()) return false;

  // O_NONBLOCK: a FIFO is refused below instead of waited on for a writer.
  corvane::platform::FdGuard in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return false;
  struct stat sourceStat;
  if (fstat(in.get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) return false;

  // The file whose place the copy takes: the destination itself, or the file
  // a symbolic link at the destination points to (the link stays).
  std::string target = destination;
  mode_t mode = sourceStat.st_mode & 0777;
  struct stat destStat;
  bool replacing = false;
  if (stat(destination.c_str(), &destStat) == 0) {
    if (destStat.st_dev == sourceStat.st_dev && destStat.st_ino == sourceStat.st_ino)
      return true;  // onto itself: already a copy
    if (!S_ISREG(destStat.st_mode)) return false;  // never replace a folder or a device
    mode = destStat.st_mode & 07777;
    replacing = true;
    // The rename below needs only the folder's permission: a destination
    // that could not be opened for writing (made read-only) stays as it is.
    if (access(destination.c_str(), W_OK) != 0) return false;
    struct stat linkStat;
    if (lstat(destination.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(destination.c_str(), resolved) == nullptr) return false;
      target = resolved;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  const std::string folder = FolderOf(target);
  std::string temp = folder;
  STD_PATH_AddSlashA(temp);
  // A fixed short name: one built from the target's would pass the file
  // system's name limit for targets with long names.
  temp += ".corvane-copy-XXXXXX";
  std::vector<char> tempName(temp.begin(), temp.end());
  tempName.push_back('\0');
  corvane::platform::FdGuard out(mkostemp(tempName.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  temp = tempName.data();

  bool ok = corvane::platform::CopyAll(in.get(), out.get());
  in.Close();
  if (ok && replacing) corvane::platform::KeepOwner(out.get(), destStat);
  ok = ok && fchmod(out.get(), mode) == 0;
  ok = ok && fsync(out.get()) == 0;
  ok = out.Close() && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  corvane::platform::SyncFolder(folder);
  return true;
}

bool STD_FILE_DeleteFileA(std::string path) {
  STD_PATH_FormatA(path);
  if (path.empty()) return false;
  return unlink(path.c_str()) == 0;
}

bool STD_FILE_DeleteDirA(std::string folder) {
  STD_PATH_RemoveSlashA(folder);
  // Refuse the root and any path whose last part is "." or "..": removing
  // those would reach far beyond what the caller named.
  const std::string last = folder.substr(folder.rfind('/') == std::string::npos
                                             ? 0
                                             : folder.rfind('/') + 1);
  if (folder.empty() || folder == "/" || last.empty() || last == "." || last == "..") {
    return false;
  }
  if (NothingAt(folder)) return true;
  const std::string parent = FolderOf(folder);
  const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return NothingAt(folder);
  RemoveEntryAt(parentFd, last.c_str());
  close(parentFd);
  return NothingAt(folder);
}
