// UTF-16 file names to UTF-8, optionally in canonical decomposed form (the
// form file systems that store names decomposed expect).
//
// Example:
//   unsigned short name[] = {'c', 'a', 'f', 0x00E9};
//   unsigned char out[32];
//   unsigned int len = 0;
//   int rc = utf8_encodestr(name, sizeof name, out, &len, sizeof out, 0,
//                           UTF8_ENCODE_DECOMPOSE);
//   // out = "cafe\xCC\x81", len = 6, rc = UTF8_ENCODE_OK
//
// Reentrant; the decomposition tables are constant (Unicode 3.2.0 data).
#pragma once

#include "corvane/export.h"

// Flags of utf8_encodestr.
#define UTF8_ENCODE_SWAPPED 0x01        // input units are in the opposite byte order
#define UTF8_ENCODE_NO_TERMINATOR 0x02  // write no zero byte after the text
#define UTF8_ENCODE_DECOMPOSE 0x04      // canonical decomposition (Hangul included)

// Results of utf8_encodestr.
#define UTF8_ENCODE_OK 0
#define UTF8_ENCODE_SLASH_REPLACED (-1)  // a "/" became "_" (no replacement was given)
#define UTF8_ENCODE_TOO_LONG 63          // the output buffer was too small

// Encodes inputBytes / 2 UTF-16 units as UTF-8 into output, which holds
// bufferSize bytes: the text, then a zero byte unless UTF8_ENCODE_NO_TERMINATOR
// (room for it is kept). *outputLength receives the bytes of text written.
// A zero unit becomes U+2400; "/" becomes slashReplacement, or "_" with the
// result UTF8_ENCODE_SLASH_REPLACED when that is 0. A surrogate pair gives one
// 4-byte sequence; a lone surrogate is written as its own 3-byte value. When
// the text does not fit, it is cut after the last whole character that does
// and the result is UTF8_ENCODE_TOO_LONG (the terminator is still written,
// and with a zero-size buffer nothing at all). Decomposition covers the
// Basic Multilingual Plane except U+2000-U+2FFF and U+F900-U+FAFF.
// REQUIRES: input holds inputBytes bytes; outputLength is not null.
CORVANE_API int utf8_encodestr(const unsigned short* input, unsigned int inputBytes,
                               unsigned char* output, unsigned int* outputLength,
                               unsigned int bufferSize, unsigned short slashReplacement,
                               int flags);
