#include "platform/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace corvane::platform {

namespace {

template <size_t N>
std::array<unsigned char, N> Digest(const EVP_MD* md, const void* data, size_t length) {
  std::array<unsigned char, N> out{};
  unsigned int n = 0;
  // EVP_Digest fails only on allocation failure; a digest we cannot compute
  // must not pass as a real one.
  if (EVP_Digest(data, length, out.data(), &n, md, nullptr) != 1 || n != N) abort();
  return out;
}

}  // namespace

Sha1Digest Sha1(const void* data, size_t length) { return Digest<20>(EVP_sha1(), data, length); }
Md5Digest Md5(const void* data, size_t length) { return Digest<16>(EVP_md5(), data, length); }

std::string ToHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace corvane::platform
