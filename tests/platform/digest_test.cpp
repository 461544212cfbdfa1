/*
 * Compares SHA-1 and MD5 digests, printed as lowercase hex, with known values.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::platform {
namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    std::string text, sha1, md5;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8",
       "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    // The size is passed explicitly, so the text with a zero byte in the middle is hashed as three
    // bytes and not cut to "a".
    EXPECT_EQ(ToHex(Sha1(c.text.data(), c.text.size())), c.sha1) << c.text;
    EXPECT_EQ(ToHex(Md5(c.text.data(), c.text.size())), c.md5) << c.text;
  }
}

}  // namespace
}  // namespace corvane::platform
