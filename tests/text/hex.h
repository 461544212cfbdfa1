// Bytes as "C3 A9" text, so byte-level expectations read like the tables.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace corvane_test {

inline std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace corvane_test
