// The bundle, file and string helpers of corvane/Public.h (the text checks
// of that header are in src/text/Public.cpp).
#include "corvane/Public.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "corvane/std_file.h"
#include "corvane/std_str.h"
#include "platform/bundle.h"
#include "platform/file_io.h"

const std::string kMacUserLibrary = "/Library/";

// Returns a shared string, ending in '/' unless it is empty, that callers must not free. The
// folder is looked up once, so SetMainBundleFolder has to run before the first call to have an
// effect here.
char* get_module_path() {
  static std::once_flag once;
  static std::string* cache = nullptr;
  std::call_once(once, [] {
    // Never destroyed: the returned pointer stays valid during exit too.
    std::string folder = corvane::platform::MainBundleFolder();
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    cache = new std::string(std::move(folder));
  });
  return cache->data();
}

void SetMainBundleFolder(const char* folder) {
  corvane::platform::SetMainBundleFolderOverride(folder == nullptr ? "" : folder);
}

char* GetExePath() { return static_cast<char*>(std::calloc(261, 1)); }

namespace {

std::string HomeFolder() {
  // HOME wins whenever it is set, even to an empty value; the user database is asked only when it
  // is missing.
  if (const char* home = std::getenv("HOME"); home != nullptr) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while the entry does not fit, up to 1 MiB: from 16384 that is six
    // doublings, after which ERANGE gives an empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buffer, so it is copied into the returned string before buffer is
    // destroyed.
    return found->pw_dir;
  }
}

}  // namespace

std::string MakeAbsulutePathByExePath(const char* /*unused*/) {
  // The argument plays no part. Without a home folder the result is just "/Library/".
  return HomeFolder() + kMacUserLibrary;
}

int MakeSureDirExists(const char* folder) {
  if (folder == nullptr || *folder == 0) return -1;
  return STD_FILE_EnsureDirExistA(folder) ? 0 : -1;
}

int TavikDeleteFile(const char* path) {
  if (path == nullptr) return -1;
  struct stat st;
  // A path that is already gone counts as deleted. lstat also finds a dangling link, which is then
  // removed itself, not its target.
  if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  // On POSIX systems remove also deletes an empty folder, while one with entries fails and gives
  // -1.
  return std::remove(path) == 0 ? 0 : -1;
}

bool SaveDataToFile(const char* path, const void* data, int size) {
  if (path == nullptr || size < 0 || (data == nullptr && size > 0)) return false;
  // Built beside the file and renamed over it: a failed write (a full disk)
  // leaves the old file instead of a cut one.
  return corvane::platform::ReplaceFileContents(path, data, static_cast<size_t>(size));
}

bool ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  // Looks first so that the result tells whether anything was replaced; an empty search string is
  // refused.
  if (search.empty() || text.find(search) == std::string::npos) return false;
  STD_ReplaceAllA(text, search, replacement);
  return true;
}

// Reverses exactly eight bytes, so 01 02 ... 08 becomes 08 ... 02 01. Going through a local copy
// lets source and destination be the same buffer.
void Bit8OnBigChangeLitter(const char* source, char* destination) {
  char bytes[8];
  std::memcpy(bytes, source, 8);
  for (int i = 0; i < 8; ++i) destination[i] = bytes[7 - i];
}
