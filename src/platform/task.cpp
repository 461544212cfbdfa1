#include "platform/task.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/background_queue.h"

extern char** environ;

namespace corvane::platform {

bool Spawn(const std::string& program, const std::vector<std::string>& argv, int& pid) {
  if (program.empty() || argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The host may block or ignore signals; the child should not inherit that.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int rc = posix_spawn(&child, program.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 || child < 1) return false;
  pid = child;
  return true;
}

bool WaitChild(int pid, int* status) {
  if (pid < 1) return false;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return false;
  if (status != nullptr) *status = raw;
  return true;
}

bool LaunchDetached(const std::string& program, const std::vector<std::string>& argv, int* pid) {
  int child = -1;
  if (!Spawn(program, argv, child)) return false;
  // Without a thread to reap it the child still runs, so the launch counts;
  // it then stays a zombie after its end until this process exits.
  (void)PostBackground([child] { WaitChild(child, nullptr); });
  if (pid != nullptr) *pid = child;
  return true;
}

}  // namespace corvane::platform
