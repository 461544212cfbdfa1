// Strict UTF-8 reading and writing shared by the text converters, so that
// every entry point agrees on what valid UTF-8 is: no overlong forms, no
// encoded surrogates, nothing above U+10FFFF, and a bad byte is never
// swallowed into the sequence before it.
#pragma once

#include <cstddef>

namespace corvane::text {

enum class Utf8Status { kOk, kTruncated, kInvalid };

struct Utf8Char {
  Utf8Status status;
  char32_t codePoint;  // kOk only
  size_t length;       // bytes of the character (kOk only)
};

// Reads one character from the avail bytes at p (avail >= 1). kTruncated:
// the bytes present are a valid beginning but the buffer ends first.
// kInvalid: p[0] starts no valid sequence, or a later byte breaks it.
Utf8Char DecodeUtf8(const unsigned char* p, size_t avail);

// Writes cp (at most U+10FFFF, not a surrogate) as 1 to 4 bytes into out;
// returns the number of bytes.
size_t EncodeUtf8(char32_t cp, unsigned char out[4]);

// Bytes EncodeUtf8 writes for cp.
size_t Utf8Length(char32_t cp);

inline bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The code point at text[i] of a wide string that may hold either whole code
// points or UTF-16 units (a surrogate pair in two elements); sets used to the
// elements taken (1 or 2). Lone surrogates and values beyond U+10FFFF give
// kNoCharacter.
inline constexpr char32_t kNoCharacter = 0xFFFFFFFF;
char32_t WideCodePoint(const wchar_t* text, size_t i, size_t* used);

}  // namespace corvane::text
