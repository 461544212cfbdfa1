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

// ---------------------------------------------------------------------------
// Further string helpers (implemented in std_str_edit.cpp): joining, trimming
// and cutting texts, numbers, %-escapes, the wide twins and dotted versions.
// Wide strings hold one code point per wchar_t (32 bits); their narrow form
// is UTF-8.

// Compares two dotted versions ("10.2" against "9.12"): negative when a is
// the earlier, 0 when they count as equal, positive when a is the later.
// See CVerSringCompare.
CORVANE_API int STD_CompareVerionA(std::string a, std::string b);

// Decodes every "%" followed by two hexadecimal digits into that byte; a "%"
// without two hex digits after it is copied as it stands. "+" stays "+".
CORVANE_API std::string STD_UrlDecodingA(std::string text);

// A new malloc'ed buffer of size bytes, each set to fill (release it with
// free). Null for a negative size or when memory runs out; a size of 0 gives
// a valid, empty buffer.
CORVANE_API void* STD_Malloc(int size, unsigned char fill);

// Drops the last character when it equals c.
CORVANE_API void STD_RemoveLastCharIfExistA(std::string& text, char c);
// Appends c unless the text already ends with c ("" becomes c).
CORVANE_API void STD_EnsureLastCharExistA(std::string& text, char c);

// True for a non-empty text of ASCII digits only (no sign, no blank).
CORVANE_API bool STD_IsNumA(std::string text);
// The text read as atoi does (leading blanks, a sign, digits, stopping at
// the first other character; 0 when there is no number), but without
// overflow: values beyond the int range give INT_MAX or INT_MIN.
CORVANE_API int STD_GetNumA(std::string text);
// True when every byte is printable ASCII (0x20 to 0x7E); true for "".
CORVANE_API bool STD_IsAllPrintCharInStrA(std::string text);

// The items joined with separator between two of them; "" for no items.
CORVANE_API std::string STD_FormatVectorA(std::vector<std::string>& items, std::string separator);

// The text between the first begin found at or after position from and the
// first end after it, trimmed (STD_TrimA). "" when begin or end is empty,
// from is negative, or a marker is not found.
CORVANE_API std::string STD_GetMidStrA(std::string text, std::string begin, std::string end,
                                       int from);

// Removes the blanks (0x20 only; tabs and line ends stay) at both ends.
CORVANE_API void STD_TrimA(std::string& text);

// Wide twins: the same work on wide strings.
CORVANE_API void STD_ReplaceAllW(std::wstring& text, std::wstring from, std::wstring to);
CORVANE_API void STD_SplitW(std::wstring text, std::wstring delimiters,
                            std::vector<std::wstring>& pieces);
CORVANE_API std::wstring STD_FormatVectorW(std::vector<std::wstring>& items,
                                           std::wstring separator);
CORVANE_API std::wstring STD_GetMidStrW(std::wstring text, std::wstring begin,
                                        std::wstring end, int from);
CORVANE_API void STD_TrimW(std::wstring& text);
// c is sign-extended before the comparison, so a c from 0x80 up never
// matches (compare wide characters with the W form of EnsureLastChar).
CORVANE_API void STD_RemoveLastCharIfExistW(std::wstring& text, char c);
CORVANE_API void STD_EnsureLastCharExistW(std::wstring& text, wchar_t c);
// Through the text's UTF-8 form and the narrow twin.
CORVANE_API bool STD_IsNumW(std::wstring text);
CORVANE_API int STD_GetNumW(std::wstring text);
CORVANE_API bool STD_IsAllPrintCharInStrW(std::wstring text);
CORVANE_API int STD_CompareNoCaseW(std::wstring a, std::wstring b);

// Narrow (UTF-8) and wide conversions. Invalid UTF-8 bytes, and wide values
// that are no code point, become U+FFFD; embedded NULs are kept.
CORVANE_API std::wstring STD_CA2W(std::string text);
CORVANE_API std::string STD_CW2A(std::wstring text);
CORVANE_API std::wstring STD_Utf8ToStringW(std::string text);
CORVANE_API std::string STD_ToUtf8W(std::wstring text);

// Wide printf-style formatting (the C library's: %ls for wide texts, %s for
// narrow ones in the C library's current locale), cut at
// STD_FORMAT_MAX_CHARS characters; "" for a null format or a conversion the
// C library refuses. The buffer form is new[]'ed, STD_FORMAT_MAX_CHARS + 1
// characters; release it with delete[].
CORVANE_API std::wstring STD_FormatW(const wchar_t* format, ...);
CORVANE_API wchar_t* STD_FormatArgBufferW(const wchar_t* format, va_list args);

// Dotted version text, compared part by part. The first four parts, split
// at "." (STD_SplitA), are read as unsigned numbers the way atoi reads them
// (leading blanks and digits; "3rc1" is 3, "rc1" is 0); missing parts are
// 0 and parts after the fourth are ignored, so "1.2" equals "1.2.0.0".
// Numbers beyond the unsigned int range count as its maximum.
class CORVANE_API CVerSringCompare {
 public:
  explicit CVerSringCompare(std::string version);
  // The first part that differs decides: this part minus other's part
  // (kept within the int range); 0 when all four are equal.
  int compare(CVerSringCompare& other);

  const std::string& version() const { return version_; }
  unsigned int part(int index) const { return parts_[index]; }

 private:
  std::string version_;
  unsigned int parts_[4];
};
