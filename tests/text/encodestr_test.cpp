/*
 * Tests utf8_encodestr, which turns 16-bit units into UTF-8 and can decompose characters on the
 * way. Most cases go through Encode, which adds guard bytes behind the buffer and returns the
 * bytes as hex text. One test walks the whole Basic Multilingual Plane to count what decomposes,
 * and the last runs the table generator and compares its output with the table file in the source
 * tree.
 */
#include "corvane/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "support/test_support.h"
#include "text/hex.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using corvane_test::Hex;

// The hex text covers one byte more than length, so it shows the terminator or, without one,
// whatever follows the text.
struct Encoded {
  std::string hex;
  int result;
  unsigned int length;
};

// Encodes units with a guard byte pattern after the buffer so overruns show.
Encoded Encode(const std::vector<unsigned short>& units, int flags, unsigned int bufferSize = 64,
               unsigned short slash = 0, unsigned int inputBytes = ~0u) {
  std::vector<unsigned char> out(bufferSize + 8, 0xEE);
  // An arbitrary start value, so that a call that leaves the length unset is noticed.
  unsigned int length = 12345;
  // The default stands for all units at two bytes each; passing a count allows input that ends in
  // the middle of a unit.
  if (inputBytes == ~0u) inputBytes = static_cast<unsigned int>(units.size() * 2);
  const int rc = utf8_encodestr(units.data(), inputBytes, out.data(), &length, bufferSize, slash,
                                flags);
  for (size_t i = bufferSize; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "overrun at " << i;
  // The count is capped at the vector's size in case the reported length is wrong.
  return {Hex(out.data(), std::min<size_t>(out.size(), length + 1)), rc, length};
}

TEST(Utf8EncodeStr, TableOfUnits) {
  constexpr int D = UTF8_ENCODE_DECOMPOSE;
  // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, or F0 9F 98 80. In the swapped
  // cases each unit has its two bytes exchanged, so 0xE900 means U+00E9.
  struct Case {
    const char* what;
    std::vector<unsigned short> units;
    int flags;
    unsigned short slash;
    std::string hex;  // text bytes and the terminator
    int result;
  } cases[] = {
      {"ascii", {'a', 'B'}, 0, 0, "61 42 00", UTF8_ENCODE_OK},
      {"e-acute", {0x00E9}, 0, 0, "C3 A9 00", UTF8_ENCODE_OK},
      {"e-acute decomposed", {0x00E9}, D, 0, "65 CC 81 00", UTF8_ENCODE_OK},
      {"two-level: U with diaeresis and macron", {0x01D5}, D, 0, "55 CC 88 CC 84 00", UTF8_ENCODE_OK},
      {"four units: alpha psili varia ypogegrammeni", {0x1F82}, D, 0,
       "CE B1 CC 93 CC 80 CD 85 00", UTF8_ENCODE_OK},
      {"Hangul LV", {0xAC00}, D, 0, "E1 84 80 E1 85 A1 00", UTF8_ENCODE_OK},
      {"Hangul LVT", {0xAC01}, D, 0, "E1 84 80 E1 85 A1 E1 86 A8 00", UTF8_ENCODE_OK},
      {"Hangul kept without flag", {0xAC00}, 0, 0, "EA B0 80 00", UTF8_ENCODE_OK},
      {"ohm sign not decomposed", {0x2126}, D, 0, "E2 84 A6 00", UTF8_ENCODE_OK},
      {"compatibility ideograph not decomposed", {0xF900}, D, 0, "EF A4 80 00", UTF8_ENCODE_OK},
      {"below U+00C0 never decomposes", {0x00A8}, D, 0, "C2 A8 00", UTF8_ENCODE_OK},
      {"slash without replacement", {'a', '/', 'b'}, 0, 0, "61 5F 62 00", UTF8_ENCODE_SLASH_REPLACED},
      {"slash with replacement", {'/'}, 0, ':', "3A 00", UTF8_ENCODE_OK},
      {"zero unit", {0}, 0, 0, "E2 90 80 00", UTF8_ENCODE_OK},
      {"surrogate pair", {0xD83D, 0xDE00}, 0, 0, "F0 9F 98 80 00", UTF8_ENCODE_OK},
      {"pair after decomposition", {0x00E9, 0xD83D, 0xDE00}, D, 0, "65 CC 81 F0 9F 98 80 00",
       UTF8_ENCODE_OK},
      {"lone high surrogate last", {'a', 0xD83D}, 0, 0, "61 ED A0 BD 00", UTF8_ENCODE_OK},
      {"lone low surrogate", {0xDE00, 'a'}, 0, 0, "ED B8 80 61 00", UTF8_ENCODE_OK},
      {"swapped input", {0xE900, 0x4100}, UTF8_ENCODE_SWAPPED, 0, "C3 A9 41 00", UTF8_ENCODE_OK},
      {"swapped pair", {0x3DD8, 0x00DE}, UTF8_ENCODE_SWAPPED, 0, "F0 9F 98 80 00", UTF8_ENCODE_OK},
  };
  for (const auto& c : cases) {
    const Encoded e = Encode(c.units, c.flags, 64, c.slash);
    EXPECT_EQ(e.hex, c.hex) << c.what;
    EXPECT_EQ(e.result, c.result) << c.what;
  }
}

TEST(Utf8EncodeStr, LengthsBuffersAndTerminator) {
  // No whole unit: nothing but the terminator.
  EXPECT_EQ(Encode({}, 0).hex, "00");
  // One byte is only half a unit, so nothing is encoded.
  const Encoded odd = Encode({'a'}, 0, 64, 0, 1);
  EXPECT_EQ(odd.length, 0u);
  EXPECT_EQ(odd.hex, "00");

  // Without terminator the byte after the text is untouched.
  const Encoded bare = Encode({'a', 'b'}, UTF8_ENCODE_NO_TERMINATOR, 2);
  EXPECT_EQ(bare.result, UTF8_ENCODE_OK);
  EXPECT_EQ(bare.hex, "61 62 EE");

  // One byte short for the euro sign: it is left out, the terminator stays.
  const Encoded cut = Encode({'a', 'b', 0x20AC}, 0, 5);
  // Two letters, three bytes for the euro sign and the terminator need 6 bytes; with 5 the sign is
  // dropped whole.
  EXPECT_EQ(cut.result, UTF8_ENCODE_TOO_LONG);
  EXPECT_EQ(cut.length, 2u);
  EXPECT_EQ(cut.hex, "61 62 00");
  EXPECT_EQ(Encode({'a', 'b', 0x20AC}, 0, 6).result, UTF8_ENCODE_OK);

  // A pair does not fit half.
  const Encoded pair = Encode({'a', 0xD83D, 0xDE00}, 0, 4);
  // After the letter three bytes are left, but the pair needs four.
  EXPECT_EQ(pair.result, UTF8_ENCODE_TOO_LONG);
  EXPECT_EQ(pair.hex, "61 00");

  // A cut outranks a replaced slash.
  EXPECT_EQ(Encode({'/', 0x20AC}, 0, 3).result, UTF8_ENCODE_TOO_LONG);

  // A zero-size buffer is never written, not even the terminator.
  for (int flags : {0, UTF8_ENCODE_NO_TERMINATOR}) {
    const Encoded none = Encode({'a'}, flags, 0);
    EXPECT_EQ(none.result, UTF8_ENCODE_TOO_LONG);
    EXPECT_EQ(none.length, 0u);
    // The single byte shown is the first guard byte, still untouched.
    EXPECT_EQ(none.hex, "EE");
  }
}

// Decomposes every character of the Basic Multilingual Plane: exactly the
// 970 table keys and the 11,172 Hangul syllables change, and decomposing a
// result again changes nothing (every expansion is complete).
TEST(Utf8EncodeStr, DecompositionCoversTheTablesExactly) {
  int changed = 0, hangul = 0;
  for (unsigned c = 1; c <= 0xFFFF; ++c) {
    // Surrogates are not characters, and a slash would return the replaced result instead of the
    // OK asserted below.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == '/') continue;
    const unsigned short unit = static_cast<unsigned short>(c);
    unsigned char plain[8], split[32];
    unsigned int plainLength = 0, splitLength = 0;
    utf8_encodestr(&unit, 2, plain, &plainLength, sizeof plain, 0, 0);
    ASSERT_EQ(utf8_encodestr(&unit, 2, split, &splitLength, sizeof split, 0, UTF8_ENCODE_DECOMPOSE),
              UTF8_ENCODE_OK);
    // The same bytes with and without the flag mean the character has no decomposition.
    if (plainLength == splitLength && std::equal(plain, plain + plainLength, split)) continue;
    ++changed;
    if (c >= 0xAC00 && c <= 0xD7A3) ++hangul;
    // These two ranges must stay as they are, like U+2126 and U+F900 in the table test.
    EXPECT_FALSE((c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)) << std::hex << c;

    // Back to units (all in the BMP, 3 bytes at most each) and once more.
    std::vector<unsigned short> units;
    for (unsigned i = 0; i < splitLength;) {
      const unsigned char b = split[i];
      // The lead byte gives the sequence length. For CC 81 that is 2, and the value is (0x0C << 6)
      // | 0x01 = U+0301.
      const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
      unsigned v = n == 1 ? b : n == 2 ? (b & 0x1F) : (b & 0x0F);
      for (int k = 1; k < n; ++k) v = (v << 6) | (split[i + k] & 0x3F);
      units.push_back(static_cast<unsigned short>(v));
      i += n;
    }
    // The longest expansion is four units, as for U+1F82.
    ASSERT_LE(units.size(), 4u) << std::hex << c;
    unsigned char again[32];
    unsigned int againLength = 0;
    utf8_encodestr(units.data(), static_cast<unsigned>(units.size() * 2), again, &againLength,
                   sizeof again, 0, UTF8_ENCODE_DECOMPOSE);
    // A difference here means that a table entry expands to something that can itself be
    // decomposed.
    ASSERT_EQ(Hex(again, againLength), Hex(split, splitLength)) << std::hex << c;
  }
  EXPECT_EQ(hangul, 11172);
  // What changed outside the Hangul range must come from the tables.
  EXPECT_EQ(changed - hangul, 970);
}

// The committed tables are what the generator makes (when Python is here).
TEST(DecompositionTables, MatchTheGenerator) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "CORVANE_SOURCE_DIR unset";
  corvane_test::TempDir dir;
  const std::string script = std::string(source) + "/scripts/gen_decomposition_tables.py";
  const std::string out = dir.file("tables.inc");
  const char* argv[] = {"python3", script.c_str(), out.c_str(), nullptr};
  pid_t pid;
  // posix_spawnp searches PATH and returns the error number itself instead of setting errno. The
  // cast only fits its parameter type.
  const int rc = posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc == ENOENT) GTEST_SKIP() << "no python3";
  ASSERT_EQ(rc, 0);
  int status = 0;
  // The output file is complete only after the generator has exited.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(corvane_test::ReadFile(out),
            corvane_test::ReadFile(std::string(source) + "/src/text/decomposition_tables.inc"));
}

}  // namespace
