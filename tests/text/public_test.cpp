/*
 * Holds IsUTF8 and GetValidBytesFromRawData to one idea of text: each table row gives the bytes
 * with both answers, so an input that is not text has a valid length short of its size.
 */
#include "corvane/Public.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextChecks, IsUtf8AndValidBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    bool isText;
    int validBytes;
  } cases[] = {
      {"ascii with line ends", "ab\r\nc", true, 5},
      {"control byte", "ab\x01" "cd", false, 2},
      {"tab is not text here", "a\tb", false, 1},
      {"zero byte", std::string("ab\0c", 4), false, 2},
      {"2- and 3-byte", "\xC3\xA9\xE2\x82\xAC", true, 5},
      {"4-byte emoji", "a\xF0\x9F\x98\x80" "b", true, 6},
      {"0xFF starts nothing", "\xFF\x01", false, 0},
      {"lone continuation", "a\x80", false, 1},
      {"truncated at the end", "ab\xE2\x82", false, 2},
      {"overlong", "a\xC0\xAF", false, 1},
      {"encoded surrogate", "\xED\xA0\x80", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUTF8(c.bytes.data(), static_cast<int>(c.bytes.size())), c.isText) << c.what;
    // The call writes into its buffer, so it gets a copy. For "a\tb" it returns 1 and the tab at
    // index 1 becomes zero, while the "b" behind it stays.
    std::string buffer = c.bytes;
    EXPECT_EQ(GetValidBytesFromRawData(buffer.data(), static_cast<int>(buffer.size())),
              c.validBytes)
        << c.what;
    std::string expected = c.bytes;
    if (c.validBytes < static_cast<int>(expected.size())) expected[c.validBytes] = 0;
    EXPECT_EQ(buffer, expected) << c.what;
  }
  EXPECT_FALSE(IsUTF8(nullptr, 3));
  EXPECT_TRUE(IsUTF8("x", 0));
  EXPECT_EQ(GetValidBytesFromRawData(nullptr, 3), 0);
  EXPECT_TRUE(IsVisableChar(' '));
  EXPECT_FALSE(IsVisableChar(0x7F));
}

}  // namespace
