// Deterministic randomness for the store generators: every entity draws
// from its own stream (seed, kind, index), so a row of the destination and
// the same row of the source get the same values whichever side is being
// written and whatever else the parameters change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane_storegen {

// The splitmix64 finalizer: a bijection on 64 bits.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

class Rng {
 public:
  Rng(uint64_t seed, uint64_t kind, uint64_t index)
      : state_(Mix(seed * 0x9E3779B97F4A7C15ULL ^ Mix(kind * 0xD1B54A32D192ED03ULL + index))) {}
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    return Mix(state_);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Uniform() < p; }
  // Inclusive range.
  int64_t Range(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  std::vector<unsigned char> Bytes(size_t n) {
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(Next());
    return out;
  }
  // n lower-case hexadecimal digits.
  std::string Hex(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n, '0');
    for (auto& c : out) c = digits[Next() & 15];
    return out;
  }

 private:
  uint64_t state_;
};

// value in `width` decimal digits, zero-padded (its low digits when longer).
inline std::string Digits(uint64_t value, int width) {
  std::string s(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value; --i, value /= 10) s[static_cast<size_t>(i)] = '0' + value % 10;
  return s;
}

// value in `width` upper-case hexadecimal digits (its low digits when longer).
inline std::string Hex(uint64_t value, int width) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, value >>= 4) s[static_cast<size_t>(i)] = digits[value & 15];
  return s;
}

}  // namespace corvane_storegen
