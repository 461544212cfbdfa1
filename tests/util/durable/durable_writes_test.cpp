// The files the library writes itself, outside SQLite: the whole-file
// writers, the manifest writer, file and folder copies and moves. Each is
// held to two promises:
//   - killed (SIGKILL) before any of its file-system calls, it leaves the
//     old file or tree, or the new one, whole, never a cut one;
//   - when it returns true the result survives a power cut: every entry it
//     made was synced into its folder, every file's bytes were synced before
//     the rename that put them in place, the folder of the result was synced
//     after that rename, and a move removes its source only after that.
// The program interposes the calls it watches (this program only: they
// pass straight on unless a test turns the watch on).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane/Public.h"
#include "corvane/mbdb.h"
#include "corvane/std_file.h"
#include "corvane/std_objc_native.h"
#include "support/read_only_folder.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvane_test::ReadFile;
using corvane_test::TempDir;

namespace watch {

enum Kind { kFsync, kRename, kUnlink, kMkdir, kSymlink };
struct Event {
  Kind kind;
  std::string path, to;
};

bool tracing = false;
std::vector<Event> events;
long killAt = 0;  // the n-th watched call kills the process (0: none)
long calls = 0;

std::string PathOfFd(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}
std::string At(int dirFd, const char* name) {
  if (name[0] == '/' || dirFd == AT_FDCWD) return name;
  return PathOfFd(dirFd) + "/" + name;
}

void Before() {
  if (killAt > 0 && ++calls >= killAt) ::kill(::getpid(), SIGKILL);
}
void Note(Kind kind, std::string path, std::string to = {}) {
  if (tracing) events.push_back({kind, std::move(path), std::move(to)});
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace watch

extern "C" {
ssize_t write(int fd, const void* data, size_t size) {
  static auto real = watch::Real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > 2) watch::Before();
  return real(fd, data, size);
}
int fsync(int fd) {
  static auto real = watch::Real<int (*)(int)>("fsync");
  watch::Before();
  const int rc = real(fd);
  if (rc == 0 && watch::tracing) watch::Note(watch::kFsync, watch::PathOfFd(fd));
  return rc;
}
int rename(const char* from, const char* to) {
  static auto real = watch::Real<int (*)(const char*, const char*)>("rename");
  watch::Before();
  const int rc = real(from, to);
  if (rc == 0) watch::Note(watch::kRename, from, to);
  return rc;
}
int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  static auto real = watch::Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  watch::Before();
  const int rc = real(fromFd, from, toFd, to, flags);
  if (rc == 0) watch::Note(watch::kRename, watch::At(fromFd, from), watch::At(toFd, to));
  return rc;
}
int unlink(const char* path) {
  static auto real = watch::Real<int (*)(const char*)>("unlink");
  watch::Before();
  const int rc = real(path);
  if (rc == 0) watch::Note(watch::kUnlink, path);
  return rc;
}
int unlinkat(int dirFd, const char* name, int flags) {
  static auto real = watch::Real<int (*)(int, const char*, int)>("unlinkat");
  watch::Before();
  const std::string path = watch::tracing ? watch::At(dirFd, name) : std::string();
  const int rc = real(dirFd, name, flags);
  if (rc == 0) watch::Note(watch::kUnlink, path);
  return rc;
}
int mkdir(const char* path, mode_t mode) {
  static auto real = watch::Real<int (*)(const char*, mode_t)>("mkdir");
  watch::Before();
  const int rc = real(path, mode);
  if (rc == 0) watch::Note(watch::kMkdir, path);
  return rc;
}
int symlink(const char* target, const char* path) {
  static auto real = watch::Real<int (*)(const char*, const char*)>("symlink");
  watch::Before();
  const int rc = real(target, path);
  if (rc == 0) watch::Note(watch::kSymlink, path);
  return rc;
}
}

namespace {

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }

bool Under(const std::string& path, const std::string& root) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// A tree as text: every entry relative to root with its kind and bytes.
std::string TreeText(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return "(none)";
  if (S_ISREG(st.st_mode)) return "file:" + ReadFile(root);
  if (S_ISLNK(st.st_mode)) return "link:" + fs::read_symlink(root).string();
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " = " + ReadFile(it->path().string()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "tree:";
  for (const std::string& l : lines) out += "\n" + l;
  return out;
}

// Every entry under root (root excluded), relative.
std::vector<std::string> Entries(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// Why the result at dest, as events made it, would not survive a power cut
// (empty when it would). source: a move's source, removed only after the
// result is kept.
std::string DurabilityFault(const std::vector<watch::Event>& ev, const std::string& dest,
                            const std::string& source = {}) {
  using watch::Event;
  // The step that put the result in place: the last rename onto dest, else
  // the last mkdir or symlink of dest (made in place).
  long placed = -1;
  std::string from = dest;
  for (long i = 0; i < static_cast<long>(ev.size()); ++i) {
    const Event& e = ev[i];
    if (e.kind == watch::kRename && e.to == dest) {
      placed = i;
      from = e.path;
    } else if ((e.kind == watch::kMkdir || e.kind == watch::kSymlink) && e.path == dest) {
      placed = i;
      from = dest;
    }
  }
  const long end = static_cast<long>(ev.size());
  auto syncedBetween = [&](const std::string& path, long after, long before) {
    for (long i = after + 1; i < before; ++i)
      if (ev[i].kind == watch::kFsync && ev[i].path == path) return true;
    return false;
  };
  // A file's bytes are kept at t: synced under that name, or renamed to it
  // from a name whose bytes were kept.
  std::function<bool(const std::string&, long)> bytesKept = [&](const std::string& path, long t) {
    for (long i = t - 1; i >= 0; --i) {
      if (ev[i].kind == watch::kFsync && ev[i].path == path) return true;
      if (ev[i].kind == watch::kRename && ev[i].to == path) return bytesKept(ev[i].path, i);
    }
    return false;
  };
  const long inPlace = placed < 0 ? end : placed;
  struct stat st;
  const bool isFile = ::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (isFile && !bytesKept(from, inPlace)) return "the bytes of " + from + " were not synced before it took its place";
  // Every entry inside a tree: made, then its folder synced.
  for (const std::string& rel : Entries(dest)) {
    const std::string path = from + "/" + rel;
    long made = -1;
    for (long i = 0; i < inPlace; ++i) {
      const Event& e = ev[i];
      if ((e.kind == watch::kRename && e.to == path) ||
          ((e.kind == watch::kMkdir || e.kind == watch::kSymlink) && e.path == path)) {
        made = i;
      }
    }
    if (made < 0) continue;  // made by a call not watched (a FIFO)
    if (!syncedBetween(Parent(path), made, inPlace)) return "the folder of " + path + " was not synced after it was made";
    if (fs::is_regular_file(fs::symlink_status(dest + "/" + rel)) && !bytesKept(path, inPlace)) {
      return "the bytes of " + path + " were not synced";
    }
  }
  if (placed < 0) return "nothing put at " + dest;
  long kept = -1;
  for (long i = placed + 1; i < end && kept < 0; ++i)
    if (ev[i].kind == watch::kFsync && ev[i].path == Parent(dest)) kept = i;
  if (kept < 0) return "the folder of " + dest + " was not synced after the result was put there";
  if (!source.empty()) {
    for (long i = 0; i < kept; ++i)
      if (ev[i].kind == watch::kUnlink && Under(ev[i].path, source)) return "the source went before the result was kept";
  }
  return {};
}

struct Case {
  const char* name;
  // Makes the old state in dir (a canonical path); returns the paths whose
  // contents make the state (rendered with TreeText).
  std::function<std::vector<std::string>(const std::string& dir)> setUp;
  std::function<bool(const std::string& dir)> run;
  const char* dest;    // relative to dir
  const char* source;  // a move's source, relative to dir, or null
  // A copy into the destination, file by file (what stood there stays):
  // killed, every file it holds is whole, as in the source named here.
  const char* copiedFrom = nullptr;
};

// A manifest of one record, parsed from its file form.
mbdb_t* Manifest(const char* name) {
  std::string bytes("mbdb\x05\x00", 6);
  auto str = [&](const std::string& s) {
    bytes += static_cast<char>(s.size() >> 8);
    bytes += static_cast<char>(s.size() & 0xff);
    bytes += s;
  };
  str("AppDomain");
  str(name);
  str("");
  str("");
  str("");
  bytes += std::string(38, '\0');  // the fixed fields, zero
  bytes += std::string(2, '\0');   // a flag, and no properties
  std::vector<unsigned char> heap(bytes.begin(), bytes.end());
  return mbdb_parse(heap.data(), static_cast<unsigned>(heap.size()));
}

const std::string kBig(3 * 65536 + 17, 'n');  // several writes

const std::vector<Case>& Cases() {
  static const std::vector<Case> all = {
      {"WriteBuf",
       [](const std::string& d) {
         Put(d + "/f", "old");
         return std::vector<std::string>{d + "/f"};
       },
       [](const std::string& d) { return STD_FILE_WriteBufA(d + "/f", kBig.data(), static_cast<int>(kBig.size())); },
       "f", nullptr},
      {"SaveDataToFile",
       [](const std::string& d) {
         Put(d + "/f", "old");
         return std::vector<std::string>{d + "/f"};
       },
       [](const std::string& d) {
         return SaveDataToFile((d + "/f").c_str(), kBig.data(), static_cast<int>(kBig.size()));
       },
       "f", nullptr},
      {"ManifestSave",
       [](const std::string& d) {
         mbdb_t* m = Manifest("Library/old");
         EXPECT_NE(nullptr, m);
         if (m) {
           EXPECT_TRUE(mbdb_save(m, (d + "/Manifest.mbdb").c_str()));
         }
         mbdb_free(m);
         return std::vector<std::string>{d + "/Manifest.mbdb"};
       },
       [](const std::string& d) {
         mbdb_t* m = Manifest("Library/new");
         if (!m) return false;
         const bool ok = mbdb_save(m, (d + "/Manifest.mbdb").c_str());
         mbdb_free(m);
         return ok;
       },
       "Manifest.mbdb", nullptr},
      {"CopyFile",
       [](const std::string& d) {
         Put(d + "/f", "old");
         Put(d + "/new", kBig);
         return std::vector<std::string>{d + "/f"};
       },
       [](const std::string& d) { return STD_FILE_CopyFileA(d + "/new", d + "/f", false); },
       "f", nullptr},
      {"NativeCopyFileOverFile",
       [](const std::string& d) {
         Put(d + "/f", "old");
         Put(d + "/new", kBig);
         return std::vector<std::string>{d + "/f"};
       },
       [](const std::string& d) { return STD_OBJC_FILE_CopyFile((d + "/new").c_str(), (d + "/f").c_str()); },
       "f", nullptr},
      {"NativeCopyLinkOverFile",
       [](const std::string& d) {
         Put(d + "/f", "old");
         Put(d + "/target", "t");
         EXPECT_EQ(0, ::symlink("target", (d + "/link").c_str()));
         return std::vector<std::string>{d + "/f"};
       },
       [](const std::string& d) { return STD_OBJC_FILE_CopyFile((d + "/link").c_str(), (d + "/f").c_str()); },
       "f", nullptr},
      {"NativeCopyTreeOverTree",
       [](const std::string& d) {
         fs::create_directories(d + "/t/old");
         Put(d + "/t/old/a", "old a");
         fs::create_directories(d + "/new/sub/deeper");
         Put(d + "/new/sub/deeper/b", kBig);
         Put(d + "/new/c", "c");
         EXPECT_EQ(0, ::symlink("c", (d + "/new/sub/to-c").c_str()));
         return std::vector<std::string>{d + "/t"};
       },
       [](const std::string& d) { return STD_OBJC_FILE_CopyFile((d + "/new").c_str(), (d + "/t").c_str()); },
       "t", nullptr},
      {"CopyDirToNewName",
       [](const std::string& d) {
         fs::create_directories(d + "/new/sub");
         Put(d + "/new/sub/b", kBig);
         Put(d + "/new/c", "c");
         return std::vector<std::string>{d + "/t"};
       },
       [](const std::string& d) { return STD_FILE_CopyDirA(d + "/new", d + "/t", nullptr); },
       "t", nullptr, "new"},
      {"RenameDir",
       [](const std::string& d) {
         fs::create_directories(d + "/new/sub");
         Put(d + "/new/sub/b", kBig);
         return std::vector<std::string>{d + "/t", d + "/new"};
       },
       [](const std::string& d) { return STD_FILE_RenameDirA(d + "/new", d + "/t"); },
       "t", "new"},
  };
  return all;
}

std::vector<std::string> State(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(TreeText(p));
  return out;
}

// The folder a case runs in, as /proc names the files in it.
std::string CaseFolder(const TempDir& dir) { return fs::canonical(dir.path()).string(); }

class Durable : public testing::TestWithParam<Case> {};

TEST_P(Durable, KilledAtAnyCallLeavesTheOldOrTheNewWhole) {
  const Case& c = GetParam();
  // What the old and the new state look like.
  std::vector<std::string> oldState, newState;
  {
    TempDir dir;
    const std::string d = CaseFolder(dir);
    const std::vector<std::string> paths = c.setUp(d);
    oldState = State(paths);
    ASSERT_TRUE(c.run(d));
    newState = State(paths);
  }
  ASSERT_NE(oldState, newState);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("killed at watched call " + std::to_string(n));
    TempDir dir;
    const std::string d = CaseFolder(dir);
    const std::vector<std::string> paths = c.setUp(d);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      watch::killAt = n;
      _exit(c.run(d) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    const std::vector<std::string> now = State(paths);
    if (c.copiedFrom) {
      for (const std::string& rel : Entries(d + "/" + c.dest)) {
        const std::string path = d + "/" + c.dest + "/" + rel;
        if (!fs::is_regular_file(fs::symlink_status(path)) || fs::path(rel).filename().string().rfind(".corvane-", 0) == 0) {
          continue;  // a folder, or a file still being written under a name of its own
        }
        EXPECT_EQ(ReadFile(d + "/" + c.copiedFrom + "/" + rel), ReadFile(path)) << rel << " is cut";
      }
    } else {
      EXPECT_TRUE(now == oldState || now == newState) << "neither old nor new:\n" << testing::PrintToString(now);
    }
    if (WIFEXITED(status)) {
      EXPECT_EQ(0, WEXITSTATUS(status));
      EXPECT_EQ(newState, now);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (testing::Test::HasFailure() || n > 400) break;
  }
}

TEST_P(Durable, ASuccessIsSyncedToTheDisk) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string d = CaseFolder(dir);
  c.setUp(d);
  watch::events.clear();
  watch::tracing = true;
  const bool ok = c.run(d);
  watch::tracing = false;
  ASSERT_TRUE(ok);
  const std::string source = c.source ? d + "/" + c.source : std::string();
  EXPECT_EQ("", DurabilityFault(watch::events, d + "/" + c.dest, source));
}

// What a failed call must leave: the old state, and nothing beside it (a
// copy into the destination: whole files only); "" when it did.
std::string AfterFailure(const Case& c, const std::string& d, const std::vector<std::string>& paths,
                         const std::vector<std::string>& oldState, const std::vector<std::string>& listing) {
  if (c.copiedFrom) {
    for (const std::string& rel : Entries(d + "/" + c.dest)) {
      const std::string path = d + "/" + c.dest + "/" + rel;
      if (fs::is_regular_file(fs::symlink_status(path)) &&
          ReadFile(d + "/" + c.copiedFrom + "/" + rel) != ReadFile(path)) {
        return rel + " is cut";
      }
    }
    return {};
  }
  if (State(paths) != oldState) return "the old state changed: " + testing::PrintToString(State(paths));
  if (Entries(d) != listing) return "left beside it: " + testing::PrintToString(Entries(d));
  return {};
}

// A full disk (the file size capped) or a read-only folder: the call fails
// and says so, or succeeds whole (one that writes nothing big, or nothing).
TEST_P(Durable, AFullDiskOrAReadOnlyFolderLeavesTheOldStateOrTheNew) {
  const Case& c = GetParam();
  std::vector<std::string> newState;
  {
    TempDir dir;
    const std::string d = CaseFolder(dir);
    const std::vector<std::string> paths = c.setUp(d);
    ASSERT_TRUE(c.run(d));
    newState = State(paths);
  }
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "a read-only folder" : "a full disk");
    TempDir dir;
    const std::string d = CaseFolder(dir);
    const std::vector<std::string> paths = c.setUp(d);
    const std::vector<std::string> oldState = State(paths);
    const std::vector<std::string> listing = Entries(d);
    auto body = [&] {
      const bool ok = c.run(d);
      if (ok) return State(paths) == newState ? std::string() : "a success without the new state";
      return AfterFailure(c, d, paths, oldState, listing);
    };
    if (readOnly) {
      corvane_test::WithReadOnlyFolder(d, body);
    } else {
      std::string said;
      corvane_test::RunInChild(
          [&] {
            corvane_test::FileSizeLimit limit(4096);
            return body();
          },
          &said);
      EXPECT_EQ("", said);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, Durable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A move to another file system copies, then removes the source: only once
// the copy is kept.
TEST(DurableMove, AcrossFileSystemsRemovesTheSourceOnlyOnceTheCopyIsKept) {
  TempDir dir;
  const std::string d = CaseFolder(dir);
  struct stat here, shm;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(d.c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char pattern[] = "/dev/shm/corvane-move-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string other = pattern;
  fs::create_directories(other + "/tree/sub");
  Put(other + "/tree/sub/b", kBig);
  Put(other + "/tree/c", "c");
  const std::string expected = TreeText(other + "/tree");
  watch::events.clear();
  watch::tracing = true;
  const bool ok = STD_FILE_RenameDirA(other + "/tree", d + "/moved");
  watch::tracing = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(expected, TreeText(d + "/moved"));
  EXPECT_FALSE(fs::exists(other + "/tree"));
  EXPECT_EQ("", DurabilityFault(watch::events, d + "/moved", other + "/tree"));
  fs::remove_all(other);
}

}  // namespace
