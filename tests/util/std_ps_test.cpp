#include "corvane/std_ps.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane/std_objc_native.h"
#include "platform/task.h"
#include "support/test_support.h"

namespace {

using corvane_test::TempDir;

// Children started by a test under names of their own (links to sleep);
// every one still running is killed and reaped at the end.
class Children {
 public:
  ~Children() {
    // SIGKILL cannot be caught, so the blocking wait need not last out the 30 s sleep. This body
    // runs before dir_ is destroyed, so the children end before their links go.
    for (int pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Starts "sleep 30" under the short name name; returns its pid.
  int StartAs(const std::string& name) {
    // Linux takes a process's short name from the last part of the path that was executed, so
    // starting sleep through this link gives it the name under test.
    std::string link = dir_.file(name);
    EXPECT_EQ(::symlink("/bin/sleep", link.c_str()), 0) << name;
    int pid = -1;
    EXPECT_TRUE(corvane::platform::Spawn(link, {name, "30"}, pid)) << name;
    // A failed start leaves pid at -1. Tracking that would be disastrous, as kill(-1, ...) signals
    // every process the user may signal.
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Reaps pid; returns its raw status. The child is no longer tracked.
  int Reap(int pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Once reaped, the number may be given to an unrelated process, which the destructor would
    // then kill. The pid must be one that is still tracked, because erase needs an element that
    // was found.
    pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
    return status;
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. If the child has ended, this call
  // reaps it and returns its pid.
  bool Running(int pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

 private:
  TempDir dir_;
  std::vector<int> pids_;
};

std::string Unique(const std::string& prefix) { return prefix + std::to_string(::getpid()); }

TEST(Process, SystemRunsAShellLineAndReportsItsStatus) {
  int pid = -1, status = -1;
  // The return value tells whether the shell could be started; the command's own result arrives in
  // status.
  EXPECT_EQ(STD_OBJC_System("exit 3", &pid, true, &status), 0);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  EXPECT_EQ(STD_OBJC_System("no-such-program-corvane", nullptr, true, &status), 0);
  // 127 is the shell's exit code for a command it cannot find, so the launch itself still counts
  // as a success.
  EXPECT_EQ(WEXITSTATUS(status), 127);

  // The value -7 acts as a marker: a null command must leave both outputs as they were.
  pid = status = -7;
  EXPECT_EQ(STD_OBJC_System(nullptr, &pid, true, &status), -1);
  EXPECT_EQ(pid, -7);
  EXPECT_EQ(status, -7);

  // Not waiting: status 0 and the caller reaps the child.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(STD_OBJC_System("sleep 0.3; exit 4", &pid, false, &status), 0);
  // The command sleeps for 300 ms, so a return within 250 ms shows that the call did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(Process, SystemGivesNoStatusForAChildTheKernelReaped) {
  // A host that ignores SIGCHLD: the child is reaped as it ends, and what it
  // exited with is lost; that must not read as an exit with 0.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  int pid = -1, status = 0;
  const int rc = STD_OBJC_System("exit 3", &pid, true, &status);
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(WIFEXITED(status));
  EXPECT_FALSE(WIFSIGNALED(status));
}

TEST(Process, CreateProcessWaitsWhenAsked) {
  int pid = -1;
  // True although the command exits with 3: the result speaks of the launch and not of the exit
  // code.
  EXPECT_TRUE(ps_createProcess("exit 3", &pid, true));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_TRUE(ps_createProcess("exit 0", &pid, false));
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(Process, KillAllMatchesTheExactNameOnly) {
  Children children;
  // Linux keeps 15 bytes of a process name. Three letters, at most 7 pid digits and the added "x"
  // make 11, so none of these names is cut.
  const std::string name = Unique("cvk");
  const int exact = children.StartAs(name);
  const int longer = children.StartAs(name + "x");
  const int prefix = children.StartAs("x" + name);
  ASSERT_GT(exact, 0);
  ASSERT_GT(longer, 0);
  ASSERT_GT(prefix, 0);
  EXPECT_TRUE(ps_ExistProcess(name.c_str()));

  EXPECT_TRUE(ps_killAllProcess(name.c_str()));
  // Reaping comes before the last existence check because an ended child stays in the process
  // table under its name until it is waited for.
  int status = children.Reap(exact);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(children.Running(longer));
  EXPECT_TRUE(children.Running(prefix));
  EXPECT_FALSE(ps_ExistProcess(name.c_str()));

  // Nothing left by that name: still a success.
  EXPECT_TRUE(ps_killAllProcess(name.c_str()));
  EXPECT_FALSE(ps_killAllProcess(""));
  EXPECT_FALSE(ps_killAllProcess(nullptr));
  EXPECT_TRUE(children.Running(longer));
}

TEST(Process, NamesWithShellCharactersAreJustNames) {
  Children children;
  const std::string name = Unique("a b;c");
  const int pid = children.StartAs(name);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ps_ExistProcess(name.c_str()));
  // A lookup that split the name at its blank would find "a" here.
  EXPECT_FALSE(ps_ExistProcess("a"));
  EXPECT_TRUE(ps_killAllProcess(name.c_str()));
  EXPECT_EQ(WTERMSIG(children.Reap(pid)), SIGTERM);
}

TEST(Process, ShortNamesHoldFifteenBytes) {
  Children children;
  // The prefix is exactly 15 bytes long, so the kept name is the prefix alone and the pid digits
  // are lost. The full name therefore matches nothing.
  const std::string name = Unique("corvanelongname");  // longer than 15
  ASSERT_GT(name.size(), 15u);
  const int pid = children.StartAs(name);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ps_ExistProcess(name.c_str()));
  EXPECT_TRUE(ps_ExistProcess(name.substr(0, 15).c_str()));
  EXPECT_FALSE(STD_OBJC_ProcessExist(""));
}

TEST(Process, KillAllSkipsItsOwnProcess) {
  // The test runs on the main thread, whose name is the process's name.
  char saved[17] = {};
  // The name is saved and put back at the end because it belongs to the test process itself.
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  const std::string name = Unique("cvself");
  ASSERT_EQ(::prctl(PR_SET_NAME, name.c_str()), 0);
  EXPECT_TRUE(ps_ExistProcess(name.c_str()));
  EXPECT_TRUE(ps_killAllProcess(name.c_str()));  // a SIGTERM here would end the test
  ::prctl(PR_SET_NAME, saved);
}

TEST(Process, KillByPidRefusesGroupsAndReportsTheSignal) {
  Children children;
  const int pid = children.StartAs(Unique("cvp"));
  ASSERT_GT(pid, 0);
  // To kill(), 0 means the caller's group, -1 every process it may signal, and -pid the group with
  // that id. Each reaches beyond one process and must be refused.
  for (int bad : {0, -1, -pid}) {
    EXPECT_FALSE(ps_killProcess(bad)) << bad;
    EXPECT_FALSE(STD_OBJC_KillProcessByPid(bad)) << bad;
  }
  EXPECT_TRUE(children.Running(pid));
  EXPECT_TRUE(STD_OBJC_KillProcessByPid(pid));
  EXPECT_EQ(WTERMSIG(children.Reap(pid)), SIGTERM);
  EXPECT_FALSE(ps_killProcess(pid));  // reaped: no such process

  const int other = children.StartAs(Unique("cvq"));
  ASSERT_GT(other, 0);
  // The two calls differ in strength: this one sends SIGKILL, while STD_OBJC_KillProcessByPid
  // sends SIGTERM.
  EXPECT_TRUE(ps_killProcess(other));
  EXPECT_EQ(WTERMSIG(children.Reap(other)), SIGKILL);
}

TEST(Process, StubsChangeNothing) {
  // The list starts with entries to show that the call clears it and does not merely leave it
  // alone.
  std::vector<int> ids{1, 2};
  EXPECT_TRUE(ps_getAllProcessID(ids));
  EXPECT_TRUE(ids.empty());
  std::string text = "keep";
  EXPECT_FALSE(ps_getProcessNameByID(1, text));
  EXPECT_FALSE(ps_getEnv("HOME", text));
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(ps_addEnv("CORVANE_X", "1"));
  EXPECT_EQ(::getenv("CORVANE_X"), nullptr);
  EXPECT_EQ(ps_loadLibrary("libc.so.6"), nullptr);
  EXPECT_EQ(ps_getProcAddress(static_cast<void*>(nullptr), "x"), nullptr);
  EXPECT_EQ(ps_getProcAddress("libc.so.6", 1), nullptr);
  std::vector<std::string> a{"x"}, b{"y"};
  EXPECT_FALSE(ps_killProcessWhenPathInFolder(a, b));
  EXPECT_FALSE(ps_ExistProcess(""));
  EXPECT_FALSE(ps_ExistProcess(nullptr));
}

}  // namespace
