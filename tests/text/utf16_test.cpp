/*
 * Checks the conversions between UTF-8, UTF-16 units and whole code points, and the small
 * wide-string helpers beside them. A wchar_t is taken as 32 bits wide, so one array can hold
 * either UTF-16 units or whole code points, and the tests pin which of the two a function gives. A
 * sample mixing 1- to 4-byte characters must come back unchanged. Limits, null arguments and
 * malformed input have tests of their own.
 */
#include "corvane/utf16_funtion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/unicode.h"
#include "text/hex.h"

namespace {

using corvane_test::Hex;

// "a", e-acute, euro sign, grinning face (above U+FFFF), "z".
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";

TEST(Utf8ToUtf16, TableOfSequences) {
  struct Case {
    const char* what;
    std::string input;
    // Counted in bytes, so an odd value such as 3 has room for one unit.
    int capacity;
    std::string hex;  // bytes written
    // Bytes written, or -1 for malformed input. A sequence cut off by the end of the input is no
    // error: it is left unconsumed.
    int result;
    int consumed;
  } cases[] = {
      {"ascii", "A", 16, "41 00", 2, 1},
      {"2-byte", "\xC3\xA9", 16, "E9 00", 2, 2},
      {"3-byte", "\xE2\x82\xAC", 16, "AC 20", 2, 3},
      {"4-byte as a pair", "\xF0\x9F\x98\x80", 16, "3D D8 00 DE", 4, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 16, "FF DB FF DF", 4, 4},
      {"lone continuation", "\x80", 16, "", -1, 0},
      {"bad byte after text", "A\xFF", 16, "41 00", -1, 1},
      {"overlong 2-byte", "\xC0\xAF", 16, "", -1, 0},
      {"overlong 3-byte", "\xE0\x80\xAF", 16, "", -1, 0},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", 16, "", -1, 0},
      {"encoded surrogate", "A\xED\xA0\x80", 16, "41 00", -1, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 16, "", -1, 0},
      // The byte that breaks a sequence is not swallowed: consumption stops
      // before the broken sequence, so a caller can resume at that byte.
      {"broken sequence", "\xC3" "A", 16, "", -1, 0},
      {"broken 3-byte", "x\xE2\x82" "A", 16, "78 00", -1, 1},
      {"truncated at the end", "A\xE2\x82", 16, "41 00", 2, 1},
      {"output full", "AB", 3, "41 00", 2, 1},
      {"no room for a pair", "A\xF0\x9F\x98\x80", 4, "41 00", 2, 1},
  };
  for (const auto& c : cases) {
    for (ENDIAN order : {0, 1}) {  // the same bytes on this little-endian host
      unsigned char out[16];
      // Both counts go in and out: size enters as the capacity and returns as bytes written,
      // length enters as the input size and returns as bytes consumed. They are set afresh for
      // each order.
      int size = c.capacity;
      int length = static_cast<int>(c.input.size());
      const int rc = UTF8ToUTF16(out, &size, reinterpret_cast<const unsigned char*>(c.input.data()),
                                 &length, order);
      EXPECT_EQ(rc, c.result) << c.what;
      EXPECT_EQ(Hex(out, size), c.hex) << c.what;
      EXPECT_EQ(length, c.consumed) << c.what;
    }
  }
}

TEST(Utf8ToUtf16, NullArguments) {
  unsigned char out[4];
  int size = 4, length = 1;
  const unsigned char in[] = "A";
  EXPECT_EQ(UTF8ToUTF16(nullptr, &size, in, &length, 0), -1);
  EXPECT_EQ(UTF8ToUTF16(out, nullptr, in, &length, 0), -1);
  EXPECT_EQ(UTF8ToUTF16(out, &size, in, nullptr, 0), -1);
  // A null input counts as empty: the result is 0 and both counts are cleared.
  EXPECT_EQ(UTF8ToUTF16(out, &size, nullptr, &length, 0), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(length, 0);
}

// Every route from UTF-8 and back keeps the text, emoji included.
TEST(TextConversions, RoundTripsKeepCharactersAboveU10000) {
  // UTF-16 units in wide elements, and back.
  wchar_t* units = utf8_to_utf16(kMixed.c_str());
  ASSERT_NE(units, nullptr);
  // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(std::wstring(units), (std::wstring{L'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, L'z'}));
  char back[64];
  // The result counts UTF-16 units, not the 11 bytes written. It is 6 again further down, where
  // five elements hold the same text as whole code points.
  EXPECT_EQ(Uincode2Char(units, back, sizeof back), 6);
  EXPECT_EQ(back, kMixed);
  EXPECT_EQ(WStringToUTF8(units), kMixed);

  // Through 16-bit arrays both ways, swapped and not.
  for (ENDIAN order : {ENDIAN_SWAP, ENDIAN_HOST}) {
    unsigned short narrow[8];
    wchar_t wide[8];
    ASSERT_EQ(wchar4to2(units, 6, narrow, order), narrow);
    ASSERT_EQ(wchar2to4(narrow, 6, wide, order), wide);
    // wide starts uninitialised, so this also relies on wchar2to4 writing a zero after the six
    // units.
    EXPECT_EQ(std::wstring(wide), std::wstring(units));
  }

  // UTF-16 bytes into the file-name encoder.
  unsigned short u16[16];
  int size = sizeof u16;
  int length = static_cast<int>(kMixed.size());
  ASSERT_EQ(UTF8ToUTF16(reinterpret_cast<unsigned char*>(u16), &size,
                        reinterpret_cast<const unsigned char*>(kMixed.data()), &length, 1),
            12);
  unsigned char encoded[32];
  unsigned int encodedLength = 0;
  // size now holds the 12 bytes written above, which is the input length the encoder needs.
  ASSERT_EQ(utf8_encodestr(u16, static_cast<unsigned>(size), encoded, &encodedLength,
                           sizeof encoded, 0, 0),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), encodedLength), kMixed);
  // The caller owns what utf8_to_utf16 returns. It is freed here because the loop above still
  // compares against it.
  std::free(units);

  // Whole code points, and back.
  wchar_t points[16];
  EXPECT_EQ(Char2Unicode(kMixed.c_str(), points, 16), 6);  // UTF-16 units converted
  EXPECT_EQ(std::wstring(points), (std::wstring{L'a', 0xE9, 0x20AC, 0x1F600, L'z'}));
  EXPECT_EQ(Uincode2Char(points, back, sizeof back), 6);
  EXPECT_EQ(back, kMixed);
  EXPECT_EQ(UTF8ToWString(kMixed.c_str()), std::wstring(points));
  EXPECT_EQ(WStringToUTF8(points), kMixed);
}

TEST(TextConversions, BoundsAndInvalidInput) {
  // Filled with nines so that a zero in the first element must have been written by the call.
  wchar_t points[4] = {9, 9, 9, 9};
  EXPECT_EQ(Char2Unicode("a\xC0\xAF", points, 4), 0);  // not UTF-8: nothing
  EXPECT_EQ(points[0], 0);
  EXPECT_EQ(Char2Unicode(kMixed.c_str(), points, 3), 2);  // two characters and a zero
  EXPECT_EQ(std::wstring(points), (std::wstring{L'a', 0xE9}));

  char out[8];
  std::memset(out, 'x', sizeof out);
  // One byte for "a", three for the euro sign and one for the ending zero make 5, over the limit
  // of 4, so the character is left out whole.
  EXPECT_EQ(Uincode2Char(L"a\x20AC", out, 4), 1);  // the euro sign needs 3 more
  EXPECT_STREQ(out, "a");
  const wchar_t lone[] = {L'a', 0xD800, L'b', 0x110000, 0};
  EXPECT_EQ(Uincode2Char(lone, out, sizeof out), 4);
  EXPECT_STREQ(out, "a?b?");
  EXPECT_EQ(Uincode2Char(L"a", nullptr, 4), 0);

  // Here a bad byte becomes U+FFFD and the text goes on, whereas Char2Unicode gives nothing for
  // malformed input. The literal is split because \xFF would otherwise take the "b" as another hex
  // digit.
  EXPECT_EQ(UTF8ToWString("a\xFF" "b"), (std::wstring{L'a', 0xFFFD, L'b'}));
  EXPECT_EQ(utf8_to_utf16(nullptr), nullptr);

  // The locale conversions always terminate within their limit.
  char narrow[8];
  std::memset(narrow, 'x', sizeof narrow);
  EXPECT_STREQ(__w2a(narrow, L"abcdef", 4), "abc");
  EXPECT_STREQ(__w2a(narrow, nullptr, 4), "");
  wchar_t wide[8];
  EXPECT_EQ(std::wstring(__a2w(wide, "abcdef", 3)), L"ab");
  EXPECT_EQ(std::wstring(__a2w(wide, nullptr, 3)), L"");
  EXPECT_EQ(MBytesToWString("abc"), L"abc");
  EXPECT_EQ(WStringToMBytes(L"abc"), "abc");

  unsigned char bytes[16];
  // The first element packs "A", "B" and "C", lowest byte first; its zero top byte adds nothing to
  // the output.
  const wchar_t packed[] = {0x00434241, 0x44, 0};
  EXPECT_STREQ(reinterpret_cast<char*>(wchar4toChar(packed, 2, bytes)), "ABCD");
  EXPECT_EQ(wchar4to2(nullptr, 1, reinterpret_cast<unsigned short*>(bytes), 0), nullptr);
}

TEST(WideStringHelpers, Cases) {
  unsigned short text[16] = {'d', 'e', 'f', 0};
  const unsigned short prefix[] = {'a', 'b', 'c', 0};
  // The second argument goes in front of the first, so the first buffer must have room for both
  // strings and the zero.
  EXPECT_EQ(wstrcatf(text, prefix), 1);
  EXPECT_EQ(unicode_strlen(text), 6u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"abcdef");
  EXPECT_EQ(unicode_strChr(text, 'c'), text + 2);
  EXPECT_EQ(unicode_strChr(text, 0), nullptr);
  EXPECT_EQ(unicode_strChr(text, 'z'), nullptr);

  std::vector<unsigned short> big(4000, 'x'), head(2, 'y');
  big[3998] = 0;   // 3998 units
  head[1] = 0;     // 1 unit: 3999 together fits
  EXPECT_EQ(wstrcatf(big.data(), head.data()), 1);
  EXPECT_EQ(unicode_strlen(big.data()), 3999u);
  EXPECT_EQ(wstrcatf(big.data(), head.data()), 0);  // 4000 is too many
  EXPECT_EQ(unicode_strlen(big.data()), 3999u);
  EXPECT_EQ(wstrcatf(nullptr, head.data()), 0);

  EXPECT_EQ(ws_wtol(L"  -42abc"), -42);
  EXPECT_EQ(ws_wtol(L"abc"), 0);
  // This is 2 to the power 53 plus 1, which a double cannot hold, so a conversion by way of double
  // would be off by one.
  EXPECT_EQ(ws_wtoi64(L"9007199254740993"), 9007199254740993LL);
  EXPECT_EQ(ws_wtoi64(L"99999999999999999999"), INT64_MAX);  // clamps, no overflow

  char mixed[] = "AbZ\xC3\x89";
  ws_tolower(mixed);
  // Only ASCII letters change: the two bytes of the capital e-acute stay as they are.
  EXPECT_STREQ(mixed, "abz\xC3\x89");
  wchar_t upper[] = L"abz\x00E9";
  ws_wtoupper(upper);
  EXPECT_EQ(std::wstring(upper), L"ABZ\x00E9");

  wchar_t special[] = {0xF022, 0xF021, 0, 0xF022, 0};
  // The count of 4 is an upper limit; a zero element ends the work sooner.
  EXPECT_EQ(turnSpecChar(special, 4), 1);
  EXPECT_EQ(special[0], L':');
  EXPECT_EQ(special[1], L'*');
  EXPECT_EQ(special[3], 0xF022);  // after the zero: untouched
  EXPECT_EQ(turnSpecChar(nullptr, 1), -1);
}

}  // namespace
