// File and folder essentials: creating a folder chain, copying a file
// atomically, deleting a file or a whole folder tree. Paths follow
// corvane/std_path.h (UTF-8, "/", normalised first). Failures are reported
// only through the bool result; nothing is printed. No function runs a shell.
#pragma once

#include <string>

#include "corvane/export.h"

// Creates the folder and every missing folder above it (mode 0755). True when
// the folder exists afterwards, also when it appeared meanwhile; false for an
// empty path or when a non-folder stands in the way.
CORVANE_API bool STD_FILE_EnsureDirExistA(std::string folder);

// Copies the regular file source over destination without ever leaving it
// half-written: the bytes go to a temporary file in the destination's folder,
// which is synced and renamed over the destination. On any failure the
// destination is untouched and the result is false. A source that is not a
// regular file fails, as does a destination that exists and is not one;
// copying a file onto itself leaves it as it is (true). The flag is unused.
CORVANE_API bool STD_FILE_CopyFileA(std::string source, std::string destination, bool flag);

// Deletes one file (not a folder); true when it was removed.
CORVANE_API bool STD_FILE_DeleteFileA(std::string path);

// Deletes whatever is at the path: a folder with everything below it, or a
// single file. Symbolic links are removed themselves, never followed, so
// nothing outside the tree is touched. Refuses "", "/", "." and ".." (and
// paths ending in "/." or "/.."). True when nothing exists at the path
// afterwards.
CORVANE_API bool STD_FILE_DeleteDirA(std::string folder);

// ---------------------------------------------------------------------------
// Further file and folder helpers (implemented in std_file_contents.cpp): sizes,
// listings, whole-file reads and writes, SHA-1 digests, text templates,
// copying and moving folders. Paths are normalised first unless a function
// says otherwise. Buffers handed out are malloc'ed (release with free());
// raw digests are new[]'ed (release with delete[]). Every descriptor opened
// is close-on-exec.

#include <cstdio>
#include <vector>

// fopen(path, mode) with close-on-exec added; the path is used as given.
CORVANE_API FILE* STD_FILE_OpenA(std::string path, std::string mode);

// The size of the regular file at path as given (not normalised), or at the
// normalised path (CalcSize). 0 when it cannot be opened or is no regular
// file; -1 when the size does not fit an int (2 GiB or more).
CORVANE_API int STD_FILE_GetFileSizeA(std::string path);
CORVANE_API int STD_FILE_CalcSizeA(std::string path);

// Appends folder's entries (full paths) to files and folders, in listing
// order, and adds the sizes of the non-folder entries (links not followed)
// to totalSize; with recursive, goes down every sub-folder (never through a
// link). Nothing is cleared first. False when nothing exists at folder or
// it cannot be listed; a sub-folder that cannot be listed is passed over.
CORVANE_API bool STD_FILE_GetDirInfoA(std::string folder, std::vector<std::string>& files,
                                      std::vector<std::string>& folders, long long& totalSize,
                                      bool recursive);
// The total size of all non-folder entries below folder; 0 when missing.
CORVANE_API long long STD_FILE_GetDirSizeA(std::string folder);
// Appends the full paths of all non-folder entries below folder.
CORVANE_API bool STD_FILE_GetDirFileListA(std::string folder, std::vector<std::string>& files);
// True when folder has no entries, and also when it is missing or cannot be
// listed.
CORVANE_API bool STD_FILE_IsDirEmptyA(std::string folder);

// The whole regular file in a new buffer of size + 1 bytes, the last one 0;
// *size (when given) = the file's size. Null (size untouched) when the file
// cannot be opened or read, is empty, is no regular file, or is too large
// for an int size.
CORVANE_API void* STD_FILE_ReadBufA(std::string path, int* size);
// Creates or replaces the file with size bytes of data. The bytes go to a
// new file beside it that is synced and renamed over it, so a failure (a
// full disk) leaves the old file and returns false.
CORVANE_API bool STD_FILE_WriteBufA(std::string path, const void* data, int size);
// Removes the folder if it is empty; true when nothing exists at the path
// afterwards (also for a missing folder).
CORVANE_API bool STD_FILE_DeleteEmptyDirA(std::string folder);

// Copies source with everything below it: into destination under source's
// own name when destination is an existing folder, else to destination
// itself. Folders that already stand there are merged into, their files
// replaced whole; links are copied as links; FIFOs, devices and sockets are
// never opened (FIFOs are re-created, devices and sockets not copied). A
// destination inside source is refused, and so is a link that would replace
// the very file it names (the file stays). True only when everything was
// copied; then *pid (when given) = this process's id (the copy runs here),
// else 0. A failed copy may leave the part already copied.
CORVANE_API bool STD_FILE_CopyDirA(std::string source, std::string destination, int* pid);
// Moves source into destination under its own name when destination is an
// existing folder, else renames it to destination (a link onto the file it
// names is refused: false, both stay). Across volumes the tree
// is first copied whole beside the destination and renamed into place, and
// only then is the source removed. True when the move is complete; on
// failure the destination is as it was (unless only the removal of the
// source failed, after a complete copy).
CORVANE_API bool STD_FILE_RenameDirA(std::string source, std::string destination);

// SHA-1 of length bytes at data as 40 lower-case hex digits. When rawDigest
// is given it receives a new[]'ed 20-byte copy and *rawLength (when given)
// 20. "" (outputs untouched) for a negative length or null data with a
// positive length.
CORVANE_API std::string STD_FILE_CalcSha1A(const void* data, int length, void** rawDigest,
                                           int* rawLength);
CORVANE_API std::string STD_FILE_CalcStringSha1A(std::string text);
// SHA-1 hex of domain + "-" + relativePath: the name under which an iOS
// device backup stores that file of that domain.
CORVANE_API std::string STD_FILE_CalcDomainPathSha1A(std::string domain, std::string relativePath);
// Reads the file (STD_FILE_ReadBufA) and gives a new[]'ed 20-byte digest of
// its contents; false (outputs untouched) when that gives nothing.
CORVANE_API bool STD_FILE_CalcFileSha1A(std::string path, void*& rawDigest, int& rawLength);

// Loads the text file folder/name (up to its first zero byte) and fills its
// markers: "$$" followed by a decimal number n from 1 to count (no leading
// zero) is replaced by the n-th of the count const char* texts that follow
// (null counts as ""). One left-to-right scan reads each marker's whole
// number, so "$$1" never matches inside "$$12", and inserted texts are never
// scanned again. Other "$$" are kept. "" for a missing or empty file.
CORVANE_API std::string STD_FILE_LoadTextTempleteA(std::string folder, std::string name,
                                                   int count, ...);

// Stub kept for the interface: does nothing, returns 0.
CORVANE_API int STD_FILE_SHFileOperationA(int operation, const char* from, const char* to);

// Wide twins: the same work, through the paths' UTF-8 form (wide values that
// are no code point become U+FFFD). Template texts are const wchar_t*.
CORVANE_API FILE* STD_FILE_OpenW(std::wstring path, std::wstring mode);
CORVANE_API int STD_FILE_GetFileSizeW(std::wstring path);
CORVANE_API int STD_FILE_CalcSizeW(std::wstring path);
CORVANE_API bool STD_FILE_GetDirInfoW(std::wstring folder, std::vector<std::wstring>& files,
                                      std::vector<std::wstring>& folders, long long& totalSize,
                                      bool recursive);
CORVANE_API long long STD_FILE_GetDirSizeW(std::wstring folder);
CORVANE_API bool STD_FILE_GetDirFileListW(std::wstring folder, std::vector<std::wstring>& files);
CORVANE_API bool STD_FILE_IsDirEmptyW(std::wstring folder);
CORVANE_API void* STD_FILE_ReadBufW(std::wstring path, int* size);
CORVANE_API bool STD_FILE_WriteBufW(std::wstring path, const void* data, int size);
CORVANE_API bool STD_FILE_DeleteEmptyDirW(std::wstring folder);
CORVANE_API bool STD_FILE_EnsureDirExistW(std::wstring folder);
CORVANE_API bool STD_FILE_DeleteFileW(std::wstring path);
CORVANE_API bool STD_FILE_CopyFileW(std::wstring source, std::wstring destination, bool flag);
CORVANE_API bool STD_FILE_DeleteDirW(std::wstring folder);
CORVANE_API bool STD_FILE_CopyDirW(std::wstring source, std::wstring destination, int* pid);
CORVANE_API bool STD_FILE_RenameDirW(std::wstring source, std::wstring destination);
CORVANE_API std::wstring STD_FILE_CalcSha1W(const void* data, int length, void** rawDigest,
                                            int* rawLength);
CORVANE_API bool STD_FILE_CalcFileSha1W(std::wstring path, void*& rawDigest, int& rawLength);
CORVANE_API std::wstring STD_FILE_LoadTextTempleteW(std::wstring folder, std::wstring name,
                                                    int count, ...);
CORVANE_API int STD_FILE_SHFileOperationW(int operation, const wchar_t* from, const wchar_t* to);
