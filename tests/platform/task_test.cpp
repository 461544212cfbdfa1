/*
 * Starts real child processes and watches them through waitpid-style results and /proc, then looks
 * for the test's own process in the process listing.
 */
#include "platform/task.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process_table.h"
#include "support/test_support.h"

namespace corvane::platform {
namespace {

// A zombie still has its /proc entry, so this turns false only once the child has been reaped.
bool InProcessTable(int pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(Task, SpawnUsesTheArgumentVectorAsGiven) {
  int pid = -1, status = -1;
  // The "sh" after the script becomes $0 and the last argument $1. Exit code 5 appears only if the
  // space, semicolon and dollar sign arrive unsplit and unexpanded.
  ASSERT_TRUE(Spawn("/bin/sh", {"sh", "-c", "test \"$1\" = 'a b;$x' && exit 5", "sh", "a b;$x"},
                    pid));
  ASSERT_TRUE(WaitChild(pid, &status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_FALSE(WaitChild(pid, &status));  // already reaped
  EXPECT_FALSE(Spawn("/no/such/program", {"x"}, pid));
  EXPECT_FALSE(Spawn("sh", {"sh", "-c", "true"}, pid));  // no PATH search
}

TEST(Task, DetachedChildrenAreReaped) {
  int pid = -1;
  ASSERT_TRUE(LaunchDetached("/bin/true", {"true"}, &pid));
  ASSERT_GT(pid, 0);
  // A zombie would stay in the table until reaped.
  for (int i = 0; i < 300 && InProcessTable(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows about 3 seconds, 300 waits of 10 ms.
  EXPECT_FALSE(InProcessTable(pid));
}

TEST(ProcessTable, ListsThisProcess) {
  std::vector<ProcessEntry> all;
  ASSERT_TRUE(ListProcesses(all));
  const int self = static_cast<int>(::getpid());
  auto it = std::find_if(all.begin(), all.end(), [self](const ProcessEntry& e) { return e.pid == self; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->name, "test_platform");
}

}  // namespace
}  // namespace corvane::platform
