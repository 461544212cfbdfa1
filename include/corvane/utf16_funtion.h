// Conversions between UTF-8, UTF-16 (arrays of 16-bit units) and wide text
// (wchar_t, 32 bits here), and small 16-bit and wide C-string helpers.
//
// Wide text holds whole code points, except where a function says it holds
// UTF-16 units one per element (utf8_to_utf16, wchar2to4, wchar4to2); the
// converters to UTF-8 accept both forms, a surrogate pair in two elements
// included. UTF-8 is read strictly: overlong forms, encoded surrogates and
// values above U+10FFFF are not UTF-8.
//
// All functions are reentrant. The __w2a/__a2w, MBytes and ws_ conversions
// follow the C library locale of the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/export.h"

// Byte order argument. wchar4to2 / wchar2to4: ENDIAN_SWAP (0) swaps the two
// bytes of every unit, any other value keeps them. UTF8ToUTF16: ENDIAN_HOST
// (1) stores units in the host's order, any other value least significant
// byte first (the same bytes on a little-endian host).
typedef int ENDIAN;
#define ENDIAN_SWAP 0
#define ENDIAN_HOST 1

// Converts UTF-8 to UTF-16. In: *outputSize is output's capacity in bytes
// (rounded down to even), *inputLength the input's length. Out: the bytes
// written and the bytes consumed, both counting whole characters only; a
// character above U+FFFF becomes a surrogate pair (high unit first). The
// conversion stops quietly at a character cut by the end of the input or one
// that no longer fits; it ends with -1 at bytes that are not UTF-8 (the sizes
// then count what came before them). Returns the bytes written, or -1 for a
// null output, outputSize or inputLength; a null input converts nothing (0).
CORVANE_API int UTF8ToUTF16(unsigned char* output, int* outputSize, const unsigned char* input,
                            int* inputLength, ENDIAN order);

// A new malloc'ed, zero-terminated wide string holding the UTF-16 units of
// the UTF-8 text, one unit per element (free it with free). Conversion stops
// at bytes that are not UTF-8. Null for a null text or when memory runs out.
CORVANE_API wchar_t* utf8_to_utf16(const char* text);

// Copies count elements' low 16 bits to output, then a zero unit; returns
// output. Null when input or output is null; a count below 1 gives "".
// REQUIRES: output holds count + 1 units.
CORVANE_API unsigned short* wchar4to2(const wchar_t* input, int count, unsigned short* output,
                                      ENDIAN order);
// Widens count units without sign, then a zero element; rules as wchar4to2.
CORVANE_API wchar_t* wchar2to4(const unsigned short* input, int count, wchar_t* output,
                               ENDIAN order);
// For each of count elements its bytes in memory order (least significant
// first) up to its first zero byte, at most four; then a zero byte. Null when
// input or output is null. REQUIRES: output holds 4 * count + 1 bytes.
CORVANE_API unsigned char* wchar4toChar(const wchar_t* input, int count, unsigned char* output);

// UTF-8 text to whole code points: output (outputSize elements) is zeroed,
// then receives as many characters as fit before a final zero element.
// Returns the UTF-16 units of the characters converted (2 for one above
// U+FFFF); 0 when the text is not valid UTF-8, is null, or output is.
CORVANE_API int Char2Unicode(const char* text, wchar_t* output, int outputSize);
// Wide text (code points or UTF-16 units) to UTF-8 in output (outputSize
// bytes, always zero-terminated when outputSize >= 1). A lone surrogate or a
// value beyond U+10FFFF becomes "?". Returns the UTF-16 units converted;
// 0 for a null output.
CORVANE_API int Uincode2Char(const wchar_t* text, char* output, int outputSize);

// Locale conversions into a buffer of limit bytes / wide characters: as many
// whole characters as fit before the terminator, stopping at one the locale
// cannot convert; the output is always terminated (when limit >= 1). A null
// input returns an empty constant string.
CORVANE_API char* __w2a(char* output, const wchar_t* input, int limit);
CORVANE_API wchar_t* __a2w(wchar_t* output, const char* input, int limit);

// Whole-string conversions; a null argument gives an empty string. The UTF-8
// ones write U+FFFD (or its UTF-8 form) for what is not valid; the locale
// ones U+FFFD / "?".
CORVANE_API std::wstring MBytesToWString(const char* text);
CORVANE_API std::wstring UTF8ToWString(const char* text);
CORVANE_API std::string WStringToMBytes(const wchar_t* text);
CORVANE_API std::string WStringToUTF8(const wchar_t* text);

// 16-bit C strings (zero-terminated).
// First unit equal to unit before the terminator; null for a null or empty
// text, for unit 0, or when absent.
CORVANE_API unsigned short* unicode_strChr(unsigned short* text, unsigned short unit);
// Units before the terminator; 0 for null.
CORVANE_API unsigned int unicode_strlen(const unsigned short* text);
// Puts prefix in front of text in place. 1 on success (also for an empty
// prefix, which changes nothing); 0, with text unchanged, for a null pointer
// or when the two lengths add up to more than 3999 units.
// REQUIRES: text's buffer holds the result and its terminator.
CORVANE_API int wstrcatf(unsigned short* text, const unsigned short* prefix);

// Wide C strings.
// The number at the start of the text (leading blanks, sign, digits); 0 when
// there is none or text is null; out-of-range values clamp.
CORVANE_API long ws_wtol(const wchar_t* text);
CORVANE_API int64_t ws_wtoi64(const wchar_t* text);
// Lower-cases A-Z / upper-cases a-z in place (ASCII only); return 0.
CORVANE_API int ws_tolower(char* text);
CORVANE_API int ws_wtoupper(wchar_t* text);
// In the first length characters, up to a zero one, replaces U+F022 by ":"
// and U+F021 by "*". -1 for a null text, else 1.
CORVANE_API int turnSpecChar(wchar_t* text, int length);
