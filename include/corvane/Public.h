// Miscellaneous helpers: the host bundle's folder, the user's Library
// folder, deleting and saving a file, replacing text, reversing 8 bytes, and
// checks that find where a byte buffer stops being text.
//
// All functions are reentrant; get_module_path fills its cache once,
// thread-safely.
#pragma once

#include <string>

#include "corvane/export.h"

// "/Library/", the user's Library folder below the home folder.
CORVANE_API extern const std::string kMacUserLibrary;

// The host bundle's folder followed by "/", of any length. Filled on the
// first call and fixed for the process afterwards; the returned text lives
// until exit and must not be changed. Empty when the folder cannot be found.
CORVANE_API char* get_module_path();

// Points the host bundle folder at folder (null or "" clears the override);
// it wins over the CORVANE_BUNDLE_DIR environment variable and the
// executable's own folder. Call it before the first get_module_path call or
// log line: get_module_path keeps its first answer.
CORVANE_API void SetMainBundleFolder(const char* folder);

// A new zero-filled malloc'ed buffer of 261 bytes (an empty path); free it.
CORVANE_API char* GetExePath();

// The home folder ($HOME, or the account's home from the password database
// when HOME is unset) followed by kMacUserLibrary. The argument is not used.
CORVANE_API std::string MakeAbsulutePathByExePath(const char* unused);

// Creates the folder and every missing parent. 0 when it exists afterwards,
// -1 otherwise (null or empty path, a file in the way, no permission).
CORVANE_API int MakeSureDirExists(const char* folder);

// Removes the file when something exists at path (a symbolic link itself).
// 0 when nothing was there or it was removed; -1 for a null path or when the
// removal failed.
CORVANE_API int TavikDeleteFile(const char* path);

// Writes size bytes to path (created or replaced). The bytes go to a new file
// beside it that is synced and renamed over it, so any failure leaves the old
// file. True only when every byte was written and the file closed cleanly;
// false for a null path, a negative size, null data with a positive size, or
// any failure.
CORVANE_API bool SaveDataToFile(const char* path, const void* data, int size);

// Replaces every occurrence of search, left to right, never searching an
// inserted replacement again. True when something was replaced; an empty
// search replaces nothing (false).
CORVANE_API bool ReplaceAll(std::string& text, const std::string& search,
                            const std::string& replacement);

// destination[i] = source[7 - i] for 8 bytes; the two may be the same buffer.
CORVANE_API void Bit8OnBigChangeLitter(const char* source, char* destination);

// True for the printable ASCII bytes 0x20 to 0x7E.
CORVANE_API bool IsVisableChar(unsigned char c);

// True when the buffer looks like text: every byte is printable ASCII, a line
// feed or a carriage return, or part of a valid 2-, 3- or 4-byte UTF-8
// character. False for a null buffer; true for a length below 1.
CORVANE_API bool IsUTF8(const char* buffer, int length);

// The length of the leading text of the buffer in the sense of IsUTF8. At
// the first byte that is not text, that byte is overwritten with zero; a
// buffer that is text throughout is left unchanged. 0 for a null buffer or a
// length below 1.
CORVANE_API int GetValidBytesFromRawData(char* buffer, int length);
