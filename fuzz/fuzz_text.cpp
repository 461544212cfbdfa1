// The text encodings on any bytes: UTF-8 read strictly (checked against a
// reference reader), every conversion's output within its buffer and valid,
// and valid text surviving each round trip.
#include <cstring>
#include <string>
#include <vector>

#include "corvane/Public.h"
#include "corvane/unicode.h"
#include "corvane/utf16_funtion.h"
#include "fuzz_common.h"

namespace {

using fuzz::IsStrictUtf8;
using fuzz::Utf8At;

// The UTF-16 units of valid UTF-8.
std::vector<uint16_t> Units(const std::string& s) {
  std::vector<uint16_t> u;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // s must be valid: at a bad byte Utf8At returns 0 and i would stand still for good.
    const size_t len = Utf8At(s, i, &cp);
    if (cp > 0xFFFF) {
      // U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten,
      // 0x200, give 0xDE00.
      u.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      u.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return u;
}

// The longest prefix of whole valid characters.
size_t ValidPrefix(const std::string& s) {
  char32_t cp;
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8At(s, i, &cp);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// Tab, NUL, the other control bytes and 0x7F are not text here; below 0x20 only the two line-end
// bytes are let in.
bool IsTextByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r'; }

// IsUTF8's rule: printable ASCII, line ends, or a valid 2-4 byte character.
size_t TextPrefix(const std::string& s) {
  char32_t cp;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsTextByte(c)) break;
      ++i;
      continue;
    }
    const size_t len = Utf8At(s, i, &cp);
    if (len == 0) break;
    i += len;
  }
  return i;
}

void Utf8ToUtf16(const std::string& in, uint8_t capByte) {
  // An odd capByte is the capacity itself, 1 to 255, so the last unit may have room for just one
  // of its two bytes. An even one gives 4 bytes per input byte and 4 more, beyond the most UTF-16
  // needs: 2 bytes for an ASCII byte.
  const int cap = capByte % 2 ? static_cast<int>(capByte) : static_cast<int>(in.size() * 4 + 4);
  std::vector<unsigned char> out(static_cast<size_t>(cap) + 1);
  // Both sizes go in and come out: capacity and input length on entry, bytes written and bytes
  // read on return.
  int outSize = cap, inLen = static_cast<int>(in.size());
  const int rc = UTF8ToUTF16(out.data(), &outSize, reinterpret_cast<const unsigned char*>(in.data()), &inLen,
                             ENDIAN_HOST);
  FUZZ_EXPECT(outSize >= 0 && outSize <= cap && inLen >= 0 && inLen <= static_cast<int>(in.size()));
  FUZZ_EXPECT(rc == -1 || rc == outSize);
  const std::string read = in.substr(0, static_cast<size_t>(inLen));
  FUZZ_EXPECT(IsStrictUtf8(read));
  const std::vector<uint16_t> units = Units(read);
  // However early it stops, the output must encode exactly the bytes reported as read, so a
  // surrogate pair cut in half by a full buffer fails here.
  FUZZ_EXPECT(units.size() * 2 == static_cast<size_t>(outSize));
  FUZZ_EXPECT(units.empty() || std::memcmp(units.data(), out.data(), units.size() * 2) == 0);
  // -1 exactly where a byte that is not UTF-8 stopped it.
  const size_t valid = ValidPrefix(in);
  if (rc == -1) FUZZ_EXPECT(static_cast<size_t>(inLen) == valid && valid < in.size());
  if (valid == in.size() && cap >= static_cast<int>(in.size() * 4)) FUZZ_EXPECT(static_cast<size_t>(inLen) == in.size());
}

void WideRoundTrips(const std::string& in) {
  const std::string text = in.substr(0, in.find('\0'));
  const std::wstring wide = UTF8ToWString(text.c_str());
  const std::string back = WStringToUTF8(wide.c_str());
  FUZZ_EXPECT(IsStrictUtf8(back));
  if (IsStrictUtf8(text)) FUZZ_EXPECT(back == text);

  // Char2Unicode and Uincode2Char into buffers of any size.
  for (int size : {1, 2, 3, 7, static_cast<int>(text.size()) + 2}) {
    std::vector<wchar_t> w(static_cast<size_t>(size) + 1, L'\x7');
    const int units = Char2Unicode(text.c_str(), w.data(), size);
    // The last slot inside size must be zero even for a short text, and the slot after it must
    // keep its 7, which shows up a write past the end.
    FUZZ_EXPECT(units >= 0 && w[static_cast<size_t>(size) - 1] == 0 && w[static_cast<size_t>(size)] == L'\x7');
    if (!IsStrictUtf8(text)) FUZZ_EXPECT(units == 0);
    std::vector<char> a(static_cast<size_t>(size) + 1, '\x7');
    Uincode2Char(wide.c_str(), a.data(), size);
    FUZZ_EXPECT(a[static_cast<size_t>(size)] == '\x7');
    const size_t len = std::strlen(a.data());
    FUZZ_EXPECT(len < static_cast<size_t>(size));
    // A cut must fall between characters: with size 2 there is room for one byte and the zero, so
    // the two-byte U+00E9 has to be left out whole.
    FUZZ_EXPECT(IsStrictUtf8(std::string(a.data(), len)));
  }
  // utf8_to_utf16 stops at what is not UTF-8.
  if (wchar_t* u = utf8_to_utf16(text.c_str())) {
    const std::vector<uint16_t> units = Units(text.substr(0, ValidPrefix(text)));
    size_t n = 0;
    while (u[n] != 0) ++n;
    FUZZ_EXPECT(n == units.size());
    // u holds one UTF-16 unit per wchar_t, even where wchar_t is 32 bits wide, so a character
    // above 0xFFFF takes two elements.
    for (size_t i = 0; i < n; ++i) FUZZ_EXPECT(static_cast<uint32_t>(u[i]) == units[i]);
    std::free(u);
  }
}

void RawWide(const std::string& in) {
  // Wide text of any values, code points or UTF-16 units or neither.
  std::wstring w;
  for (size_t i = 0; i + 4 <= in.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, in.data() + i, 4);
    // The first mask brings values into the 16-bit range, surrogates included; the second keeps 21
    // bits, which reaches past 0x10FFFF. The others stay at full width.
    if (v % 3 == 0) v &= 0xFFFF;
    if (v % 5 == 0) v &= 0x1FFFFF;
    // A zero would end the text early in c_str().
    if (v != 0) w += static_cast<wchar_t>(v);
  }
  FUZZ_EXPECT(IsStrictUtf8(WStringToUTF8(w.c_str())));
  for (int size : {1, 4, 9, static_cast<int>(w.size() * 4 + 1)}) {
    std::vector<char> a(static_cast<size_t>(size) + 1, '\x7');
    Uincode2Char(w.c_str(), a.data(), size);
    FUZZ_EXPECT(a[static_cast<size_t>(size)] == '\x7');
    const size_t len = std::strlen(a.data());
    FUZZ_EXPECT(len < static_cast<size_t>(size) && IsStrictUtf8(std::string(a.data(), len)));
  }
  std::string copy = in;
  std::vector<wchar_t> buf(w.begin(), w.end());
  buf.push_back(0);
  FUZZ_EXPECT(turnSpecChar(buf.data(), static_cast<int>(buf.size())) == 1);
}

void EncodeStr(const std::string& in, uint8_t sizeByte, uint8_t flags) {
  std::vector<unsigned short> units(in.size() / 2);
  if (!units.empty()) std::memcpy(units.data(), in.data(), units.size() * 2);
  // A sizeByte divisible by 4 gives 12 bytes a unit and 4 more; the others give 0 to 36, and 37
  // gives 0, an empty buffer.
  const unsigned bufferSize = sizeByte % 4 == 0 ? static_cast<unsigned>(units.size() * 12 + 4) : sizeByte % 37;
  // Eight guard bytes follow the part the encoder is told of; the loop below looks for changes in
  // them.
  std::vector<unsigned char> out(bufferSize + 8, 0xA5);
  unsigned len = 0xFFFF;
  const int rc = utf8_encodestr(units.data(), static_cast<unsigned>(units.size() * 2), out.data(), &len, bufferSize,
                                flags & 0x80 ? 0 : '-', flags & 0x07);
  FUZZ_EXPECT(rc == UTF8_ENCODE_OK || rc == UTF8_ENCODE_SLASH_REPLACED || rc == UTF8_ENCODE_TOO_LONG);
  for (size_t i = bufferSize; i < out.size(); ++i) FUZZ_EXPECT(out[i] == 0xA5);
  if (bufferSize > 0) FUZZ_EXPECT(len <= bufferSize);
  if (bufferSize > 0 && !(flags & UTF8_ENCODE_NO_TERMINATOR)) FUZZ_EXPECT(len < bufferSize && out[len] == 0);
}

void Utf16RoundTrip(const std::string& in) {
  // Valid text without NUL or "/" passes to UTF-16 and back unchanged.
  std::string text;
  // Both are single bytes that cannot occur inside a longer UTF-8 character, so dropping them
  // leaves the text valid.
  for (char c : in.substr(0, ValidPrefix(in)))
    if (c != '\0' && c != '/') text += c;
  if (!IsStrictUtf8(text)) return;
  const std::vector<uint16_t> units = Units(text);
  std::vector<unsigned char> out(text.size() + 1);
  unsigned len = 0;
  const int rc = utf8_encodestr(units.data(), static_cast<unsigned>(units.size() * 2), out.data(), &len,
                                static_cast<unsigned>(out.size()), 0, 0);
  FUZZ_EXPECT(rc == UTF8_ENCODE_OK);
  FUZZ_EXPECT(std::string(reinterpret_cast<char*>(out.data()), len) == text);
}

void TextTests(const std::string& in) {
  const bool text = IsUTF8(in.data(), static_cast<int>(in.size()));
  const size_t prefix = TextPrefix(in);
  FUZZ_EXPECT(text == (prefix == in.size()));
  std::string copy = in;
  const int n = GetValidBytesFromRawData(copy.data(), static_cast<int>(copy.size()));
  // Empty input has no byte to put an end mark in, so the count alone is checked.
  if (in.empty()) {
    FUZZ_EXPECT(n == 0);
    return;
  }
  FUZZ_EXPECT(n == static_cast<int>(prefix));
  // Text that passes must be left as it was; otherwise a zero stands at the first bad byte and the
  // bytes before it are kept. "ab", a tab and "c" give 2 and "ab".
  if (text) FUZZ_EXPECT(copy == in);
  else FUZZ_EXPECT(copy[prefix] == 0 && copy.compare(0, prefix, in, 0, prefix) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes b{data, size};
  const uint8_t a = b.Next(), c = b.Next();
  const std::string in = b.Rest();
  Utf8ToUtf16(in, a);
  WideRoundTrips(in);
  RawWide(in);
  EncodeStr(in, a, c);
  Utf16RoundTrip(in);
  TextTests(in);
  return 0;
}
