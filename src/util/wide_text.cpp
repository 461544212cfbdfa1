/*
 * Converts between UTF-8 and wide strings one character at a time. Neither direction can report an
 * error: bad input turns into U+FFFD and the conversion goes on.
 */
#include "util/wide_text.h"

#include "text/utf8_codec.h"

namespace corvane::util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::DecodeUtf8(bytes + i, text.size() - i);
    if (c.status == text::Utf8Status::kOk) {
      wide.push_back(static_cast<wchar_t>(c.codePoint));
      i += c.length;
    } else {
      wide.push_back(static_cast<wchar_t>(kReplacement));
      ++i;  // a bad byte never swallows the ones after it
    }
  }
  return wide;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t w : text) {
    // Going through uint32_t keeps the bit pattern of a negative wchar_t: -1 becomes 0xFFFFFFFF,
    // which IsCodePoint rejects, so EncodeUtf8 gets only code points and four bytes hold its
    // result.
    char32_t c = static_cast<char32_t>(static_cast<uint32_t>(w));
    if (!IsCodePoint(c)) c = kReplacement;
    unsigned char bytes[4];
    narrow.append(reinterpret_cast<char*>(bytes), text::EncodeUtf8(c, bytes));
  }
  return narrow;
}

}  // namespace corvane::util
