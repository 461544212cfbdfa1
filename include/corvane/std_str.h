// Text essentials: bounded printf-style formatting, replacing and splitting,
// ASCII upper-casing and case-blind comparison, the (identity) UTF-8
// conversions of the narrow string form, and a millisecond sleep.
//
// All functions are free, run on the calling thread and take no lock. Narrow
// strings are UTF-8; case mapping touches ASCII letters only, so bytes from
// 0x80 up (parts of multi-byte characters) pass through unchanged.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "corvane/export.h"

// Formatting writes at most this many characters (longer output is cut).
constexpr int STD_FORMAT_MAX_CHARS = 2048;

// printf-style formatting; an empty string for a null format.
CORVANE_API std::string STD_FormatA(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Formats a va_list into a new buffer of STD_FORMAT_MAX_CHARS + 1 bytes that
// the caller releases with delete[]. A null format gives an empty text.
CORVANE_API char* STD_FormatArgBufferA(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Replaces every occurrence of from by to in one left-to-right pass: the
// inserted text is not searched again, so "//" -> "/" on "///" leaves "//".
// Nothing changes when from is empty or equals to.
CORVANE_API void STD_ReplaceAllA(std::string& text, std::string from, std::string to);

// Empties pieces, then fills it with the pieces of text between delimiter
// characters (every character of delimiters up to its first NUL). Empty
// pieces are kept: "a,,b" gives "a", "", "b"; "" gives one empty piece.
CORVANE_API void STD_SplitA(std::string text, std::string delimiters,
                            std::vector<std::string>& pieces);

// Upper-cases ASCII letters in place; every other character is unchanged.
// One template for std::string and std::wstring.
template <typename String>
void STD_ToUpper(String& text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<typename String::value_type>(c - 'a' + 'A');
  }
}

// 0 when a and b are equal ignoring ASCII letter case; negative when a sorts
// first, positive when b does (bytes compared as unsigned; a prefix sorts
// first).
CORVANE_API int STD_CompareNoCaseA(std::string a, std::string b);

// The narrow string form is UTF-8 already: both return the text unchanged.
CORVANE_API std::string STD_Utf8ToStringA(std::string text);
CORVANE_API std::string STD_ToUtf8A(std::string text);

// Pauses the calling thread for ms milliseconds; returns at once for ms <= 0.
CORVANE_API void ps_sleep(int ms);
