// Path essentials. A path is a narrow UTF-8 string whose separator is "/";
// every function first normalises its own copy (STD_PATH_FormatA): backslashes
// become "/" and doubled slashes collapse. Functions taking the path by value
// never change the caller's string; those taking it by reference change it in
// place. All are free, run on the calling thread and take no lock.
#pragma once

#include <string>

#include "corvane/export.h"

// Backslashes to "/", then each pair of slashes to one in a single
// left-to-right pass (a run of n slashes becomes n/2 rounded up).
CORVANE_API void STD_PATH_FormatA(std::string& path);

// Appends "/" to a non-empty path that does not end in one ("a" -> "a/",
// "ab" -> "ab/"); an empty path stays empty.
CORVANE_API void STD_PATH_AddSlashA(std::string& path);

// Normalises a non-empty path and drops one trailing "/" unless the path is
// "/" itself.
CORVANE_API void STD_PATH_RemoveSlashA(std::string& path);

// parent = the normalised path up to its last "/" ("/a" for "/a/b.db"); the
// parent of a top-level entry ("/b.db") is "/". False, parent unchanged, when
// the path holds no "/".
CORVANE_API bool STD_PATH_GetUpFolderA(std::string path, std::string& parent);

// The text after the last "/" (empty without a "/" or with a trailing one);
// with withExtension false only the part before the name's first ".".
CORVANE_API std::string STD_PATH_GetNameA(std::string path, bool withExtension);

// True when a file, folder or other entry exists at the normalised path
// (symbolic links are followed: a dangling one does not count).
CORVANE_API bool STD_PATH_ExistA(std::string path);

// "/".
CORVANE_API const char* STD_PATH_GetDefaultSeparatorA();

// ---------------------------------------------------------------------------
// Further path helpers (implemented in std_path_wide.cpp): the wide twins, the program's folder and the drive stubs.

#include <vector>

// The path unchanged.
CORVANE_API std::string STD_PATH_InitConfigFileA(std::string path);
// The folder that holds the running program (normalised); "" when unknown.
CORVANE_API std::string STD_PATH_GetExeDirA();

// Stubs kept for the interface: they do nothing; those with a result
// return 0 and leave their arguments unchanged.
CORVANE_API int STD_PATH_GetAllDriverPathA(std::vector<std::string>& drives);
CORVANE_API long long STD_PATH_GetDriverByteSizeA(std::string drive);
CORVANE_API int STD_PATH_GetMaximumFreeSpaceDiskA(std::string& drive);
CORVANE_API void STD_PATH_SplitA(const char* path, char* drive, char* folder, char* name,
                                 char* extension);

// Wide twins: the same work, through the UTF-8 form (wide values that are
// no code point become U+FFFD).
CORVANE_API void STD_PATH_FormatW(std::wstring& path);
CORVANE_API void STD_PATH_AddSlashW(std::wstring& path);
CORVANE_API void STD_PATH_RemoveSlashW(std::wstring& path);
CORVANE_API bool STD_PATH_GetUpFolderW(std::wstring path, std::wstring& parent);
CORVANE_API std::wstring STD_PATH_GetNameW(std::wstring path, bool withExtension);
CORVANE_API bool STD_PATH_ExistW(std::wstring path);
CORVANE_API const wchar_t* STD_PATH_GetDefaultSeparatorW();
CORVANE_API std::wstring STD_PATH_InitConfigFileW(std::wstring path);
CORVANE_API std::wstring STD_PATH_GetExeDirW();
CORVANE_API int STD_PATH_GetAllDriverPathW(std::vector<std::wstring>& drives);
CORVANE_API long long STD_PATH_GetDriverByteSizeW(std::wstring drive);
CORVANE_API int STD_PATH_GetMaximumFreeSpaceDiskW(std::wstring& drive);
CORVANE_API void STD_PATH_SplitW(const wchar_t* path, wchar_t* drive, wchar_t* folder,
                                 wchar_t* name, wchar_t* extension);
