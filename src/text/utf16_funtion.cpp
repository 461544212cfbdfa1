// UTF-8 / UTF-16 / wide conversions and the 16-bit and wide C-string helpers.

#include "corvane/utf16_funtion.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "text/utf8_codec.h"

using corvane::text::DecodeUtf8;
using corvane::text::EncodeUtf8;
using corvane::text::kNoCharacter;
using corvane::text::Utf8Status;
using corvane::text::WideCodePoint;

namespace {

// Marks input that could not be converted in MBytesToWString, UTF8ToWString and WStringToUTF8. The
// narrowing functions Uincode2Char and WStringToMBytes put '?' instead.
constexpr char32_t kReplacement = 0xFFFD;

unsigned short SwapBytes(unsigned short u) {
  return static_cast<unsigned short>((u << 8) | (u >> 8));
}

// Writes bytes, not a 16-bit value, so out needs no alignment. Any order but ENDIAN_HOST puts the
// low byte first: U+20AC becomes AC 20.
void PutUnit(unsigned char* out, char32_t unit, ENDIAN order) {
  const auto u = static_cast<uint16_t>(unit);
  if (order == ENDIAN_HOST) {
    std::memcpy(out, &u, 2);
  } else {
    out[0] = static_cast<unsigned char>(u & 0xFF);
    out[1] = static_cast<unsigned char>(u >> 8);
  }
}

size_t Utf16Units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

}  // namespace

// Both sizes are in-out: capacity and input bytes on entry, bytes written and bytes consumed on
// return, so a caller can resume after the consumed part. Running out of room or meeting a
// sequence cut off by the end of input is not an error and returns the bytes written so far.
// Invalid input returns -1, with the sizes still describing the good part before it.
int UTF8ToUTF16(unsigned char* output, int* outputSize, const unsigned char* input,
                int* inputLength, ENDIAN order) {
  if (output == nullptr || outputSize == nullptr || inputLength == nullptr) return -1;
  if (input == nullptr || *inputLength < 1) {
    *outputSize = 0;
    *inputLength = 0;
    return 0;
  }
  // Rounded down to whole units, so a capacity of 7 counts as 6; a negative capacity counts as 0.
  const size_t capacity = *outputSize > 0 ? static_cast<size_t>(*outputSize) & ~size_t{1} : 0;
  const size_t length = static_cast<size_t>(*inputLength);

  size_t read = 0, written = 0;
  int result = 0;
  while (read < length) {
    const auto c = DecodeUtf8(input + read, length - read);
    if (c.status == Utf8Status::kTruncated) break;
    if (c.status == Utf8Status::kInvalid) {
      result = -1;
      break;
    }
    if (c.codePoint > 0xFFFF) {
      // A surrogate pair is written whole or not at all. Leaving before read advances keeps the
      // character for the next call, and written never exceeds capacity, so the unsigned
      // subtraction cannot wrap.
      if (capacity - written < 4) break;
      // For U+1F600, v is 0xF600: its upper ten bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      const char32_t v = c.codePoint - 0x10000;
      PutUnit(output + written, 0xD800 + (v >> 10), order);
      PutUnit(output + written + 2, 0xDC00 + (v & 0x3FF), order);
      written += 4;
    } else {
      if (capacity - written < 2) break;
      PutUnit(output + written, c.codePoint, order);
      written += 2;
    }
    read += c.length;
  }
  *outputSize = static_cast<int>(written);
  *inputLength = static_cast<int>(read);
  return result == -1 ? -1 : static_cast<int>(written);
}

// Returns a malloc'd string that the caller must free. Each element holds one UTF-16 unit, so a
// character above U+FFFF takes two elements even where wchar_t has 32 bits. The converter's result
// is not looked at: text with a bad or cut sequence yields the part before it, not null.
wchar_t* utf8_to_utf16(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  // One UTF-16 unit per input byte at most; the int sizes bound the text.
  if (length > static_cast<size_t>(INT_MAX / 2)) return nullptr;
  std::vector<unsigned char> units;
  try {
    units.resize(2 * length + 2);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  int outSize = static_cast<int>(units.size());
  int inLength = static_cast<int>(length);
  UTF8ToUTF16(units.data(), &outSize, reinterpret_cast<const unsigned char*>(text), &inLength,
              0);  // any order but ENDIAN_HOST: least significant byte first
  const size_t count = static_cast<size_t>(outSize) / 2;
  auto* wide = static_cast<wchar_t*>(std::malloc((count + 1) * sizeof(wchar_t)));
  if (wide == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    // Joins the bytes low first, matching the order passed above, so the result does not depend on
    // the host's byte order.
    wide[i] = static_cast<wchar_t>(units[2 * i] | (units[2 * i + 1] << 8));
  }
  wide[count] = 0;
  return wide;
}

// Keeps just the low 16 bits of each element and makes no surrogate pairs: 0x1F600 becomes F600.
// Zeros within count are copied like other elements. The terminator goes after the last unit, so
// output needs count + 1 elements.
unsigned short* wchar4to2(const wchar_t* input, int count, unsigned short* output, ENDIAN order) {
  if (input == nullptr || output == nullptr) return nullptr;
  int i = 0;
  for (; i < count; ++i) {
    const auto u = static_cast<unsigned short>(static_cast<unsigned int>(input[i]) & 0xFFFF);
    output[i] = order == ENDIAN_SWAP ? SwapBytes(u) : u;
  }
  output[i] = 0;
  return output;
}

// Widens unit by unit, so a surrogate pair stays in two elements and is not combined. Output needs
// count + 1 elements here too.
wchar_t* wchar2to4(const unsigned short* input, int count, wchar_t* output, ENDIAN order) {
  if (input == nullptr || output == nullptr) return nullptr;
  int i = 0;
  for (; i < count; ++i) {
    output[i] = static_cast<wchar_t>(order == ENDIAN_SWAP ? SwapBytes(input[i]) : input[i]);
  }
  output[i] = 0;
  return output;
}

// Unpacks each element into its bytes, lowest first, up to that element's first zero byte: 0x4241
// gives "AB", while 0x410042 gives just "B". A zero element adds nothing and does not end the
// loop. Output may need 4 * count + 1 bytes.
unsigned char* wchar4toChar(const wchar_t* input, int count, unsigned char* output) {
  if (input == nullptr || output == nullptr) return nullptr;
  size_t o = 0;
  for (int i = 0; i < count; ++i) {
    auto v = static_cast<unsigned int>(input[i]);
    for (int b = 0; b < 4 && (v & 0xFF) != 0; ++b, v >>= 8) {
      output[o++] = static_cast<unsigned char>(v & 0xFF);
    }
  }
  output[o] = 0;
  return output;
}

// Checks the whole text in a first pass, then converts in a second, so a bad byte at the end also
// leaves output empty. The result counts UTF-16 units, not elements: U+1F600 fills one element but
// counts as 2. Text that is too long is cut between characters.
int Char2Unicode(const char* text, wchar_t* output, int outputSize) {
  if (output == nullptr || outputSize < 1) return 0;
  // Clears the full buffer, so outputSize must not exceed its real size. This also supplies the
  // terminator, which the copy loop never writes.
  std::fill(output, output + outputSize, L'\0');
  if (text == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  // Invalid text converts to nothing, as a whole.
  for (size_t i = 0; i < length;) {
    const auto c = DecodeUtf8(bytes + i, length - i);
    if (c.status != Utf8Status::kOk) return 0;
    i += c.length;
  }
  int units = 0;
  const auto room = static_cast<size_t>(outputSize - 1);
  size_t o = 0;
  for (size_t i = 0; i < length && o < room;) {
    const auto c = DecodeUtf8(bytes + i, length - i);
    output[o++] = static_cast<wchar_t>(c.codePoint);
    units += static_cast<int>(Utf16Units(c.codePoint));
    i += c.length;
  }
  return units;
}

// Replaces bad elements one by one with '?' where Char2Unicode rejects the whole text. The result
// counts the UTF-16 units of the converted input, not the bytes written.
int Uincode2Char(const wchar_t* text, char* output, int outputSize) {
  if (output == nullptr || outputSize < 1) return 0;
  output[0] = 0;
  if (text == nullptr) return 0;
  const auto room = static_cast<size_t>(outputSize - 1);
  size_t o = 0;
  int units = 0;
  for (size_t i = 0; text[i] != 0;) {
    size_t used;
    char32_t cp = WideCodePoint(text, i, &used);
    if (cp == kNoCharacter) cp = '?';
    unsigned char bytes[4];
    const size_t n = EncodeUtf8(cp, bytes);
    // Drops a character that does not fit as a whole, so the output never ends inside a sequence.
    // With outputSize 3, room is 2 and the three bytes of U+20AC give an empty string.
    if (n > room - o) break;
    std::memcpy(output + o, bytes, n);
    o += n;
    // A character above U+FFFF counts as 2 whether it came as a pair or as one element.
    units += static_cast<int>(used == 2 ? 2 : Utf16Units(cp));
    i += used;
  }
  output[o] = 0;
  return units;
}

// Converts to the encoding of the current C locale, which need not be UTF-8, and stops at the
// first character that cannot be converted or does not fit. Null input returns a shared static
// buffer and leaves output untouched, so callers must use the returned pointer.
char* __w2a(char* output, const wchar_t* input, int limit) {
  static char empty[1] = {0};
  if (input == nullptr) return empty;
  if (output == nullptr || limit < 1) return output;
  std::mbstate_t state{};
  const auto room = static_cast<size_t>(limit - 1);
  size_t o = 0;
  char bytes[MB_LEN_MAX];
  for (const wchar_t* p = input; *p != 0; ++p) {
    const size_t n = std::wcrtomb(bytes, *p, &state);
    if (n == static_cast<size_t>(-1) || n > room - o) break;
    std::memcpy(output + o, bytes, n);
    o += n;
  }
  output[o] = 0;
  return output;
}

wchar_t* __a2w(wchar_t* output, const char* input, int limit) {
  static wchar_t empty[1] = {0};
  if (input == nullptr) return empty;
  if (output == nullptr || limit < 1) return output;
  std::mbstate_t state{};
  const auto room = static_cast<size_t>(limit - 1);
  size_t o = 0;
  const char* p = input;
  size_t left = std::strlen(input);
  while (left > 0 && o < room) {
    wchar_t wc;
    const size_t n = std::mbrtowc(&wc, p, left, &state);
    // A bad or incomplete sequence ends the conversion; the characters before it are kept and
    // terminated below.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
    output[o++] = wc;
    p += n;
    left -= n;
  }
  output[o] = 0;
  return output;
}

std::wstring MBytesToWString(const char* text) {
  std::wstring result;
  if (text == nullptr) return result;
  std::mbstate_t state{};
  size_t left = std::strlen(text);
  const char* p = text;
  while (left > 0) {
    wchar_t wc;
    const size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Skip one byte and start afresh after the bad one.
      result.push_back(static_cast<wchar_t>(kReplacement));
      // After an error the state is unspecified, and after an incomplete sequence it holds the
      // bytes already taken; either would spoil the next call.
      state = std::mbstate_t{};
      ++p;
      --left;
      continue;
    }
    if (n == 0) break;
    result.push_back(wc);
    p += n;
    left -= n;
  }
  return result;
}

std::wstring UTF8ToWString(const char* text) {
  std::wstring result;
  if (text == nullptr) return result;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length;) {
    const auto c = DecodeUtf8(bytes + i, length - i);
    if (c.status == Utf8Status::kOk) {
      result.push_back(static_cast<wchar_t>(c.codePoint));
      i += c.length;
    } else {
      result.push_back(static_cast<wchar_t>(kReplacement));
      // Moves on by one byte, so a good character after a bad lead survives: E2 41 gives U+FFFD
      // and then 'A'. A cut tail such as E2 82 gives two replacements.
      ++i;
    }
  }
  return result;
}

std::string WStringToMBytes(const wchar_t* text) {
  std::string result;
  if (text == nullptr) return result;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (const wchar_t* p = text; *p != 0; ++p) {
    const size_t n = std::wcrtomb(bytes, *p, &state);
    if (n == static_cast<size_t>(-1)) {
      result.push_back('?');
      // The state is unspecified after a failed wcrtomb, and the loop goes on with the next
      // character, unlike __w2a.
      state = std::mbstate_t{};
    } else {
      result.append(bytes, n);
    }
  }
  return result;
}

std::string WStringToUTF8(const wchar_t* text) {
  std::string result;
  if (text == nullptr) return result;
  for (size_t i = 0; text[i] != 0;) {
    size_t used;
    char32_t cp = WideCodePoint(text, i, &used);
    // EncodeUtf8 must not be given kNoCharacter. For a lone surrogate used is 1, so the element
    // after it is still converted.
    if (cp == kNoCharacter) cp = kReplacement;
    unsigned char bytes[4];
    result.append(reinterpret_cast<char*>(bytes), EncodeUtf8(cp, bytes));
    i += used;
  }
  return result;
}

unsigned short* unicode_strChr(unsigned short* text, unsigned short unit) {
  // Searching for 0 gives null, whereas strchr would return the terminator.
  if (text == nullptr || unit == 0) return nullptr;
  for (unsigned short* p = text; *p != 0; ++p) {
    if (*p == unit) return p;
  }
  return nullptr;
}

unsigned int unicode_strlen(const unsigned short* text) {
  if (text == nullptr) return 0;
  unsigned int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Inserts prefix in front of text, in place. The joined length may be at most 3999 units, so a
// buffer of 4000 holds it with its terminator; beyond that text stays unchanged and the result is
// 0.
int wstrcatf(unsigned short* text, const unsigned short* prefix) {
  if (text == nullptr || prefix == nullptr) return 0;
  const size_t prefixLength = unicode_strlen(prefix);
  if (prefixLength == 0) return 1;
  const size_t textLength = unicode_strlen(text);
  if (prefixLength + textLength > 3999) return 0;
  // The prefix may live inside text's buffer: copy it before moving text.
  std::vector<unsigned short> saved(prefix, prefix + prefixLength);
  // The old and new positions overlap, hence memmove; the extra unit carries the terminator along.
  std::memmove(text + prefixLength, text, (textLength + 1) * sizeof(unsigned short));
  std::memcpy(text, saved.data(), prefixLength * sizeof(unsigned short));
  return 1;
}

long ws_wtol(const wchar_t* text) {
  if (text == nullptr) return 0;
  // Leading white space and a sign are accepted and trailing text is ignored: "12abc" gives 12. No
  // digits give 0, and values out of range are clamped to the limits of long.
  return std::wcstol(text, nullptr, 10);
}

int64_t ws_wtoi64(const wchar_t* text) {
  if (text == nullptr) return 0;
  return static_cast<int64_t>(std::wcstoll(text, nullptr, 10));
}

int ws_tolower(char* text) {
  if (text == nullptr) return 0;
  for (char* p = text; *p != 0; ++p) {
    // Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters stay as they are.
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return 0;
}

int ws_wtoupper(wchar_t* text) {
  if (text == nullptr) return 0;
  for (wchar_t* p = text; *p != 0; ++p) {
    if (*p >= L'a' && *p <= L'z') *p = *p - L'a' + L'A';
  }
  return 0;
}

int turnSpecChar(wchar_t* text, int length) {
  if (text == nullptr) return -1;
  // Ends at length or at the terminator, whichever comes first; the result is 1 even when nothing
  // was replaced.
  for (int i = 0; i < length && text[i] != 0; ++i) {
    if (text[i] == 0xF022) {
      text[i] = L':';
    } else if (text[i] == 0xF021) {
      text[i] = L'*';
    }
  }
  return 1;
}
