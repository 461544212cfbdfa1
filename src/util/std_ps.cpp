// Process helpers (see corvane/std_ps.h).
#include "corvane/std_ps.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/std_objc_native.h"
#include "platform/process_table.h"
#include "platform/task.h"

bool ps_createProcess(std::string commandLine, int* pid, bool wait) {
  int child = -1;
  // The command is started without waiting, so *pid is already set while the wait below blocks.
  // Success means that the shell was started; the command's exit status is dropped.
  if (STD_OBJC_System(commandLine.c_str(), &child, false, nullptr) != 0 || child < 1) return false;
  if (pid != nullptr) *pid = child;
  if (wait) corvane::platform::WaitChild(child, nullptr);
  return true;
}

bool ps_killProcess(int pid) {
  // kill treats 0 as the caller's whole process group and -1 as every process it may signal, so
  // only positive ids may pass.
  if (pid <= 0) return false;
  return ::kill(pid, SIGKILL) == 0;
}

bool ps_killAllProcess(const char* name) {
  // A null name must be caught before it is compared with a std::string.
  if (name == nullptr || *name == '\0') return false;
  std::vector<corvane::platform::ProcessEntry> processes;
  if (!corvane::platform::ListProcesses(processes)) return false;
  const int self = static_cast<int>(::getpid());
  bool ok = true;
  for (const auto& process : processes) {
    // This process may bear the same name and must not end itself halfway through the list. Names
    // must match in full, and when none does the result is still true.
    if (process.pid == self || process.name != name) continue;
    // A process that ended since the scan needs no signal.
    if (::kill(process.pid, SIGTERM) != 0 && errno != ESRCH) ok = false;
  }
  return ok;
}

bool ps_ExistProcess(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  return STD_OBJC_ProcessExist(name);
}

bool ps_getAllProcessID(std::vector<int>& ids) {
  ids.clear();
  return true;
}

bool ps_getProcessNameByID(int, std::string&) { return false; }

void* ps_loadLibrary(const char*) { return nullptr; }

void* ps_getProcAddress(void*, const char*) { return nullptr; }

void* ps_getProcAddress(const char*, int) { return nullptr; }

bool ps_getEnv(std::string, std::string&) { return false; }

bool ps_addEnv(std::string, std::string) { return false; }

bool ps_killProcessWhenPathInFolder(std::vector<std::string>&, std::vector<std::string>&) {
  return false;
}
