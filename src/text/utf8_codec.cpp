/*
 * Converts between UTF-8 bytes and single code points, one character per call, with no state kept
 * between calls. Callers loop over their text and advance by the length DecodeUtf8 reports or by
 * the element count WideCodePoint sets. A failed decode reports length 0, so the caller must
 * choose how far to skip or stop. EncodeUtf8 does not check its argument, so kNoCharacter has to
 * be replaced before it is passed on.
 */
#include "text/utf8_codec.h"

namespace corvane::text {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char DecodeUtf8(const unsigned char* p, size_t avail) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {Utf8Status::kOk, lead, 1};

  size_t need;
  char32_t cp;
  // Allowed range of the second byte; it alone rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Status::kInvalid, 0, 0};
  }

  for (size_t i = 1; i < need; ++i) {
    // Bytes are checked in order, so a bad byte wins over a missing one: E2 41 is invalid, E2 82
    // alone is truncated.
    if (i >= avail) return {Utf8Status::kTruncated, 0, 0};
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !IsContinuation(b)) return {Utf8Status::kInvalid, 0, 0};
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Utf8Status::kOk, cp, need};
}

size_t Utf8Length(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

size_t EncodeUtf8(char32_t cp, unsigned char out[4]) {
  const size_t n = Utf8Length(cp);
  switch (n) {
    case 1:
      out[0] = static_cast<unsigned char>(cp);
      break;
    case 2:
      out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
  }
  return n;
}

char32_t WideCodePoint(const wchar_t* text, size_t i, size_t* used) {
  *used = 1;
  // wchar_t is signed here: a negative element is no character.
  const auto unit = static_cast<char32_t>(static_cast<unsigned int>(text[i]));
  if (IsHighSurrogate(unit)) {
    // Reading one element ahead stays inside the string: text[i] is not zero, so at worst this is
    // the terminator.
    const auto next = static_cast<char32_t>(static_cast<unsigned int>(text[i + 1]));
    if (IsLowSurrogate(next)) {
      *used = 2;
      return CombineSurrogates(unit, next);
    }
    return kNoCharacter;
  }
  if (IsLowSurrogate(unit) || unit > 0x10FFFF) return kNoCharacter;
  return unit;
}

}  // namespace corvane::text
