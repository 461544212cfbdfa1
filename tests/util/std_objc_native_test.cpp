#include "corvane/std_objc_native.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Native, CreateProcessLaunchesWithOneArgument) {
  TempDir dir;
  // The child writes its argument where the test can see it.
  std::string script = dir.file("echo-arg");
  // $0 is the script's own path, so the output lands beside it as echo-arg.out. printf '%s' adds
  // no newline, which keeps the comparison exact.
  Write(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.out\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The argument holds blanks, a semicolon and a command substitution. It must reach the child as
  // one unchanged $1, which would not happen if a shell parsed it on the way.
  ASSERT_TRUE(STD_OBJC_CreateProcess(script, "one arg; $(no)"));
  // Polls up to 200 times at 10 ms, about 2 s in all, and stops as soon as the output has content.
  for (int i = 0; i < 200 && ReadFile(script + ".out").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(script + ".out"), "one arg; $(no)");

  EXPECT_FALSE(STD_OBJC_CreateProcess(dir.file("missing"), "x"));
  EXPECT_FALSE(STD_OBJC_CreateProcess("", "x"));
}

// The counter is atomic because the task adds to it on one thread while the test reads it on
// another.
void Increment(void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST(Native, AsyncTaskRunsOnAnotherThread) {
  // Static storage keeps the counter valid even if the task runs after the test function has given
  // up waiting and returned.
  static std::atomic<int> runs{0};
  STD_OBJC_ExcuteAsyncTask(Increment, &runs);
  // A null function must be ignored; the count of exactly 1 below includes this call.
  STD_OBJC_ExcuteAsyncTask(nullptr, &runs);
  for (int i = 0; i < 500 && runs.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The extra 20 ms give an unwanted second run time to show before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Native, ExecutablePathAndSystemVersion) {
  std::string exe = STD_OBJC_GetCurrentAppPath();
  EXPECT_EQ(exe, fs::read_symlink("/proc/self/exe").string());
  // This ties the test to the name of its executable: building it under another name makes the
  // check fail.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_util");

  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  // The kernel release and the system name are joined with nothing between them, release first.
  EXPECT_EQ(GetOSXVersion(), std::string(names.release) + names.sysname);
}

TEST(NativeCopy, ReplacesFilesAndFolders) {
  TempDir dir;
  Write(dir.file("a"), "new");
  Write(dir.file("b"), "old");
  ASSERT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("a").c_str(), dir.file("b").c_str()));
  EXPECT_EQ(ReadFile(dir.file("b")), "new");

  // A folder replaces a folder whole: its old entries are gone.
  fs::create_directories(dir.file("src/sub"));
  Write(dir.file("src/sub/f"), "f");
  // The link text is relative and resolves from the folder that holds the link, so the copied link
  // leads to the copied sub/f and not back into src.
  ASSERT_EQ(::symlink("sub/f", dir.file("src/link").c_str()), 0);
  fs::create_directories(dir.file("dst"));
  Write(dir.file("dst/stale"), "stale");
  ASSERT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("src").c_str(), dir.file("dst").c_str()));
  EXPECT_EQ(Names(dir.file("dst")), (std::vector<std::string>{"link", "sub"}));
  EXPECT_EQ(ReadFile(dir.file("dst/sub/f")), "f");
  EXPECT_EQ(fs::read_symlink(dir.file("dst/link")).string(), "sub/f");  // a link stays a link

  // A folder over a file and a file over a folder.
  ASSERT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("src").c_str(), dir.file("b").c_str()));
  // This path can be read only if b, a plain file until now, has become a folder.
  EXPECT_EQ(ReadFile(dir.file("b/sub/f")), "f");
  ASSERT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("a").c_str(), dir.file("b").c_str()));
  EXPECT_EQ(ReadFile(dir.file("b")), "new");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a", "b", "dst", "src"}));
}

TEST(NativeCopy, NeverLosesTheDestination) {
  TempDir dir;
  Write(dir.file("keep"), "keep");
  // A missing source leaves the destination.
  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file("missing").c_str(), dir.file("keep").c_str()));
  EXPECT_EQ(ReadFile(dir.file("keep")), "keep");
  // Onto itself: nothing changes.
  EXPECT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("keep").c_str(), dir.file("keep").c_str()));
  EXPECT_EQ(ReadFile(dir.file("keep")), "keep");
  EXPECT_TRUE(STD_OBJC_FILE_CopyFile(dir.path().c_str(), (dir.path() + "/").c_str()));
  // Into itself: refused.
  fs::create_directories(dir.file("tree"));
  Write(dir.file("tree/x"), "x");
  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file("tree").c_str(), dir.file("tree/copy").c_str()));
  EXPECT_FALSE(fs::exists(dir.file("tree/copy")));
  // A link onto the file or folder it names, or onto a folder holding that:
  // the copy (a link) would replace what it points to. Refused, all stays.
  ASSERT_EQ(::symlink("keep", dir.file("to-keep").c_str()), 0);
  ASSERT_EQ(::symlink("tree", dir.file("to-tree").c_str()), 0);
  ASSERT_EQ(::symlink("tree/x", dir.file("to-x").c_str()), 0);
  for (const auto& [link, target] : {std::pair{"to-keep", "keep"}, {"to-tree", "tree"},
                                     {"to-x", "tree"}}) {
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file(link).c_str(), dir.file(target).c_str()))
        << link;
  }
  EXPECT_EQ(ReadFile(dir.file("keep")), "keep");
  EXPECT_EQ(ReadFile(dir.file("tree/x")), "x");
  // A link over another link to the same file only replaces that link.
  ASSERT_EQ(::symlink("keep", dir.file("to-keep-2").c_str()), 0);
  EXPECT_TRUE(STD_OBJC_FILE_CopyFile(dir.file("to-keep").c_str(), dir.file("to-keep-2").c_str()));
  EXPECT_EQ(ReadFile(dir.file("to-keep-2")), "keep");
  for (const char* link : {"to-keep", "to-keep-2", "to-tree", "to-x"}) fs::remove(dir.file(link));

  // A tree holding what cannot be copied (a socket) fails part-way: the old
  // destination stays and nothing is left beside it.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = dir.file("tree/sock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file("tree").c_str(), dir.file("keep").c_str()));
  ::close(fd);
  EXPECT_EQ(ReadFile(dir.file("keep")), "keep");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"keep", "tree"}));

  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file("keep").c_str(), dir.file("no/such/x").c_str()));
  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(nullptr, dir.file("keep").c_str()));
  EXPECT_FALSE(STD_OBJC_FILE_CopyFile(dir.file("keep").c_str(), nullptr));
}

}  // namespace
