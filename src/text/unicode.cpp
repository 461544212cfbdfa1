// UTF-16 file name to UTF-8 with optional canonical decomposition.

#include "corvane/unicode.h"

#include <cstddef>
#include <cstdint>

#include "text/utf8_codec.h"

namespace {

#include "text/decomposition_tables.inc"

// The Hangul syllables are computed, not looked up: 19 leading consonants times 21 vowels times 28
// endings (one of them "none") make 11172, and 588 is 21 times 28.
constexpr unsigned short kHangulFirst = 0xAC00;
constexpr unsigned kHangulCount = 11172;
constexpr unsigned kHangulTCount = 28, kHangulNCount = 588;

// Two-level lookup: the first 256 bytes hold one entry per high byte, where 0 means no character,
// 255 means all, and other values number a 32-byte block from 1. For 0x00E9 that is entry 0, then
// bit 1 of byte 29 in its block.
bool IsDecomposable(unsigned short c) {
  if (c < 0xC0) return false;
  const uint8_t page = kDecomposableBitmap[c >> 8];
  if (page == 0) return false;
  if (page == 255) return true;
  const uint8_t* block = kDecomposableBitmap + 256 + (page - 1) * 32;
  return (block[(c & 0xFF) >> 3] >> (c & 7)) & 1;
}

unsigned short SwapBytes(unsigned short u) {
  return static_cast<unsigned short>((u << 8) | (u >> 8));
}

}  // namespace

// Expands c through the decomposition table into out (room for 4 units, the
// longest full decomposition); returns the units written, 0 when c has none.
static int unicode_recursive_decompose(unsigned short c, unsigned short* out) {
  if (c < 0xC0 || c > 0xFB4E) return 0;
  size_t lo = 0, hi = kDecompositionCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint16_t key = kDecompositionTable[2 * mid];
    if (key == c) {
      // The value packs three things: bits 12 to 14 count the units, the low 12 bits are the unit
      // itself when the count is 1 and otherwise an index into the multiple table, and the top bit
      // says the first unit decomposes further. So 0x2010 means two units starting at index 16.
      const uint16_t value = kDecompositionTable[2 * mid + 1];
      const int count = (value >> 12) & 7;
      const uint16_t low = value & 0xFFF;
      const uint16_t single = low;
      const uint16_t* units = count == 1 ? &single : kMultipleDecompositionTable + low;
      int written = 0;
      int from = 0;
      if (value & 0x8000) {
        // The recursion fills the start of out, and the remaining units are appended after it.
        written = unicode_recursive_decompose(units[0], out);
        if (written == 0) return 0;
        from = 1;
      }
      for (int i = from; i < count; ++i) out[written++] = units[i];
      return written;
    }
    if (key < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 0;
}

// Each pass takes one character, from pending if units are left there, else from the input, and
// writes it whole or stops. An odd last input byte is ignored.
int utf8_encodestr(const unsigned short* input, unsigned int inputBytes, unsigned char* output,
                   unsigned int* outputLength, unsigned int bufferSize,
                   unsigned short slashReplacement, int flags) {
  const bool swapped = flags & UTF8_ENCODE_SWAPPED;
  const bool terminate = !(flags & UTF8_ENCODE_NO_TERMINATOR);
  const bool decompose = flags & UTF8_ENCODE_DECOMPOSE;

  if (output == nullptr) bufferSize = 0;
  // With a zero-size buffer there is no room even for the terminator.
  const unsigned int end = terminate && bufferSize > 0 ? bufferSize - 1 : bufferSize;
  const size_t units = input == nullptr ? 0 : inputBytes / 2;

  auto read = [&](size_t i) { return swapped ? SwapBytes(input[i]) : input[i]; };

  int result = UTF8_ENCODE_OK;
  bool cut = terminate && bufferSize == 0;
  unsigned int written = 0;
  unsigned short pending[4];
  int pendingCount = 0, pendingNext = 0;
  size_t next = 0;

  while (!cut && (pendingNext < pendingCount || next < units)) {
    char32_t cp;
    if (pendingNext < pendingCount) {
      cp = pending[pendingNext++];
    } else {
      unsigned short u = read(next++);
      if (decompose && IsDecomposable(u)) {
        pendingCount = 0;
        const unsigned s = static_cast<unsigned>(u) - kHangulFirst;
        if (u >= kHangulFirst && s < kHangulCount) {
          // For 0xD55C, s is 10588: 10588 / 588 gives 18 and so 0x1112, the remainder 4 / 28 gives
          // 0 and so 0x1161, and 10588 % 28 gives 4 and so 0x11AB.
          pending[pendingCount++] = static_cast<unsigned short>(0x1100 + s / kHangulNCount);
          pending[pendingCount++] =
              static_cast<unsigned short>(0x1161 + (s % kHangulNCount) / kHangulTCount);
          if (s % kHangulTCount != 0)
            pending[pendingCount++] = static_cast<unsigned short>(0x11A7 + s % kHangulTCount);
        } else {
          pendingCount = unicode_recursive_decompose(u, pending);
        }
        // The first unit is handled in this pass and the rest in the following ones. With a count
        // of 0, u goes on unchanged.
        if (pendingCount > 0) {
          u = pending[0];
          pendingNext = 1;
        }
      }
      cp = u;
      if (corvane::text::IsHighSurrogate(cp) && next < units) {
        // Only a peek: next moves on when a pair forms, so a unit that does not match is still
        // handled by itself.
        const unsigned short low = read(next);
        if (corvane::text::IsLowSurrogate(low)) {
          cp = corvane::text::CombineSurrogates(cp, low);
          ++next;
        }
      }
    }

    if (cp == 0) {
      // A zero unit becomes a visible symbol, so no zero byte appears inside the text.
      cp = 0x2400;
    } else if (cp == '/') {
      if (slashReplacement != 0) {
        // A replacement chosen by the caller is not reported in the result; the default '_' is.
        cp = slashReplacement;
      } else {
        cp = '_';
        result = UTF8_ENCODE_SLASH_REPLACED;
      }
    }

    unsigned char bytes[4];
    size_t n;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate keeps its own value in three bytes.
      bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      n = corvane::text::EncodeUtf8(cp, bytes);
    }
    // written never exceeds end, so this cannot wrap. With a terminator and a buffer of 4, end is
    // 3: after "a", a three-byte character finds 2 bytes left and the output stops at "a".
    if (n > end - written) {
      cut = true;
      break;
    }
    for (size_t i = 0; i < n; ++i) output[written++] = bytes[i];
  }

  *outputLength = written;
  if (terminate && bufferSize > 0) output[written] = 0;
  // Running out of room takes precedence over a replaced slash. The reported length leaves out the
  // terminator.
  return cut ? UTF8_ENCODE_TOO_LONG : result;
}
