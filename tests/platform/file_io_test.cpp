/*
 * Exercises replacing and reading whole files on a real file system, each test in its own
 * temporary folder. The replace tests check the target's contents and, where a leftover temporary
 * file could show, the number of entries in the folder. One test swaps in its own function for
 * opening the temporary file and must reset it before ending.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace corvane::platform {
namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;

size_t EntryCount(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(FileIo, ReplaceKeepsModeAndFollowsLinks) {
  TempDir dir;
  const std::string real = dir.file("real");
  std::ofstream(real) << "old";
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The link is relative, so it resolves against its own folder and not the working directory.
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);

  ASSERT_TRUE(ReplaceFileContents(dir.file("link"), "new", 3));
  EXPECT_EQ(ReadFile(real), "new");
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays a link
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Just the real file and the link; a temporary file left behind would make three.
  EXPECT_EQ(EntryCount(dir.path()), 2u);

  ASSERT_TRUE(ReplaceFileContents(dir.file("fresh"), "", 0));
  EXPECT_TRUE(corvane_test::FileExists(dir.file("fresh")));
  EXPECT_FALSE(ReplaceFileContents(dir.path(), "x", 1));  // a folder is not replaced
  EXPECT_FALSE(ReplaceFileContents("", "x", 1));
}

TEST(FileIo, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string target = dir.file("t");
  std::ofstream(target) << "keep";
  // /dev/full opens normally but fails each write with ENOSPC, which imitates a full disk after a
  // successful open.
  SetOpenTempForTesting([](const char*) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); });
  EXPECT_FALSE(ReplaceFileContents(target, "changed", 7));
  // The hook is not tied to this test's scope, so it is reset before the checks.
  SetOpenTempForTesting(nullptr);
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(EntryCount(dir.path()), 1u);
}

// A folder that is really a file (or any folder that cannot be examined)
// must fail the write, not search forever for a free sibling name.
TEST(FileIo, ReplaceUnderAFileFailsAtOnce) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "keep";
  EXPECT_FALSE(ReplaceFileContents(dir.file("plain") + "/child", "x", 1));
  EXPECT_EQ(ReadFile(dir.file("plain")), "keep");
}

TEST(FileIo, ReadWholeFileRefusesWhatItCannotHold) {
  TempDir dir;
  std::ofstream(dir.file("f")) << "12345";
  std::vector<unsigned char> out;
  ASSERT_TRUE(ReadWholeFile(dir.file("f"), out, 5));
  EXPECT_EQ(std::string(out.begin(), out.end()), "12345");
  // The limit is inclusive: five bytes fit a limit of 5 above, but not 4.
  EXPECT_FALSE(ReadWholeFile(dir.file("f"), out, 4));
  EXPECT_FALSE(ReadWholeFile(dir.file("missing"), out, 100));
  EXPECT_FALSE(ReadWholeFile(dir.path(), out, 100));
  // Nothing ever opens the other end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadWholeFile(dir.file("fifo"), out, 100));  // returns, never blocks
}

}  // namespace
}  // namespace corvane::platform
