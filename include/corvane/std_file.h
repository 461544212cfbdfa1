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
