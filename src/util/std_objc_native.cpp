// Native platform helpers (see corvane/std_objc_native.h), over the Linux
// stand-ins of src/platform/.
#include "corvane/std_objc_native.h"

#include <signal.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/std_file.h"
#include "corvane/std_path.h"
#include "platform/background_queue.h"
#include "platform/file_io.h"
#include "platform/os_version.h"
#include "platform/process_table.h"
#include "platform/task.h"
#include "util/file_tree.h"

int STD_OBJC_System(const char* commandLine, int* pid, bool wait, int* status) {
  if (commandLine == nullptr) return -1;
  int child = -1;
  if (!corvane::platform::Spawn("/bin/sh", {"sh", "-c", commandLine}, child)) return -2;
  if (pid != nullptr) *pid = child;
  int raw = 0;
  // A child reaped elsewhere (the kernel does it for a host that ignores
  // SIGCHLD) leaves no status; -1 reads as neither an exit nor a signal, where
  // 0 would read as success.
  if (wait && !corvane::platform::WaitChild(child, &raw)) raw = -1;
  if (status != nullptr) *status = raw;
  return 0;
}

bool STD_OBJC_CreateProcess(std::string program, std::string argument) {
  return corvane::platform::LaunchDetached(program, {program, argument}, nullptr);
}

void STD_OBJC_ExcuteAsyncTask(void (*task)(void*), void* context) {
  if (task == nullptr) return;
  // No thread: the task is not run, as if the queue had dropped it; the
  // caller gets no completion signal in either case.
  (void)corvane::platform::PostBackground([task, context] { task(context); });
}

bool STD_OBJC_KillProcessByPid(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, SIGTERM) == 0;
}

std::string STD_OBJC_GetCurrentAppPath() { return corvane::platform::SelfExecutablePath(); }

bool STD_OBJC_ProcessExist(std::string name) {
  if (name.empty()) return false;
  std::vector<corvane::platform::ProcessEntry> processes;
  if (!corvane::platform::ListProcesses(processes)) return false;
  for (const auto& process : processes) {
    if (process.name == name) return true;
  }
  return false;
}

std::string GetOSXVersion() {
  std::string version = corvane::platform::OsVersionText();
  if (version.empty()) return std::string();
  std::string name = corvane::platform::OsName();
  return version + (name.empty() ? std::string(",") : name);
}

namespace {

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the complete copy at temp in destination's place. A file or link
// over a file or link is one rename; otherwise the two are exchanged, so
// destination is never missing, and the old one is removed afterwards.
// The folder is synced once the copy is there, so that it stays there
// across a power cut.
bool PutInPlace(const std::string& temp, const std::string& destination) {
  struct stat copy, old;
  if (::lstat(destination.c_str(), &old) != 0) {
    if (errno != ENOENT || ::rename(temp.c_str(), destination.c_str()) != 0) return false;
    corvane::platform::SyncFolderOf(destination);
    return true;
  }
  if (::lstat(temp.c_str(), &copy) == 0 && !S_ISDIR(copy.st_mode) && !S_ISDIR(old.st_mode)) {
    if (::rename(temp.c_str(), destination.c_str()) != 0) return false;
    corvane::platform::SyncFolderOf(destination);
    return true;
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    corvane::platform::SyncFolderOf(destination);
    STD_FILE_DeleteDirA(temp);  // now the old destination
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // No exchange on this file system: move the old one aside first.
  std::string aside = corvane::platform::UnusedSiblingPath(destination);
  if (::rename(destination.c_str(), aside.c_str()) != 0) return false;
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    ::rename(aside.c_str(), destination.c_str());
    return false;
  }
  corvane::platform::SyncFolderOf(destination);
  STD_FILE_DeleteDirA(aside);
  return true;
}

}  // namespace

bool STD_OBJC_FILE_CopyFile(const char* sourcePath, const char* destinationPath) {
  if (sourcePath == nullptr || destinationPath == nullptr) return false;
  std::string source = sourcePath, destination = destinationPath;
  STD_PATH_RemoveSlashA(source);
  STD_PATH_RemoveSlashA(destination);
  if (source.empty() || destination.empty()) return false;
  struct stat src, dst;
  if (::lstat(source.c_str(), &src) != 0) return false;
  if (::lstat(destination.c_str(), &dst) == 0 && SameEntry(src, dst)) return true;
  if (S_ISDIR(src.st_mode) && corvane::util::LiesWithin(destination, source)) return false;
  // A link copied onto what it names (or a folder holding that) would
  // replace its own target and leave a dangling link.
  if (S_ISLNK(src.st_mode) && ::lstat(destination.c_str(), &dst) == 0 && !S_ISLNK(dst.st_mode) &&
      corvane::util::LiesWithin(source, destination)) {
    return false;
  }

  std::string temp = corvane::platform::UnusedSiblingPath(destination);
  if (!corvane::util::CopyTree(source, temp) || !PutInPlace(temp, destination)) {
    STD_FILE_DeleteDirA(temp);
    return false;
  }
  return true;
}
