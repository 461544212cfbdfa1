// SHA-1 and MD5 digests: the stand-in for the system crypto library, over
// OpenSSL's libcrypto. Both are the standard algorithms.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace corvane::platform {

using Sha1Digest = std::array<unsigned char, 20>;
using Md5Digest = std::array<unsigned char, 16>;

Sha1Digest Sha1(const void* data, size_t length);
Md5Digest Md5(const void* data, size_t length);

// Lower-case hexadecimal, two digits per byte in byte order.
std::string ToHex(const unsigned char* bytes, size_t length);
template <size_t N>
std::string ToHex(const std::array<unsigned char, N>& digest) {
  return ToHex(digest.data(), N);
}

}  // namespace corvane::platform
