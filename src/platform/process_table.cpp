/*
 * Reads process names and the program's own path from /proc. ListProcesses passes each entry name
 * through ParsePid and then asks ReadComm for the name; a process whose name cannot be read is
 * skipped, and the scan goes on.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvane::platform {
namespace {

// A /proc entry name that is a whole positive decimal pid.
bool ParsePid(const char* text, int& pid) {
  // Rejects the leading spaces, signs and zeros that strtol would accept.
  if (*text < '1' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Text such as "12a" stops strtol early, and a value above the largest int would not survive the
  // cast.
  if (errno != 0 || *end != '\0' || value > 0x7fffffffL) return false;
  pid = static_cast<int>(value);
  return true;
}

bool ReadComm(int pid, std::string& name) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  name.assign(buffer, static_cast<size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return true;
}

}  // namespace

bool ListProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    int pid;
    if (!ParsePid(entry->d_name, pid)) continue;
    std::string name;
    if (ReadComm(pid, name)) out.push_back({pid, std::move(name)});
  }
  ::closedir(dir);
  return true;
}

std::string SelfExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) return std::string();
    // readlink cuts a long path silently and adds no terminator, so a full buffer may mean a cut
    // path: 255 bytes in 256 is accepted, 256 is retried with 512.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace corvane::platform
