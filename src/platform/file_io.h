// Descriptor-level file I/O for the utility layer: whole reads and writes that
// handle short transfers and EINTR, and replacing a file's content so that a
// failure at any point (a full disk, a failed rename) leaves the old file.
// Every descriptor opened here is close-on-exec.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace corvane::platform {

// Writes all size bytes to fd; false on the first failed write.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);

// Reads fd to its end into out (replacing its content). False on a read
// error or when the content would exceed maxSize bytes.
[[nodiscard]] bool ReadAll(int fd, std::vector<unsigned char>& out, size_t maxSize);

// Reads the whole file at path (fopen-like: the path is used as given).
// False when it cannot be opened, is not a regular file, cannot be read or
// is larger than maxSize bytes.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out,
                                 size_t maxSize);

// Gives the file open at fd the owner and group of st, as far as this
// process may (root: both; others: a group of their own); best effort, so a
// replacement made by root for another user's file stays that user's.
void KeepOwner(int fd, const struct stat& st);

// Copies fd in to its end into fd out; false on any read or write error.
[[nodiscard]] bool CopyAll(int in, int out);

// Fills the file at path through write(fd): the bytes go to a new file beside
// it, which is synced and renamed over it (keeping the old file's permission
// bits and, as far as this process may give them, its owner and group; or
// modeIfNew for a new file; -1 means 0666 less the umask), then the
// folder is synced. On failure the new file is removed and path is as it was.
// A symbolic link at path is followed (the file it names is replaced); an
// existing non-regular file (a device, a FIFO) is written in place, every
// write checked; a folder is refused.
using FdWriter = std::function<bool(int fd)>;
[[nodiscard]] bool ReplaceFileWith(const std::string& path, const FdWriter& write,
                                   int modeIfNew = -1);
// ReplaceFileWith writing size bytes of data.
[[nodiscard]] bool ReplaceFileContents(const std::string& path, const void* data, size_t size);

// Syncs folder, so that the entries made, renamed or removed in it survive a
// power cut; best effort (some file systems refuse to sync folders).
void SyncFolder(const std::string& folder);
// Syncs the folder that holds path.
void SyncFolderOf(const std::string& path);

// A path beside path (same folder) that nothing occupies now, for building a
// replacement before it takes path's place: "<folder>/.corvane-<pid>-<n>".
// When the folder cannot be examined (not a folder, no access) the name is
// returned at once, and creating anything there then fails.
std::string UnusedSiblingPath(const std::string& path);

// Fault injection for tests: when set, the sibling file is opened through fn
// (given its path; returns a writable descriptor or -1) instead of open(2).
// Pass nullptr to restore the default.
using OpenTempFn = int (*)(const char* path);
void SetOpenTempForTesting(OpenTempFn fn);

}  // namespace corvane::platform
