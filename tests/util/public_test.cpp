/*
 * Checks string, file, home-folder and module-path helpers against real files in a temporary
 * folder and the process's own environment. Tests that change HOME, the file-size limit or the
 * SIGXFSZ handler save the old value first and put it back afterwards. The module-path test works
 * in a forked child, so the answer cached there dies with the child.
 */
#include "corvane/Public.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace {

using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::TempDir;

TEST(StringHelpers, ReplaceAllAndByteReversal) {
  struct Case {
    std::string text, search, replacement, expected;
    bool replaced;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa", true},
      {"a-b-c", "-", "", "abc", true},
      {"abc", "x", "y", "abc", false},
      {"abc", "", "y", "abc", false},
      {"abc", "b", "b", "abc", true},
  };
  // Each case is copied because ReplaceAll edits its first argument. Inserted text is not searched
  // again: "aaa" gives six letters and stops. The result reports a match, not a change, so "b" to
  // "b" is true.
  for (auto c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.replaced) << c.expected;
    EXPECT_EQ(c.text, c.expected);
  }

  char bytes[] = "12345678";
  char reversed[9] = {};
  Bit8OnBigChangeLitter(bytes, reversed);
  EXPECT_STREQ(reversed, "87654321");
  // A plain front-to-back copy would overwrite bytes it still has to read and give "87655678".
  Bit8OnBigChangeLitter(bytes, bytes);  // in place
  EXPECT_STREQ(bytes, "87654321");
}

TEST(FileHelpers, DeleteSaveAndMakeFolders) {
  TempDir dir;
  const std::string file = dir.file("data.bin");
  // The zero in the middle shows that the length argument counts, not a terminator.
  const char data[] = {'a', 0, 'b'};
  EXPECT_TRUE(SaveDataToFile(file.c_str(), data, 3));
  EXPECT_EQ(ReadFile(file), std::string(data, 3));
  EXPECT_TRUE(SaveDataToFile(file.c_str(), nullptr, 0));  // emptied
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(SaveDataToFile(dir.file("missing/x").c_str(), data, 3));
  // A null pointer is accepted only with length 0, as above.
  EXPECT_FALSE(SaveDataToFile(file.c_str(), nullptr, 3));
  // The bytes only fail to reach the device when the stream is flushed at
  // close: that failure is reported too.
  EXPECT_FALSE(SaveDataToFile("/dev/full", data, 3));

  EXPECT_EQ(TavikDeleteFile(file.c_str()), 0);
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(TavikDeleteFile(file.c_str()), 0);  // nothing there
  EXPECT_EQ(TavikDeleteFile(nullptr), -1);
  // The target does not exist, so a check that follows links would find nothing to delete. lstat
  // looks at the link itself and proves it is gone.
  const std::string link = dir.file("dangling");
  ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
  EXPECT_EQ(TavikDeleteFile(link.c_str()), 0);
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0);

  const std::string nested = dir.file("a/b/c");
  EXPECT_EQ(MakeSureDirExists(nested.c_str()), 0);
  EXPECT_TRUE(FileExists(nested));
  ASSERT_TRUE(SaveDataToFile(dir.file("a/b/c/f").c_str(), data, 1));
  EXPECT_EQ(TavikDeleteFile(dir.file("a/b/c").c_str()), -1);  // a full folder stays
  EXPECT_EQ(MakeSureDirExists(dir.file("a/b/c/f/g").c_str()), -1);  // a file in the way
  EXPECT_EQ(MakeSureDirExists(nullptr), -1);
}

// A write that fails part way (here a file-size limit standing in for a
// full disk) must leave the file that was there, not a cut one.
TEST(FileHelpers, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const std::string file = dir.file("data.bin");
  ASSERT_TRUE(SaveDataToFile(file.c_str(), "old content", 11));
  const std::string big(4096, 'n');

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // without privileges.
  struct rlimit small = saved;
  small.rlim_cur = 100;
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
  // helper can report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved_ok = SaveDataToFile(file.c_str(), big.data(), static_cast<int>(big.size()));
  // Restored before the checks, so that their output and the later file work are not capped at 100
  // bytes.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(ReadFile(file), "old content");
}

TEST(HomeLibrary, FromHomeOrThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv.
  const std::string home = saved ? saved : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(MakeAbsulutePathByExePath(nullptr), "/some/home/Library/");
  unsetenv("HOME");
  const struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(MakeAbsulutePathByExePath("ignored"), std::string(pw->pw_dir) + "/Library/");
  if (saved) setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(kMacUserLibrary, "/Library/");

  char* exe = GetExePath();
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe[0], 0);
  // Index 260 must lie inside the buffer, so it holds at least 261 bytes; the caller releases it
  // with free.
  EXPECT_EQ(exe[260], 0);
  std::free(exe);
}

// get_module_path keeps its first answer for the whole process, so each
// case runs in a child of its own.
TEST(ModulePath, BundleFolderOfAnyLengthCachedOnce) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 400) deep += "/a-rather-long-folder-name";
  ASSERT_EQ(MakeSureDirExists(deep.c_str()), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetMainBundleFolder(deep.c_str());
    const std::string first = get_module_path();
    SetMainBundleFolder(dir.path().c_str());
    const std::string second = get_module_path();
    // _exit skips destructors and exit handlers: the child must not remove the folder the parent
    // still owns, nor flush copied output twice.
    _exit(first == deep + "/" && second == first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
