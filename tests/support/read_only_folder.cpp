#include "support/read_only_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace corvane_test {
namespace {

// Makes folder read-only for the calling process: a read-only bind mount in
// a mount namespace of its own (root, or a user allowed user namespaces), or
// else, for a user who is not root, the folder's write permission taken away.
// "" on success, else why not.
std::string MakeFolderReadOnly(const std::string& folder) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      // Map this user to itself in the new namespace.
      auto write = [](const std::string& file, const std::string& text) {
        const int fd = open(file.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      write("/proc/self/setgroups", "deny");
      write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    } else if (uid != 0) {
      return chmod(folder.c_str(), 0555) == 0 ? "" : "chmod failed";
    } else {
      return "no mount namespace";
    }
  }
  // Nothing mounted here reaches the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return std::string("mount failed: ") + strerror(errno);
  }
  return "";
}

}  // namespace

// Runs body in a child process in which folder is read-only; body returns ""
// when all was well, else what went wrong. The test is skipped where the
// folder cannot be made read-only.
void WithReadOnlyFolder(const std::string& folder, const std::function<std::string()>& body) {
  std::string said;
  RunInChild(
      [&] {
        std::string why = MakeFolderReadOnly(folder);
        if (why.empty() && access(folder.c_str(), W_OK) == 0 && geteuid() != 0) why = "still writable";
        return why.empty() ? "ran\n" + body() : "skip\n" + why;
      },
      &said);
  if (testing::Test::HasFatalFailure()) return;
  if (said.rfind("skip\n", 0) == 0) GTEST_SKIP() << "cannot make a folder read-only: " << said.substr(5);
  ASSERT_EQ(said.rfind("ran\n", 0), 0u) << said;
  EXPECT_EQ(said.substr(4), "");
}

}  // namespace corvane_test
