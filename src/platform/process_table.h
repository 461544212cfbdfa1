// The process table and the running program, from /proc: the stand-in for
// the kernel's process list and the main bundle's executable path.
//
// A process's short name is the kernel's "comm": the base name of the file
// it was started from, cut to 15 bytes on Linux (macOS keeps 16), so a longer
// name never equals a user process's short name. (Only kernel threads show
// longer ones.)
#pragma once

#include <string>
#include <vector>

namespace corvane::platform {

constexpr size_t kProcessNameMax = 15;

struct ProcessEntry {
  int pid;
  std::string name;  // short name: at most kProcessNameMax bytes for user processes
};

// Every process visible in /proc (processes that end during the scan are
// left out). False when /proc cannot be listed.
[[nodiscard]] bool ListProcesses(std::vector<ProcessEntry>& out);

// The absolute path of the running executable; empty when unknown.
std::string SelfExecutablePath();

}  // namespace corvane::platform
