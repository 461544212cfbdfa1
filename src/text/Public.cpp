// The text checks of corvane/Public.h: where a byte buffer stops being text
// (the header's other helpers are in src/util/public_helpers.cpp).
#include "corvane/Public.h"

#include <cstddef>

#include "text/utf8_codec.h"

bool IsVisableChar(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

namespace {

// Bytes of the text character at p (printable ASCII, LF, CR, or a valid
// UTF-8 sequence that ends within the buffer); 0 when p starts none.
size_t TextCharLength(const unsigned char* p, size_t avail) {
  if (p[0] < 0x80) return IsVisableChar(p[0]) || p[0] == '\n' || p[0] == '\r' ? 1 : 0;
  const auto c = corvane::text::DecodeUtf8(p, avail);
  return c.status == corvane::text::Utf8Status::kOk ? c.length : 0;
}

}  // namespace

bool IsUTF8(const char* buffer, int length) {
  if (buffer == nullptr) return false;
  if (length < 1) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  const auto n = static_cast<size_t>(length);
  for (size_t i = 0; i < n;) {
    const size_t step = TextCharLength(bytes + i, n - i);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

int GetValidBytesFromRawData(char* buffer, int length) {
  if (buffer == nullptr || length < 1) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  const auto n = static_cast<size_t>(length);
  size_t i = 0;
  while (i < n) {
    const size_t step = TextCharLength(bytes + i, n - i);
    if (step == 0) {
      buffer[i] = 0;
      break;
    }
    i += step;
  }
  return static_cast<int>(i);
}
