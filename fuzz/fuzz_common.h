// Small helpers the fuzz targets share: a failed expectation aborts, so
// libFuzzer keeps the input that broke it, and a strict reference reader of
// UTF-8 to check the library's readers against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_EXPECT(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

// Reads the next data byte, 0 at the end.
struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t Next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Rest() { std::string s(reinterpret_cast<const char*>(p), n); p += n; n = 0; return s; }
  // Up to the next zero byte (dropped) or the end.
  std::string Part() {
    std::string s;
    while (n > 0) {
      const uint8_t c = Next();
      if (c == 0) break;
      s += static_cast<char>(c);
    }
    return s;
  }
};

// The length of the valid UTF-8 character at s[i] (strict: no overlong
// form, no encoded surrogate, nothing above U+10FFFF), 0 when there is none;
// *cp gets its value.
inline size_t Utf8At(const std::string& s, size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t v;
  if (c < 0x80) { *cp = c; return 1; }
  if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  *cp = v;
  return len;
}

inline bool IsStrictUtf8(const std::string& s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8At(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace fuzz
