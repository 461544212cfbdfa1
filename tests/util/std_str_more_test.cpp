/*
 * Covers the string helpers for versions, URL decoding, numbers, trimming, cutting, joining,
 * replacing, splitting and UTF-8 conversion. Tests are mostly tables of edge cases. Several pass
 * the same text through STD_CA2W and hold the wide helper to the same expected values as the
 * narrow one, so they depend on that conversion, which has its own test further down.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "corvane/std_str.h"

namespace {

TEST(Version, ComparesPartByPart) {
  // The result is the difference of the first unequal parts and not just a sign: "2.1" against
  // "2.3" gives 1 - 3 = -2. Parts are clamped to 0 through 4294967295, and a difference too large
  // for int is clamped as well, hence INT_MAX.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"10.2", "9.12", 1},       // 10 against 9 decides
      {"1.2", "1.2.0.0", 0},     // missing parts are 0
      {"1.2.3.4.5", "1.2.3.4.9", 0},  // a fifth part is ignored
      {"1.256", "1.0", 256},     // full numbers, not their low 8 bits
      {"1.0", "1.256", -256},
      {"2.1", "2.3", -2},
      {"3rc1.1", "3.1", 0},      // a part is read as atoi reads it
      {"rc1", "0", 0},
      {" 7.1", "7.1", 0},
      {"", "0.0.0.0", 0},
      {"1..2", "1.0.2", 0},      // empty pieces are parts too
      {"99999999999999999999", "4294967295", 0},  // saturates, never wraps
      {"4294967295", "0", INT_MAX},
      {"-1", "0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(STD_CompareVerionA(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
  CVerSringCompare v("1.256.3");
  EXPECT_EQ(v.version(), "1.256.3");
  // Parts are counted from 0, so part 1 is the second one. Part 3 is absent from the text and
  // reads as 0.
  EXPECT_EQ(v.part(1), 256u);
  EXPECT_EQ(v.part(3), 0u);
}

TEST(StrMore, UrlDecoding) {
  // A percent sign is decoded only when two hex digits follow. Otherwise it alone is copied and
  // reading goes on at the next character: in "%%41" the first sign stays and "%41" becomes "A". A
  // plus sign is not turned into a blank.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},      // no digits after "%": copied as it stands
      {"%4G", "%4G"},
      {"%zz%41", "%zzA"},
      {"%4", "%4"},
      {"a+b", "a+b"},
      {"%00x", std::string("\0x", 2)},
      {"%ff", "\xff"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(STD_UrlDecodingA(c.text), c.expected) << c.text;
}

TEST(StrMore, Numbers) {
  // The two helpers answer different questions. The check accepts nothing but ASCII digits and
  // needs at least one, while the reader skips leading blanks, takes a sign and stops at the first
  // other character. So "-1" is not a number for the first but gives -1 from the second. Values
  // outside int are clamped, as with 2147483648, which is one above INT_MAX.
  struct Case {
    std::string text;
    bool isNum;
    int num;
  } cases[] = {
      {"", false, 0},
      {"-1", false, -1},
      {"1 ", false, 1},
      {"0012", true, 12},
      {"  42abc", false, 42},
      {"abc", false, 0},
      {"+5", false, 5},
      {"99999999999999999999", true, INT_MAX},  // no overflow
      {"-99999999999999999999", false, INT_MIN},
      {"2147483648", true, INT_MAX},
      {"-2147483648", false, INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(STD_IsNumA(c.text), c.isNum) << c.text;
    EXPECT_EQ(STD_GetNumA(c.text), c.num) << c.text;
    const std::wstring wide = STD_CA2W(c.text);
    EXPECT_EQ(STD_IsNumW(wide), c.isNum) << c.text;
    EXPECT_EQ(STD_GetNumW(wide), c.num) << c.text;
  }
  EXPECT_FALSE(STD_IsNumW(L"\x0663"));  // an Arabic-Indic digit is not ASCII
}

TEST(StrMore, PrintableText) {
  EXPECT_TRUE(STD_IsAllPrintCharInStrA(""));
  // Blank and "~" are the two ends of the printable ASCII range, 0x20 to 0x7e; 0x7f, tested below,
  // lies just past it.
  EXPECT_TRUE(STD_IsAllPrintCharInStrA(" ~azAZ09"));
  EXPECT_FALSE(STD_IsAllPrintCharInStrA("a\tb"));
  EXPECT_FALSE(STD_IsAllPrintCharInStrA("caf\xc3\xa9"));
  // The explicit length keeps the zero byte inside the string, where a plain literal would end at
  // it.
  EXPECT_FALSE(STD_IsAllPrintCharInStrA(std::string("a\0b", 3)));
  EXPECT_FALSE(STD_IsAllPrintCharInStrA("\x7f"));
  EXPECT_TRUE(STD_IsAllPrintCharInStrW(L"plain"));
  EXPECT_FALSE(STD_IsAllPrintCharInStrW(L"caf\x00e9"));
  EXPECT_FALSE(STD_IsAllPrintCharInStrW(L"a\tb"));
}

TEST(StrMore, TrimCutAndJoin) {
  // Only blanks are trimmed. A tab or newline stays and also stops the trimming, so "\tx " loses
  // just its last character.
  struct TrimCase {
    std::string text, expected;
  } trims[] = {{"   ", ""}, {"\tx ", "\tx"}, {" a b ", "a b"}, {"", ""}, {"x\n", "x\n"}};
  for (const TrimCase& c : trims) {
    std::string text = c.text;
    STD_TrimA(text);
    EXPECT_EQ(text, c.expected) << "[" << c.text << "]";
    std::wstring wide = STD_CA2W(c.text);
    STD_TrimW(wide);
    EXPECT_EQ(wide, STD_CA2W(c.expected));
  }

  // The text between the markers comes back without its outer blanks. The last argument is the
  // offset where the search begins: from 1 on, "BEGIN" is no longer found whole, so the result is
  // empty.
  EXPECT_EQ(STD_GetMidStrA("BEGIN x END", "BEGIN", "END", 0), "x");
  EXPECT_EQ(STD_GetMidStrA("BEGIN x END", "BEGIN", "END", 1), "");
  EXPECT_EQ(STD_GetMidStrA("BEGIN x END", "BEGIN", "END", 100), "");
  // Offset 2 lies just after the first "<", so the next opening marker is the one at 5 and the
  // result is "2".
  EXPECT_EQ(STD_GetMidStrA("a<1>b<2>", "<", ">", 2), "2");
  EXPECT_EQ(STD_GetMidStrA("ENDBEGIN", "BEGIN", "END", 0), "");  // end must follow begin
  EXPECT_EQ(STD_GetMidStrA("x", "", "x", 0), "");
  EXPECT_EQ(STD_GetMidStrA("x", "x", "x", -1), "");
  EXPECT_EQ(STD_GetMidStrW(L"[ \x00e9 ]", L"[", L"]", 0), L"\x00e9");

  std::vector<std::string> items{"a", "b", "c"};
  EXPECT_EQ(STD_FormatVectorA(items, ", "), "a, b, c");
  std::vector<std::string> one{"a"}, none;
  EXPECT_EQ(STD_FormatVectorA(one, ", "), "a");
  EXPECT_EQ(STD_FormatVectorA(none, ", "), "");
  std::vector<std::wstring> wide{L"\x00e9", L"b"};
  EXPECT_EQ(STD_FormatVectorW(wide, L"/"), L"\x00e9/b");
}

TEST(StrMore, LastCharacter) {
  // Removing takes off one character at most, so "a//" becomes "a/". Ensuring adds one only when
  // it is missing, and turns an empty text into the character itself.
  struct Case {
    std::string text;
    char c;
    std::string removed, ensured;
  } cases[] = {
      {"", '/', "", "/"},
      {"/", '/', "", "/"},
      {"a/", '/', "a", "a/"},
      {"a", '/', "a", "a/"},
      {"a//", '/', "a/", "a//"},
  };
  for (const Case& c : cases) {
    std::string removed = c.text, ensured = c.text;
    STD_RemoveLastCharIfExistA(removed, c.c);
    STD_EnsureLastCharExistA(ensured, c.c);
    EXPECT_EQ(removed, c.removed) << c.text;
    EXPECT_EQ(ensured, c.ensured) << c.text;
    std::wstring wremoved = STD_CA2W(c.text), wensured = STD_CA2W(c.text);
    STD_RemoveLastCharIfExistW(wremoved, c.c);
    STD_EnsureLastCharExistW(wensured, static_cast<wchar_t>(c.c));
    EXPECT_EQ(wremoved, STD_CA2W(c.removed)) << c.text;
    EXPECT_EQ(wensured, STD_CA2W(c.ensured)) << c.text;
  }
  std::wstring latin = L"caf\x00e9";
  // Where char is signed, '\xe9' is -23, and widening it does not give 0xe9, which is 233.
  STD_RemoveLastCharIfExistW(latin, '\xe9');  // sign-extended: never matches
  EXPECT_EQ(latin, L"caf\x00e9");
  STD_EnsureLastCharExistW(latin, L'\x00e9');
  EXPECT_EQ(latin, L"caf\x00e9");
}

TEST(StrMore, WideReplaceSplitCompare) {
  std::wstring text = L"aaa";
  // The replacement contains the searched text, so inserted text must not be scanned again or the
  // loop would never end. Three letters become six.
  STD_ReplaceAllW(text, L"a", L"aa");
  EXPECT_EQ(text, L"aaaaaa");
  text = L"\x00e9-\x00e9";
  STD_ReplaceAllW(text, L"\x00e9", L"e");
  EXPECT_EQ(text, L"e-e");
  // An empty search text would match at every position, so it must leave the string alone.
  STD_ReplaceAllW(text, L"", L"x");
  EXPECT_EQ(text, L"e-e");

  std::vector<std::wstring> pieces{L"old"};
  // Each character of the second argument is a separator by itself. Two in a row enclose an empty
  // piece, and one at the end is followed by one. Earlier contents of the vector are dropped.
  STD_SplitW(L"a\x00e9,b,", L",\x00e9", pieces);
  EXPECT_EQ(pieces, (std::vector<std::wstring>{L"a", L"", L"b", L""}));
  // An empty text still gives one piece, the empty one.
  STD_SplitW(L"", L",", pieces);
  EXPECT_EQ(pieces, std::vector<std::wstring>{L""});

  EXPECT_EQ(STD_CompareNoCaseW(L"integer", L"INTEGER"), 0);
  EXPECT_LT(STD_CompareNoCaseW(L"TEXT", L"TEXTS"), 0);
  EXPECT_GT(STD_CompareNoCaseW(L"b", L"A"), 0);
  EXPECT_NE(STD_CompareNoCaseW(L"\x00e9", L"\x00c9"), 0);  // ASCII letters only
}

TEST(StrMore, ConversionsRoundTrip) {
  // The four characters take 1, 2, 3 and 4 bytes, so each UTF-8 length is covered once.
  const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, emoji
  const std::wstring wide = L"a\x00e9\x20ac\x1f600";
  EXPECT_EQ(STD_CA2W(utf8), wide);
  EXPECT_EQ(STD_Utf8ToStringW(utf8), wide);
  EXPECT_EQ(STD_CW2A(wide), utf8);
  EXPECT_EQ(STD_ToUtf8W(wide), utf8);
  EXPECT_EQ(STD_CA2W(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  // Invalid input becomes U+FFFD, never dropped silently or overread.
  EXPECT_EQ(STD_CA2W("x\xff"), L"x\xfffd");
  // These are the first two bytes of the three-byte euro sign. Each stray byte yields its own
  // U+FFFD, not one for the pair.
  EXPECT_EQ(STD_CA2W("\xe2\x82"), L"\xfffd\xfffd");
  EXPECT_EQ(STD_CA2W("\xc0\xaf"), L"\xfffd\xfffd");  // overlong "/"
  // 0xD800 is half of a surrogate pair and has no UTF-8 form of its own; ef bf bd is U+FFFD in
  // UTF-8.
  EXPECT_EQ(STD_CW2A(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(StrMore, MallocFills) {
  auto* buffer = static_cast<unsigned char*>(STD_Malloc(5, 0xAB));
  ASSERT_NE(buffer, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], 0xAB);
  // The caller releases the buffer with free, so STD_Malloc has to take its memory from the malloc
  // family.
  std::free(buffer);
  // A size of 0 must still give a pointer, which plain malloc does not promise. A negative size
  // gives null; converted to size_t it would be an enormous request.
  void* empty = STD_Malloc(0, 1);
  EXPECT_NE(empty, nullptr);
  std::free(empty);
  EXPECT_EQ(STD_Malloc(-1, 0), nullptr);
}

}  // namespace
