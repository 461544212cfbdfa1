// File contents and folder trees: sizes, listings, whole-file reads and
// writes, SHA-1 digests, text templates, folder copies, and the wide twins
// (see corvane/std_file.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "corvane/std_file.h"
#include "corvane/std_path.h"
#include "platform/digest.h"
#include "platform/fd_guard.h"
#include "platform/file_io.h"
#include "util/file_tree.h"
#include "util/wide_text.h"

namespace {

using corvane::util::Utf8ToWide;
using corvane::util::WideToUtf8;

// The size of the regular file at path (not normalised here): 0 when it
// cannot be opened or is no regular file, -1 when it does not fit an int.
int RegularFileSize(const std::string& path) {
  // O_NONBLOCK: a FIFO is never waited on.
  corvane::platform::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size > INT_MAX ? -1 : static_cast<int>(st.st_size);
}

bool IsFolderEntry(const std::string& path, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;  // some file systems do not fill d_type
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// folder (normalised, no trailing slash unless it is "/") + "/" + name.
std::string Child(const std::string& folder, const char* name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

void ListInto(const std::string& folder, std::vector<std::string>& files,
              std::vector<std::string>& folders, long long& totalSize, bool recursive,
              bool& opened) {
  DIR* dir = ::opendir(folder.c_str());
  opened = dir != nullptr;
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string path = Child(folder, entry->d_name);
    if (IsFolderEntry(path, entry)) {
      folders.push_back(path);
      bool subOpened;
      if (recursive) ListInto(path, files, folders, totalSize, true, subOpened);
    } else {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) totalSize += st.st_size;
      files.push_back(std::move(path));
    }
  }
  ::closedir(dir);
}

// Reads the regular file at path into a new malloc'ed buffer with a zero
// byte after the contents; null when it cannot, or when it holds more than
// INT_MAX - 1 bytes.
char* ReadWhole(const std::string& path, size_t& length) {
  corvane::platform::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= INT_MAX) return nullptr;
  const size_t limit = INT_MAX - 1;
  size_t capacity = static_cast<size_t>(st.st_size) + 1;  // room to see the end
  char* buffer = static_cast<char*>(std::malloc(capacity + 1));
  size_t used = 0;
  bool ok = buffer != nullptr;
  while (ok) {
    if (used == capacity) {  // the file grew since fstat
      size_t grown = capacity * 2 < limit + 1 ? capacity * 2 : limit + 1;
      char* bigger = grown > capacity ? static_cast<char*>(std::realloc(buffer, grown + 1)) : nullptr;
      if (bigger == nullptr) {
        ok = false;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    ssize_t n = ::read(fd.get(), buffer + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) ok = false;
  }
  fd.Close();
  if (!ok) {
    std::free(buffer);
    return nullptr;
  }
  buffer[used] = '\0';
  length = used;
  return buffer;
}

// Where a folder copy or move lands: inside destination under source's own
// name when destination is an existing folder.
std::string LandingPath(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string name = STD_PATH_GetNameA(source, true);
    if (name.empty()) name = source;  // a relative source without "/"
    return Child(destination, name.c_str());
  }
  return destination;
}

unsigned char* NewDigestCopy(const corvane::platform::Sha1Digest& digest) {
  auto* copy = new unsigned char[digest.size()];
  std::memcpy(copy, digest.data(), digest.size());
  return copy;
}

// One left-to-right scan: each "$$n" marker (n from 1 to the number of
// texts, no leading zero) is replaced; inserted texts are not scanned.
std::string FillTemplate(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t marker = text.find("$$", i);
    if (marker == std::string::npos) break;
    out.append(text, i, marker - i);
    size_t digits = marker + 2;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const size_t count = digits - marker - 2;
    unsigned long n = 0;
    if (count > 0 && count <= 9 && text[marker + 2] != '0') {
      n = std::strtoul(text.substr(marker + 2, count).c_str(), nullptr, 10);
    }
    if (n >= 1 && n <= values.size()) {
      out += values[n - 1];
      i = digits;
    } else {
      out.push_back('$');  // not a marker; "$$$1" still holds one after this "$"
      i = marker + 1;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::string LoadTemplate(std::string folder, const std::string& name,
                         const std::vector<std::string>& values) {
  std::string path = folder + "/" + name;
  STD_PATH_FormatA(path);
  if (!STD_PATH_ExistA(path)) return std::string();
  int size = 0;
  char* bytes = static_cast<char*>(STD_FILE_ReadBufA(path, &size));
  if (bytes == nullptr) return std::string();
  std::string text(bytes);  // up to the first zero byte
  std::free(bytes);
  return FillTemplate(text, values);
}

std::vector<std::wstring> ToWide(const std::vector<std::string>& items) {
  std::vector<std::wstring> wide;
  wide.reserve(items.size());
  for (const std::string& item : items) wide.push_back(Utf8ToWide(item));
  return wide;
}

}  // namespace

FILE* STD_FILE_OpenA(std::string path, std::string mode) {
  if (mode.find('e') == std::string::npos) mode += 'e';
  return std::fopen(path.c_str(), mode.c_str());
}

int STD_FILE_GetFileSizeA(std::string path) { return RegularFileSize(path); }

int STD_FILE_CalcSizeA(std::string path) {
  STD_PATH_FormatA(path);
  return RegularFileSize(path);
}

bool STD_FILE_GetDirInfoA(std::string folder, std::vector<std::string>& files,
                          std::vector<std::string>& folders, long long& totalSize,
                          bool recursive) {
  if (!STD_PATH_ExistA(folder)) return false;
  STD_PATH_RemoveSlashA(folder);
  bool opened = false;
  ListInto(folder, files, folders, totalSize, recursive, opened);
  return opened;
}

long long STD_FILE_GetDirSizeA(std::string folder) {
  std::vector<std::string> files, folders;
  long long total = 0;
  STD_FILE_GetDirInfoA(folder, files, folders, total, true);
  return total;
}

bool STD_FILE_GetDirFileListA(std::string folder, std::vector<std::string>& files) {
  std::vector<std::string> folders;
  long long total = 0;
  return STD_FILE_GetDirInfoA(folder, files, folders, total, true);
}

bool STD_FILE_IsDirEmptyA(std::string folder) {
  std::vector<std::string> files, folders;
  long long total = 0;
  STD_FILE_GetDirInfoA(folder, files, folders, total, false);
  return files.empty() && folders.empty();
}

void* STD_FILE_ReadBufA(std::string path, int* size) {
  STD_PATH_FormatA(path);
  size_t length = 0;
  char* buffer = ReadWhole(path, length);
  if (buffer != nullptr && length == 0) {
    std::free(buffer);
    return nullptr;
  }
  if (buffer != nullptr && size != nullptr) *size = static_cast<int>(length);
  return buffer;
}

bool STD_FILE_WriteBufA(std::string path, const void* data, int size) {
  STD_PATH_FormatA(path);
  if (path.empty() || size < 0 || (data == nullptr && size > 0)) return false;
  return corvane::platform::ReplaceFileContents(path, data, static_cast<size_t>(size));
}

bool STD_FILE_DeleteEmptyDirA(std::string folder) {
  STD_PATH_RemoveSlashA(folder);
  if (folder.empty()) return false;
  ::rmdir(folder.c_str());
  struct stat st;
  return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

bool STD_FILE_CopyDirA(std::string source, std::string destination, int* pid) {
  STD_PATH_RemoveSlashA(source);
  STD_PATH_RemoveSlashA(destination);
  bool ok = false;
  struct stat st;
  if (!source.empty() && !destination.empty() && ::lstat(source.c_str(), &st) == 0) {
    const std::string target = LandingPath(source, destination);
    ok = !(S_ISDIR(st.st_mode) && corvane::util::LiesWithin(target, source)) &&
         corvane::util::CopyTree(source, target);
    // The copy's own entry, made in place, stays across a power cut.
    if (ok) corvane::platform::SyncFolderOf(target);
  }
  if (pid != nullptr) *pid = ok ? static_cast<int>(::getpid()) : 0;
  return ok;
}

bool STD_FILE_RenameDirA(std::string source, std::string destination) {
  STD_PATH_RemoveSlashA(source);
  STD_PATH_RemoveSlashA(destination);
  if (source.empty() || destination.empty()) return false;
  return corvane::util::MoveTree(source, LandingPath(source, destination));
}

std::string STD_FILE_CalcSha1A(const void* data, int length, void** rawDigest, int* rawLength) {
  if (length < 0 || (data == nullptr && length > 0)) return std::string();
  const auto digest = corvane::platform::Sha1(data, static_cast<size_t>(length));
  if (rawDigest != nullptr) {
    *rawDigest = NewDigestCopy(digest);
    if (rawLength != nullptr) *rawLength = static_cast<int>(digest.size());
  }
  return corvane::platform::ToHex(digest);
}

std::string STD_FILE_CalcStringSha1A(std::string text) {
  return corvane::platform::ToHex(corvane::platform::Sha1(text.data(), text.size()));
}

std::string STD_FILE_CalcDomainPathSha1A(std::string domain, std::string relativePath) {
  return STD_FILE_CalcStringSha1A(domain + "-" + relativePath);
}

bool STD_FILE_CalcFileSha1A(std::string path, void*& rawDigest, int& rawLength) {
  int size = 0;
  void* bytes = STD_FILE_ReadBufA(path, &size);
  if (bytes == nullptr) return false;
  const auto digest = corvane::platform::Sha1(bytes, static_cast<size_t>(size));
  std::free(bytes);
  rawDigest = NewDigestCopy(digest);
  rawLength = static_cast<int>(digest.size());
  return true;
}

std::string STD_FILE_LoadTextTempleteA(std::string folder, std::string name, int count, ...) {
  std::vector<std::string> values;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    const char* text = va_arg(args, const char*);
    values.push_back(text != nullptr ? text : "");
  }
  va_end(args);
  return LoadTemplate(folder, name, values);
}

int STD_FILE_SHFileOperationA(int, const char*, const char*) { return 0; }

FILE* STD_FILE_OpenW(std::wstring path, std::wstring mode) {
  return STD_FILE_OpenA(WideToUtf8(path), WideToUtf8(mode));
}

int STD_FILE_GetFileSizeW(std::wstring path) { return STD_FILE_GetFileSizeA(WideToUtf8(path)); }

int STD_FILE_CalcSizeW(std::wstring path) { return STD_FILE_CalcSizeA(WideToUtf8(path)); }

bool STD_FILE_GetDirInfoW(std::wstring folder, std::vector<std::wstring>& files,
                          std::vector<std::wstring>& folders, long long& totalSize,
                          bool recursive) {
  std::vector<std::string> narrowFiles, narrowFolders;
  bool ok = STD_FILE_GetDirInfoA(WideToUtf8(folder), narrowFiles, narrowFolders, totalSize,
                                 recursive);
  for (std::wstring& file : ToWide(narrowFiles)) files.push_back(std::move(file));
  for (std::wstring& sub : ToWide(narrowFolders)) folders.push_back(std::move(sub));
  return ok;
}

long long STD_FILE_GetDirSizeW(std::wstring folder) {
  return STD_FILE_GetDirSizeA(WideToUtf8(folder));
}

bool STD_FILE_GetDirFileListW(std::wstring folder, std::vector<std::wstring>& files) {
  std::vector<std::wstring> folders;
  long long total = 0;
  return STD_FILE_GetDirInfoW(folder, files, folders, total, true);
}

bool STD_FILE_IsDirEmptyW(std::wstring folder) { return STD_FILE_IsDirEmptyA(WideToUtf8(folder)); }

void* STD_FILE_ReadBufW(std::wstring path, int* size) {
  return STD_FILE_ReadBufA(WideToUtf8(path), size);
}

bool STD_FILE_WriteBufW(std::wstring path, const void* data, int size) {
  return STD_FILE_WriteBufA(WideToUtf8(path), data, size);
}

bool STD_FILE_DeleteEmptyDirW(std::wstring folder) {
  return STD_FILE_DeleteEmptyDirA(WideToUtf8(folder));
}

bool STD_FILE_EnsureDirExistW(std::wstring folder) {
  return STD_FILE_EnsureDirExistA(WideToUtf8(folder));
}

bool STD_FILE_DeleteFileW(std::wstring path) { return STD_FILE_DeleteFileA(WideToUtf8(path)); }

bool STD_FILE_CopyFileW(std::wstring source, std::wstring destination, bool flag) {
  return STD_FILE_CopyFileA(WideToUtf8(source), WideToUtf8(destination), flag);
}

bool STD_FILE_DeleteDirW(std::wstring folder) { return STD_FILE_DeleteDirA(WideToUtf8(folder)); }

bool STD_FILE_CopyDirW(std::wstring source, std::wstring destination, int* pid) {
  return STD_FILE_CopyDirA(WideToUtf8(source), WideToUtf8(destination), pid);
}

bool STD_FILE_RenameDirW(std::wstring source, std::wstring destination) {
  return STD_FILE_RenameDirA(WideToUtf8(source), WideToUtf8(destination));
}

std::wstring STD_FILE_CalcSha1W(const void* data, int length, void** rawDigest, int* rawLength) {
  return Utf8ToWide(STD_FILE_CalcSha1A(data, length, rawDigest, rawLength));
}

bool STD_FILE_CalcFileSha1W(std::wstring path, void*& rawDigest, int& rawLength) {
  return STD_FILE_CalcFileSha1A(WideToUtf8(path), rawDigest, rawLength);
}

std::wstring STD_FILE_LoadTextTempleteW(std::wstring folder, std::wstring name, int count, ...) {
  std::vector<std::string> values;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    const wchar_t* text = va_arg(args, const wchar_t*);
    values.push_back(text != nullptr ? WideToUtf8(text) : "");
  }
  va_end(args);
  return Utf8ToWide(LoadTemplate(WideToUtf8(folder), WideToUtf8(name), values));
}

int STD_FILE_SHFileOperationW(int, const wchar_t*, const wchar_t*) { return 0; }
