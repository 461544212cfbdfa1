/*
 * Runs the file, folder, path, digest and wide-format functions against real entries on disk and
 * checks both the returned value and what is left behind. Tests that touch files build their own
 * temporary folder, call a function, then read the result back through ReadFile, Names or
 * std::filesystem, so they do not depend on each other's files. Output arguments are often filled
 * with a marker value first, which shows whether a failing call leaves them alone. The one
 * process-wide setting is the hook that opens temporary files; it has to be reset before the next
 * ordinary write. The cases rely on Linux paths such as /dev/full and /dev/shm.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "corvane/std_file.h"
#include "corvane/std_objc_native.h"
#include "corvane/std_path.h"
#include "corvane/std_str.h"
#include "platform/file_io.h"
#include "support/test_support.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
namespace fs = std::filesystem;

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed before the
// function returns and the next call sees the complete file. A failed open is not reported here;
// it shows up in the checks that follow.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Directory order is unspecified, so listings are compared only after sorting. Taking the vector
// by value leaves the caller's list as it was and lets a braced list be passed.
std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// Lists one level only, by bare name, including hidden entries and dangling links. Comparing the
// complete list therefore also catches stray temporary files.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return Sorted(names);
}

// A socket file: an entry no tree copy can reproduce. Closed with the object.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; a path too
    // long for sun_path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // It is bind that creates the entry on disk; no listen or connect is needed.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  // Closing the descriptor does not unlink the socket file. The entry stays until the folder
  // around it is removed.
  ~SocketFile() { ::close(fd_); }

 private:
  int fd_;
};

// A folder on another volume than the temp dir (tmpfs), removed at the end.
class ShmDir {
 public:
  ShmDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. If it fails, path_ stays empty, and the test using the folder asserts on that.
    char name[] = "/dev/shm/corvane-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ShmDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileSize, SizesAreWholeOrRefused) {
  TempDir dir;
  Write(dir.file("five"), "12345");
  std::string backslashed = dir.path() + "\\five";
  EXPECT_EQ(STD_FILE_GetFileSizeA(dir.file("five")), 5);
  // On Linux a backslash is an ordinary character in a name, so this asks for an entry called
  // "<dir>\five" beside the folder, which does not exist.
  EXPECT_EQ(STD_FILE_GetFileSizeA(backslashed), 0);  // used as given
  EXPECT_EQ(STD_FILE_CalcSizeA(backslashed), 5);     // normalised first
  // A missing file and a folder both give 0, so a result of 0 does not tell a caller that a file
  // exists.
  EXPECT_EQ(STD_FILE_GetFileSizeA(dir.file("missing")), 0);
  EXPECT_EQ(STD_FILE_GetFileSizeA(dir.path()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A plain open of a fifo for reading waits until a writer appears, which would hang the test
  // here.
  EXPECT_EQ(STD_FILE_CalcSizeA(dir.file("fifo")), 0);  // never blocks

  // A (sparse) 3 GiB file does not fit an int: -1, never a truncated size.
  int fd = ::open(dir.file("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 3LL << 30 is 3221225472, above the int maximum of 2147483647; cut to 32 bits it would read as
  // -1073741824. The LL matters, because 3 << 30 would already overflow int.
  ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  EXPECT_EQ(STD_FILE_GetFileSizeA(dir.file("big")), -1);
  EXPECT_EQ(STD_FILE_CalcSizeW(STD_CA2W(dir.file("big"))), -1);
  int size = 77;
  EXPECT_EQ(STD_FILE_ReadBufA(dir.file("big"), &size), nullptr);
  // A refused read leaves the caller's size untouched, so the null pointer is the sign of failure.
  EXPECT_EQ(size, 77);
  // The fifo is in this folder too and adds nothing: 5 + 3221225472 = 3221225477.
  EXPECT_EQ(STD_FILE_GetDirSizeA(dir.path()), 5 + (3LL << 30));  // 64-bit folder sizes
}

TEST(FileBuffer, ReadAndWriteWholeFiles) {
  TempDir dir;
  // The explicit length keeps the embedded zero byte; built from the bare literal, the string
  // would end after "ab".
  Write(dir.file("five"), std::string("ab\0cd", 5));
  int size = -1;
  auto* bytes = static_cast<char*>(STD_FILE_ReadBufA(dir.file("five"), &size));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 5);
  // Six bytes are compared although size is 5: the buffer carries an extra zero after the data,
  // which the size does not count.
  EXPECT_EQ(std::string(bytes, 6), std::string("ab\0cd\0", 6));
  // The caller owns the buffer and releases it with free, unlike the digest buffers below, which
  // need delete[].
  std::free(bytes);

  Write(dir.file("empty"), "");
  size = 9;
  // An empty file gives null just as a missing file or a folder does, and size keeps its 9 in all
  // three cases.
  EXPECT_EQ(STD_FILE_ReadBufA(dir.file("empty"), &size), nullptr);
  EXPECT_EQ(STD_FILE_ReadBufA(dir.file("missing"), &size), nullptr);
  EXPECT_EQ(STD_FILE_ReadBufA(dir.path(), &size), nullptr);
  EXPECT_EQ(size, 9);

  EXPECT_TRUE(STD_FILE_WriteBufA(dir.file("w"), "xyz", 3));
  EXPECT_EQ(ReadFile(dir.file("w")), "xyz");
  EXPECT_TRUE(STD_FILE_WriteBufA(dir.file("w"), "q", 1));
  EXPECT_EQ(ReadFile(dir.file("w")), "q");
  // A null buffer is accepted only with length 0, which creates an empty file; with length 3 it is
  // refused below.
  EXPECT_TRUE(STD_FILE_WriteBufA(dir.file("zero"), nullptr, 0));
  EXPECT_TRUE(corvane_test::FileExists(dir.file("zero")));
  EXPECT_FALSE(STD_FILE_WriteBufA(dir.file("w"), nullptr, 3));
  EXPECT_FALSE(STD_FILE_WriteBufA(dir.file("w"), "x", -1));
  EXPECT_FALSE(STD_FILE_WriteBufA(dir.file("no/folder/w"), "x", 1));
  EXPECT_FALSE(STD_FILE_WriteBufA(dir.path(), "x", 1));

  // A full disk: false, and the old file is still whole.
  corvane::platform::SetOpenTempForTesting(
      [](const char*) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); });
  // The hook hands the writer a descriptor on /dev/full, where writes fail with "no space left",
  // so the failure comes after a successful open.
  EXPECT_FALSE(STD_FILE_WriteBufA(dir.file("w"), "changed", 7));
  // The hook outlives this test, so without the reset the wide write below would go to /dev/full
  // as well.
  corvane::platform::SetOpenTempForTesting(nullptr);
  EXPECT_EQ(ReadFile(dir.file("w")), "q");
  // The exact list shows that none of the failed writes left a temporary file or created the
  // folder "no".
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"empty", "five", "w", "zero"}));

  // Wide twins do the same work.
  const std::wstring wide = STD_CA2W(dir.file("\u00e9t\u00e9"));
  EXPECT_TRUE(STD_FILE_WriteBufW(wide, "abc", 3));
  EXPECT_EQ(ReadFile(dir.file("\u00e9t\u00e9")), "abc");
  bytes = static_cast<char*>(STD_FILE_ReadBufW(wide, &size));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 3);
  std::free(bytes);
  EXPECT_EQ(STD_FILE_GetFileSizeW(wide), 3);
  EXPECT_TRUE(STD_PATH_ExistW(wide));
  FILE* file = STD_FILE_OpenW(wide, L"rb");
  ASSERT_NE(file, nullptr);
  // The close-on-exec flag keeps the open file from leaking into programs the process starts.
  EXPECT_NE(::fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(file);
  EXPECT_TRUE(STD_FILE_DeleteFileW(wide));
  EXPECT_FALSE(STD_PATH_ExistW(wide));
}

TEST(FolderListing, ListsSizesAndEmptiness) {
  TempDir dir;
  fs::create_directories(dir.file("top/sub"));
  Write(dir.file("top/a"), "1");
  Write(dir.file("top/b"), "22");
  Write(dir.file("top/sub/c"), "333");
  fs::create_directories(dir.file("elsewhere"));
  Write(dir.file("elsewhere/big"), std::string(1000, 'x'));
  // A relative link target is resolved from the link's own folder, so top/link leads to elsewhere,
  // outside the listed tree.
  ASSERT_EQ(::symlink("../elsewhere", dir.file("top/link").c_str()), 0);
  const std::string top = dir.file("top");
  // A link's own size is the length of its target text, 12 here. Following it would add 1000
  // instead.
  const auto linkSize = static_cast<long long>(std::strlen("../elsewhere"));

  std::vector<std::string> files{"kept"}, folders;
  long long total = 10;
  // Results are added to what the caller passes in: "kept" stays in the list and the total goes
  // from 10 to 10 + 1 + 2 + 3 + 12 = 28. The trailing slash does not double up in the returned
  // paths.
  ASSERT_TRUE(STD_FILE_GetDirInfoA(top + "/", files, folders, total, true));
  EXPECT_EQ(Sorted(files), Sorted({"kept", top + "/a", top + "/b", top + "/link", top + "/sub/c"}));
  EXPECT_EQ(folders, std::vector<std::string>{top + "/sub"});  // the link is not followed
  EXPECT_EQ(total, 10 + 1 + 2 + 3 + linkSize);

  files.clear();
  folders.clear();
  total = 0;
  // Without recursion sub is still reported as a folder, but its file c is neither listed nor
  // counted: 1 + 2 + 12 = 15.
  ASSERT_TRUE(STD_FILE_GetDirInfoA(top, files, folders, total, false));
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_EQ(total, 3 + linkSize);
  EXPECT_FALSE(STD_FILE_GetDirInfoA(dir.file("missing"), files, folders, total, true));
  EXPECT_FALSE(STD_FILE_GetDirInfoA(top + "/a", files, folders, total, true));

  EXPECT_EQ(STD_FILE_GetDirSizeA(top), 6 + linkSize);
  EXPECT_EQ(STD_FILE_GetDirSizeA(dir.file("missing")), 0);
  std::vector<std::string> list;
  EXPECT_TRUE(STD_FILE_GetDirFileListA(top, list));
  // This listing does descend: a, b, link and sub/c.
  EXPECT_EQ(list.size(), 4u);
  std::vector<std::wstring> wideList;
  EXPECT_TRUE(STD_FILE_GetDirFileListW(STD_CA2W(top), wideList));
  EXPECT_EQ(wideList.size(), 4u);

  fs::create_directories(dir.file("empty"));
  EXPECT_TRUE(STD_FILE_IsDirEmptyA(dir.file("empty")));
  // A missing folder counts as empty, and deleting it below succeeds too, so true means that no
  // such folder remains, not that one was removed.
  EXPECT_TRUE(STD_FILE_IsDirEmptyA(dir.file("missing")));
  EXPECT_FALSE(STD_FILE_IsDirEmptyA(top));
  EXPECT_FALSE(STD_FILE_IsDirEmptyW(STD_CA2W(top)));

  EXPECT_FALSE(STD_FILE_DeleteEmptyDirA(top));
  EXPECT_TRUE(fs::exists(top + "/a"));
  EXPECT_TRUE(STD_FILE_DeleteEmptyDirA(dir.file("empty/")));
  EXPECT_FALSE(fs::exists(dir.file("empty")));
  EXPECT_TRUE(STD_FILE_DeleteEmptyDirA(dir.file("missing")));
  EXPECT_FALSE(STD_FILE_DeleteEmptyDirA(top + "/a"));  // a file is not an empty folder
}

// The domain and the path are joined with a hyphen before hashing. The raw digest is a second,
// optional output next to the hex text.
TEST(Digest, Sha1Forms) {
  // The name an iOS backup gives the Messages database.
  EXPECT_EQ(STD_FILE_CalcDomainPathSha1A("HomeDomain", "Library/SMS/sms.db"),
            "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(STD_FILE_CalcStringSha1A("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(STD_FILE_CalcStringSha1A(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  void* raw = nullptr;
  int rawLength = 0;
  EXPECT_EQ(STD_FILE_CalcSha1A("abc", 3, &raw, &rawLength),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(rawLength, 20);
  EXPECT_EQ(static_cast<unsigned char*>(raw)[0], 0xa9);
  EXPECT_EQ(static_cast<unsigned char*>(raw)[19], 0x9d);
  // The raw digest is a separate 20-byte array that belongs to the caller and must be released as
  // unsigned char with delete[].
  delete[] static_cast<unsigned char*>(raw);
  EXPECT_EQ(STD_FILE_CalcSha1A("abc", 3, nullptr, nullptr), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(STD_FILE_CalcSha1W("abc", 3, nullptr, nullptr), L"a9993e364706816aba3e25717850c26c9cd0d89d");
  // Cleared after the delete so that the check below can show that the refused calls allocated
  // nothing.
  raw = nullptr;
  EXPECT_EQ(STD_FILE_CalcSha1A(nullptr, 3, &raw, &rawLength), "");
  EXPECT_EQ(STD_FILE_CalcSha1A("abc", -1, &raw, &rawLength), "");
  EXPECT_EQ(raw, nullptr);

  TempDir dir;
  Write(dir.file("f"), "abc");
  ASSERT_TRUE(STD_FILE_CalcFileSha1A(dir.file("f"), raw, rawLength));
  EXPECT_EQ(corvane_test::ReadFile(dir.file("f")), "abc");
  EXPECT_EQ(std::memcmp(raw, "\xa9\x99\x3e\x36", 4), 0);
  delete[] static_cast<unsigned char*>(raw);
  raw = nullptr;
  rawLength = 0;
  Write(dir.file("empty"), "");
  // An empty file is refused, although the empty string above has a digest; both outputs keep
  // their cleared values.
  EXPECT_FALSE(STD_FILE_CalcFileSha1A(dir.file("empty"), raw, rawLength));
  EXPECT_FALSE(STD_FILE_CalcFileSha1W(STD_CA2W(dir.file("missing")), raw, rawLength));
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(rawLength, 0);
}

// Markers are $$ followed by a number from 1 up to the count argument. A number beyond the count,
// a zero or a leading zero leaves the marker as plain text, and so does one too large for 64 bits.
TEST(Template, MarkersAreFilledInOneScan) {
  TempDir dir;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"<$$1|$$2>", "<x|y>"},
      {"$$12", "L"},            // the whole number: never "$$1" followed by 2
      {"$$1$$12$$1", "xLx"},
      {"$$13 $$0 $$ $$01", "$$13 $$0 $$ $$01"},  // not markers of these texts
      {"$$$1", "$x"},
      {"$$3", "$$2"},           // an inserted text is not scanned again
      {"$$99999999999999999999", "$$99999999999999999999"},
      {"no markers", "no markers"},
      {std::string("a$$1\0$$2", 8), "ax"},  // the text ends at the first zero byte
  };
  for (const Case& c : cases) {
    Write(dir.file("t.txt"), c.text);
    // The count of 12 is followed by exactly twelve texts. The third is itself "$$2", which is how
    // the no-rescan case gets its result, and the twelfth is "L", so "$$12" can be told apart from
    // "x2".
    EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "t.txt", 12, "x", "y", "$$2", "4", "5", "6",
                                         "7", "8", "9", "10", "11", "L"),
              c.expected)
        << c.text;
  }
  Write(dir.file("t.txt"), "[$$1][$$2]");
  // A null text is inserted as nothing, and a folder given with a trailing slash works as well.
  EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path() + "/", "t.txt", 2, "a", nullptr), "[a][]");
  EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "t.txt", 0), "[$$1][$$2]");
  EXPECT_EQ(STD_FILE_LoadTextTempleteW(STD_CA2W(dir.path()), L"t.txt", 2, L"\x00e9", L"b"),
            L"[\x00e9][b]");
  // A missing template gives the same empty text as an empty one, so the caller cannot tell them
  // apart.
  EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "missing.txt", 1, "x"), "");
  Write(dir.file("empty.txt"), "");
  EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "empty.txt", 1, "x"), "");
}

TEST(FolderCopy, CopiesExactlyTheNamedTree) {
  TempDir dir;
  // Spaces, quotes and a dollar sign would be changed by a shell; the name has to be taken
  // literally throughout.
  const std::string source = dir.file("it's a $HOME \"dir\"");
  fs::create_directories(source + "/sub");
  Write(source + "/f", "f");
  Write(source + "/sub/g", "g");
  ASSERT_EQ(::symlink("sub/g", (source + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((source + "/fifo").c_str(), 0640), 0);
  // Set with chmod because the mode at creation depends on the umask. 0604 is unusual enough that
  // a copy made with default permissions would not match it.
  ASSERT_EQ(::chmod((source + "/f").c_str(), 0604), 0);

  // To a new path: the destination becomes the copy.
  int pid = -5;
  ASSERT_TRUE(STD_FILE_CopyDirA(source + "/", dir.file("copy"), &pid));
  // On success the pid output is the calling process itself, so there is no child to wait for.
  EXPECT_EQ(pid, static_cast<int>(::getpid()));
  EXPECT_EQ(Names(dir.file("copy")), (std::vector<std::string>{"f", "fifo", "link", "sub"}));
  EXPECT_EQ(ReadFile(dir.file("copy/sub/g")), "g");
  // The link is recreated with its relative text, so inside the copy it leads to the copy's own
  // sub/g.
  EXPECT_EQ(fs::read_symlink(dir.file("copy/link")).string(), "sub/g");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("copy/fifo"))));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("copy/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);

  // Into an existing folder: under the source's own name; a second copy
  // merges, replacing files whole.
  fs::create_directories(dir.file("into"));
  ASSERT_TRUE(STD_FILE_CopyDirA(source, dir.file("into"), nullptr));
  Write(source + "/f", "changed");
  ASSERT_TRUE(STD_FILE_CopyDirW(STD_CA2W(source), STD_CA2W(dir.file("into")), nullptr));
  EXPECT_EQ(ReadFile(dir.file("into") + "/it's a $HOME \"dir\"/f"), "changed");
  EXPECT_EQ(Names(dir.file("into")), std::vector<std::string>{"it's a $HOME \"dir\""});

  // Refused: into itself, a missing source, and a tree with a socket (not
  // copyable: reported, never hidden).
  EXPECT_FALSE(STD_FILE_CopyDirA(source, source, &pid));
  // pid still held this process's id from the first copy, so a refusal actively resets it to 0.
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(STD_FILE_CopyDirA(source, source + "/sub/deeper", nullptr));
  // The refusal comes before anything is created, not after a partly made folder.
  EXPECT_FALSE(fs::exists(source + "/sub/deeper"));
  EXPECT_FALSE(fs::exists(source + "/it's a $HOME \"dir\""));
  EXPECT_FALSE(STD_FILE_CopyDirA(dir.file("missing"), dir.file("x"), nullptr));
  // A link onto the file it names (as the source, or met inside a merged
  // tree) would leave a link to itself in the file's place: refused.
  ASSERT_EQ(::symlink("f", (source + "/to-f").c_str()), 0);
  EXPECT_FALSE(STD_FILE_CopyDirA(source + "/to-f", source + "/f", nullptr));
  const std::string copied = dir.file("into") + "/it's a $HOME \"dir\"";
  const std::string links = dir.file("links") + "/it's a $HOME \"dir\"";
  fs::create_directories(links);
  // Both folders share the same last name, so copying links into "into" merges them and would put
  // this link on top of the very file it points to.
  ASSERT_EQ(::symlink((copied + "/f").c_str(), (links + "/f").c_str()), 0);
  EXPECT_FALSE(STD_FILE_CopyDirA(links, dir.file("into"), nullptr));
  EXPECT_EQ(ReadFile(source + "/f"), "changed");
  EXPECT_EQ(ReadFile(copied + "/f"), "changed");
  // With this link gone, the socket is the only thing left in the tree that can cause the refusal
  // below.
  fs::remove(source + "/to-f");
  SocketFile socket(source + "/sock");
  EXPECT_FALSE(STD_FILE_CopyDirA(source, dir.file("partial"), nullptr));
}

TEST(FolderMove, MovesOrLeavesEverythingInPlace) {
  TempDir dir;
  const std::string source = dir.file("a b;$(x)");
  fs::create_directories(source + "/sub");
  Write(source + "/sub/f", "f");

  // The destination does not exist, so the folder takes that name. When it does exist, as with box
  // below, the folder moves inside under its own name.
  ASSERT_TRUE(STD_FILE_RenameDirA(source, dir.file("renamed")));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadFile(dir.file("renamed/sub/f")), "f");
  fs::create_directories(dir.file("box"));
  ASSERT_TRUE(STD_FILE_RenameDirW(STD_CA2W(dir.file("renamed")), STD_CA2W(dir.file("box/"))));
  EXPECT_EQ(ReadFile(dir.file("box/renamed/sub/f")), "f");
  // A folder cannot move into its own subtree; the check after it confirms that the contents
  // stayed put.
  EXPECT_FALSE(STD_FILE_RenameDirA(dir.file("box"), dir.file("box/renamed/sub/x")));
  EXPECT_TRUE(fs::exists(dir.file("box/renamed/sub/f")));
  EXPECT_FALSE(STD_FILE_RenameDirA(dir.file("missing"), dir.file("y")));
  // A link moved onto the file it names would put a link to itself there.
  ASSERT_EQ(::symlink("f", dir.file("box/renamed/sub/to-f").c_str()), 0);
  EXPECT_FALSE(STD_FILE_RenameDirA(dir.file("box/renamed/sub/to-f"), dir.file("box/renamed/sub/f")));
  EXPECT_EQ(ReadFile(dir.file("box/renamed/sub/f")), "f");
  fs::remove(dir.file("box/renamed/sub/to-f"));

  // Across volumes: copied whole, then the source is removed.
  ShmDir other;
  // A plain rename fails between volumes, so this part reaches the copy-and-remove path only if
  // /dev/shm and the temporary folder are on different ones.
  ASSERT_FALSE(other.path().empty());
  fs::create_directories(other.path() + "/tree/sub");
  Write(other.path() + "/tree/sub/f", "far");
  ASSERT_EQ(::symlink("sub/f", (other.path() + "/tree/link").c_str()), 0);
  ASSERT_TRUE(STD_FILE_RenameDirA(other.path() + "/tree", dir.file("moved")));
  EXPECT_EQ(ReadFile(dir.file("moved/sub/f")), "far");
  EXPECT_EQ(fs::read_symlink(dir.file("moved/link")).string(), "sub/f");
  EXPECT_FALSE(fs::exists(other.path() + "/tree"));

  // A cross-volume copy that cannot be completed keeps the source whole and
  // leaves nothing at the destination.
  fs::create_directories(other.path() + "/bad");
  Write(other.path() + "/bad/f", "keep");
  {
    // The socket makes the tree impossible to copy. The source may be removed only after a
    // complete copy, so f has to survive.
    SocketFile socket(other.path() + "/bad/sock");
    EXPECT_FALSE(STD_FILE_RenameDirA(other.path() + "/bad", dir.file("never")));
  }
  EXPECT_EQ(ReadFile(other.path() + "/bad/f"), "keep");
  EXPECT_FALSE(fs::exists(dir.file("never")));
  // Besides the missing "never", the list shows that no partial copy remains under another name.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"box", "moved"}));
}

TEST(PathMore, WideTwinsAndProgramFolder) {
  struct Case {
    std::wstring path, formatted, up, name, stem;
    bool hasUp;
  } cases[] = {
      {L"a\\b\\\\c", L"a/b/c", L"a/b", L"c", L"c", true},
      {L"/\x00e9t\x00e9/x.tar.gz", L"/\x00e9t\x00e9/x.tar.gz", L"/\x00e9t\x00e9", L"x.tar.gz", L"x", true},
      {L"b.db", L"b.db", L"", L"", L"", false},
  };
  for (const Case& c : cases) {
    std::wstring path = c.path;
    // Formatting edits its argument in place, hence the copy; the calls below get the raw c.path
    // and still treat backslashes as separators.
    STD_PATH_FormatW(path);
    EXPECT_EQ(path, c.formatted);
    std::wstring up = L"unchanged";
    EXPECT_EQ(STD_PATH_GetUpFolderW(c.path, up), c.hasUp);
    // With no separator in the path there is no parent: the call returns false and leaves the
    // output alone.
    EXPECT_EQ(up, c.hasUp ? c.up : L"unchanged");
    // A path without a separator gives an empty name, so "b.db" yields "" and not "b.db". The stem
    // ends at the first dot, so "x.tar.gz" yields "x".
    EXPECT_EQ(STD_PATH_GetNameW(c.path, true), c.name);
    EXPECT_EQ(STD_PATH_GetNameW(c.path, false), c.stem);
  }
  std::wstring slash = L"ab";
  STD_PATH_AddSlashW(slash);
  EXPECT_EQ(slash, L"ab/");
  STD_PATH_RemoveSlashW(slash);
  EXPECT_EQ(slash, L"ab");
  EXPECT_EQ(std::wstring(STD_PATH_GetDefaultSeparatorW()), L"/");
  EXPECT_EQ(STD_PATH_InitConfigFileA("x/y.ini"), "x/y.ini");
  EXPECT_EQ(STD_PATH_InitConfigFileW(L"x/y.ini"), L"x/y.ini");

  const std::string exe = STD_OBJC_GetCurrentAppPath();
  // The program folder comes without a trailing slash.
  EXPECT_EQ(STD_PATH_GetExeDirA(), exe.substr(0, exe.rfind('/')));
  EXPECT_EQ(STD_PATH_GetExeDirW(), STD_CA2W(STD_PATH_GetExeDirA()));

  std::vector<std::string> drives{"keep"};
  // The drive functions return 0 here and leave the caller's values as they were.
  EXPECT_EQ(STD_PATH_GetAllDriverPathA(drives), 0);
  EXPECT_EQ(drives, std::vector<std::string>{"keep"});
  std::string drive = "d";
  EXPECT_EQ(STD_PATH_GetMaximumFreeSpaceDiskA(drive), 0);
  EXPECT_EQ(drive, "d");
  EXPECT_EQ(STD_PATH_GetDriverByteSizeA("/"), 0);
  EXPECT_EQ(STD_FILE_SHFileOperationA(1, "a", "b"), 0);
  char part[4] = "abc";
  // All four outputs point at the same 4-byte buffer; the text still being "abc" shows that none
  // of them was written.
  STD_PATH_SplitA("/x/y.z", part, part, part, part);
  EXPECT_STREQ(part, "abc");
}

TEST(FormatWide, FormatsAndCuts) {
  // In a wide format %ls takes a wide string and %s a narrow one, so both kinds can be mixed in
  // one call.
  EXPECT_EQ(STD_FormatW(L"%ls-%d-%s", L"\x00e9", 42, "n"), L"\x00e9-42-n");
  const wchar_t* noFormat = nullptr;
  EXPECT_EQ(STD_FormatW(noFormat), L"");
  const std::wstring longText(3000, L'q');
  // Output longer than 2048 characters is cut there without any sign to the caller: 3000 go in and
  // 2048 come out.
  EXPECT_EQ(STD_FormatW(L"%ls", longText.c_str()), std::wstring(2048, L'q'));
}

}  // namespace
