#include "corvane/std_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "corvane/Public.h"
#include "corvane/mbdb.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::TempDir;

namespace {

// The stream is closed when the function returns, so the bytes have left its buffer before the
// call under test opens the file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names in the folder, sorted: shows leftovers such as temporary files.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, the pattern passes through
// all 256 byte values before it repeats, so zero bytes and newlines are covered too.
std::string BinaryBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

TEST(StdFileEnsureDir, CreatesChainAndRefusesFileInTheWay) {
  TempDir dir;
  // Three levels are missing at once, and the trailing slash must not count as a further, nameless
  // level.
  const std::string deep = dir.path() + "/x/y/z/";
  EXPECT_TRUE(STD_FILE_EnsureDirExistA(deep));
  EXPECT_TRUE(fs::is_directory(dir.path() + "/x/y/z"));
  EXPECT_TRUE(STD_FILE_EnsureDirExistA(deep));  // already there
  EXPECT_TRUE(STD_FILE_EnsureDirExistA(dir.path() + "\\x\\w"));

  WriteFile(dir.file("plain"), "data");
  // A plain file fails the call both as the last part of the path and as a part in the middle.
  EXPECT_FALSE(STD_FILE_EnsureDirExistA(dir.file("plain")));
  EXPECT_FALSE(STD_FILE_EnsureDirExistA(dir.file("plain") + "/below"));
  EXPECT_EQ(ReadFile(dir.file("plain")), "data");
  EXPECT_FALSE(STD_FILE_EnsureDirExistA(""));
}

TEST(StdFileCopy, CopiesWholeFilesAndKeepsTheDestinationOnFailure) {
  TempDir dir;
  const std::string dest = dir.file("dest.db");
  WriteFile(dest, "old destination");

  // Missing source and a folder as source: false, destination untouched.
  EXPECT_FALSE(STD_FILE_CopyFileA(dir.file("missing"), dest, false));
  fs::create_directory(dir.file("folder"));
  EXPECT_FALSE(STD_FILE_CopyFileA(dir.file("folder"), dest, false));
  // A FIFO as source is refused at once, never waited on for a writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(STD_FILE_CopyFileA(dir.file("fifo"), dest, false));
  fs::remove(dir.file("fifo"));
  EXPECT_EQ(ReadFile(dest), "old destination");
  // A folder standing at the destination is not replaced.
  WriteFile(dir.file("src"), "source");
  EXPECT_FALSE(STD_FILE_CopyFileA(dir.file("src"), dir.file("folder"), false));
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));

  // A binary file larger than any buffer arrives byte for byte.
  const std::string bytes = BinaryBytes(300 * 1024 + 17);
  WriteFile(dir.file("big"), bytes);
  EXPECT_TRUE(STD_FILE_CopyFileA(dir.file("big"), dest, false));
  EXPECT_EQ(ReadFile(dest), bytes);

  // An empty source gives an empty destination; a new file is created.
  WriteFile(dir.file("empty"), "");
  EXPECT_TRUE(STD_FILE_CopyFileA(dir.file("empty"), dir.file("new"), false));
  EXPECT_TRUE(FileExists(dir.file("new")));
  EXPECT_EQ(ReadFile(dir.file("new")), "");

  // A destination name as long as a name may be (255 bytes) is copied to,
  // new and replaced.
  const std::string longName(255, 'n');
  EXPECT_TRUE(STD_FILE_CopyFileA(dir.file("src"), dir.file(longName), false));
  EXPECT_TRUE(STD_FILE_CopyFileA(dir.file("big"), dir.file(longName), false));
  EXPECT_EQ(ReadFile(dir.file(longName)), bytes);

  // No temporary file stays behind.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"big", "dest.db", "empty", "folder",
                                                           "new", longName, "src"}));
}

TEST(StdFileCopy, OntoItselfLeavesTheFileIntact) {
  TempDir dir;
  const std::string path = dir.file("self.db");
  const std::string bytes = BinaryBytes(10000);
  WriteFile(path, bytes);
  // A copy that emptied the destination before reading the source would destroy the file here.
  EXPECT_TRUE(STD_FILE_CopyFileA(path, path, false));
  // The doubled slash names the same file with different text, so comparing the two path strings
  // would not be enough to notice it.
  EXPECT_TRUE(STD_FILE_CopyFileA(path, dir.path() + "//self.db", false));
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"self.db"});
}

TEST(StdFileCopy, DeviceDestinationIsNeverReplaced) {
  TempDir dir;
  WriteFile(dir.file("src"), "bytes for a full disk");
  struct stat before;
  // On Linux every write to /dev/full fails with "no space left". The device number is noted so
  // that the check after the copy can tell the same device node from a regular file put in its
  // place.
  ASSERT_EQ(stat("/dev/full", &before), 0);
  EXPECT_FALSE(STD_FILE_CopyFileA(dir.file("src"), "/dev/full", false));
  struct stat after;
  ASSERT_EQ(stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// A write that fails part-way (the file-size limit stands in for a full disk)
// leaves the old destination and no temporary file.
TEST(StdFileCopy, FailedWriteLeavesDestinationUntouched) {
  TempDir dir;
  const std::string dest = dir.file("dest.db");
  WriteFile(dest, "old destination");
  WriteFile(dir.file("big"), BinaryBytes(256 * 1024));

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with an error that the copy can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down, so it can be raised again without special rights. The source
  // has 256 KiB, so the copy can write a quarter of it before it fails.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process. The result is therefore kept in a variable, and limit
  // and handler are restored before any expectation can report or a later test can write.
  const bool copied = STD_FILE_CopyFileA(dir.file("big"), dest, false);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(copied);
  EXPECT_EQ(ReadFile(dest), "old destination");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"big", "dest.db"}));
}

TEST(StdFileCopy, KeepsTheDestinationsModeAndLink) {
  TempDir dir;
  WriteFile(dir.file("src"), "new");
  WriteFile(dir.file("target"), "old");
  // The mode is set explicitly, so the later check does not depend on the umask in force.
  chmod(dir.file("target").c_str(), 0640);
  fs::create_symlink(dir.file("target"), dir.file("link"));
  // The bytes must arrive in the file behind the link. Renaming a temporary file onto the link's
  // own path would replace the link and leave "old" in the target.
  EXPECT_TRUE(STD_FILE_CopyFileA(dir.file("src"), dir.file("link"), false));
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(ReadFile(dir.file("target")), "new");
  struct stat st;
  ASSERT_EQ(stat(dir.file("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each function that replaces a file whole, writing "new" to the path
// (STD_FILE_CopyFileA copies source, which holds "new"; mbdb_save writes an
// empty manifest).
struct Writer {
  const char* name;
  std::function<bool(const std::string&)> write;
};
std::vector<Writer> FileWriters(const std::string& source) {
  return {
      {"STD_FILE_WriteBufA", [](const std::string& p) { return STD_FILE_WriteBufA(p, "new", 3); }},
      {"SaveDataToFile", [](const std::string& p) { return SaveDataToFile(p.c_str(), "new", 3); }},
      {"STD_FILE_CopyFileA",
       [source](const std::string& p) { return STD_FILE_CopyFileA(source, p, false); }},
      {"mbdb_save",
       [](const std::string& p) {
         static const unsigned char header[6] = {'m', 'b', 'd', 'b', 5, 0};
         mbdb_t* manifest = mbdb_parse(header, sizeof header);
         const bool saved = mbdb_save(manifest, p.c_str());
         mbdb_free(manifest);
         return saved;
       }},
  };
}

// A file its owner made read-only is not written: each writer that replaces
// a file whole says false and leaves it, as opening it for writing would.
// Run as another user where the test runs as root, who may write anything.
TEST(StdFileWriters, LeaveAReadOnlyFileAsItIs) {
  TempDir dir;
  const std::string folder = dir.file("shared");
  fs::create_directory(folder);
  chmod(dir.path().c_str(), 0755);
  chmod(folder.c_str(), 0777);
  WriteFile(dir.file("shared/src"), "new");
  const std::vector<Writer> writers = FileWriters(dir.file("shared/src"));
  for (const auto& w : writers) {
    const std::string path = folder + "/" + w.name;
    WriteFile(path, "old");
    chmod(path.c_str(), 0444);
  }
  std::string said;
  corvane_test::RunInChild(
      [&] {
        std::string wrote;
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
          return std::string("skip");
        for (const auto& w : writers) {
          if (w.write(folder + "/" + w.name)) wrote += std::string(w.name) + " wrote it\n";
        }
        return wrote;
      },
      &said);
  if (HasFatalFailure()) return;
  if (said == "skip") GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(said, "");
  for (const auto& w : writers) EXPECT_EQ(ReadFile(folder + "/" + w.name), "old") << w.name;
  EXPECT_EQ(Listing(folder).size(), 5u);  // no copy left beside them
}

// Replacing a file keeps its owner and group as well as its mode: a file of
// another user's, replaced by root, stays that user's to write.
TEST(StdFileWriters, KeepTheFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  WriteFile(dir.file("src"), "new");
  for (const Writer& w : FileWriters(dir.file("src"))) {
    const std::string path = dir.file(w.name);
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_TRUE(w.write(path)) << w.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << w.name;
    EXPECT_EQ(st.st_gid, 65534u) << w.name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << w.name;
  }
}

TEST(StdFileDelete, FileOnly) {
  TempDir dir;
  WriteFile(dir.file("f"), "x");
  fs::create_directory(dir.file("d"));
  EXPECT_TRUE(STD_FILE_DeleteFileA(dir.file("f")));
  EXPECT_FALSE(FileExists(dir.file("f")));
  // Deleting a file that is already gone is a failure here, whereas STD_FILE_DeleteDirA reports
  // success for a missing path.
  EXPECT_FALSE(STD_FILE_DeleteFileA(dir.file("f")));
  EXPECT_FALSE(STD_FILE_DeleteFileA(dir.file("d")));
  EXPECT_TRUE(fs::is_directory(dir.file("d")));
}

TEST(StdFileDeleteDir, DoesNotFollowLinksOutOfTheTree) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  fs::create_directories(outside + "/inner");
  WriteFile(outside + "/keep.txt", "mine");
  WriteFile(outside + "/inner/keep2.txt", "mine too");

  const std::string tree = dir.file("tree");
  fs::create_directories(tree + "/a/b");
  WriteFile(tree + "/a/b/file", "x");
  WriteFile(tree + "/top", "y");
  // The tree holds a link to a folder, a link to a file and a link to nothing. Each must be
  // removed as a link; descending into the first would delete the files in outside.
  fs::create_directory_symlink(outside, tree + "/a/link-to-outside");
  fs::create_symlink(outside + "/keep.txt", tree + "/file-link");
  fs::create_symlink(dir.file("nowhere"), tree + "/dangling");

  EXPECT_TRUE(STD_FILE_DeleteDirA(tree + "/"));
  // symlink_status looks at the entry itself and does not follow it, so a leftover link would be
  // seen even if its target did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "mine");
  EXPECT_EQ(ReadFile(outside + "/inner/keep2.txt"), "mine too");

  // A link given as the path itself is removed, its target stays.
  fs::create_directory_symlink(outside, dir.file("top-link"));
  EXPECT_TRUE(STD_FILE_DeleteDirA(dir.file("top-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("top-link"))));
  EXPECT_TRUE(FileExists(outside + "/keep.txt"));
}

TEST(StdFileDeleteDir, RemovesExactlyTheNamedFolder) {
  TempDir dir;
  // A shell would split, expand or run these names: "*" would match the siblings, and "a;rm -rf b"
  // would break at the semicolon. The folders a and b made below must survive, which shows that
  // each name is taken literally.
  const char* names[] = {"with blank", "quote'd \"x\"", "$(touch pwned)", "a;rm -rf b", "*", "`id`"};
  for (const char* name : names) fs::create_directories(dir.file(name) + "/sub");
  fs::create_directory(dir.file("a"));
  fs::create_directory(dir.file("b"));
  for (const char* name : names) {
    EXPECT_TRUE(STD_FILE_DeleteDirA(dir.file(name))) << name;
    EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(FileExists(dir.file("pwned")));

  // A single file is removed too; a missing path is already gone.
  WriteFile(dir.file("single"), "x");
  EXPECT_TRUE(STD_FILE_DeleteDirA(dir.file("single")));
  EXPECT_TRUE(STD_FILE_DeleteDirA(dir.file("missing")));
}

TEST(StdFileDeleteDir, RefusesRootAndRelativeDots) {
  TempDir dir;
  fs::create_directory(dir.file("sub"));
  WriteFile(dir.file("sub/keep"), "x");
  // These are the empty path, the root in two spellings, and paths that end in a dot name.
  // "sub/.." stands for the temporary folder itself, so accepting it would remove far more than
  // the name suggests.
  const std::string refused[] = {"", "/", "//", ".", "..", "./", dir.file("sub/."),
                                 dir.file("sub/.."), dir.file("sub/../")};
  for (const std::string& path : refused) EXPECT_FALSE(STD_FILE_DeleteDirA(path)) << path;
  EXPECT_EQ(ReadFile(dir.file("sub/keep")), "x");
}

}  // namespace
