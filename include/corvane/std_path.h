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
