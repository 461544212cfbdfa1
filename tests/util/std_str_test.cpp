/*
 * Pins down the edge cases of the string helpers and of ps_sleep: where output is cut, what empty
 * input gives, and how bytes outside ASCII are treated. The replace and split tests run a table of
 * cases through one loop and print the input when a case fails, so a new case is one more row. The
 * tests share no state and can run in any order.
 */
#include "corvane/std_str.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// 3.25 lies exactly between 3.2 and 3.3 and rounds to the even digit; %05.1f then pads it to five
// characters, giving 003.2.
TEST(StdStr, FormatIsBounded) {
  EXPECT_EQ(STD_FormatA("%s-%d-%05.1f", "x", 42, 3.25), "x-42-003.2");
  const char* noFormat = nullptr;
  EXPECT_EQ(STD_FormatA(noFormat), "");
  const std::string longText(3000, 'q');
  const std::string cut = STD_FormatA("%s", longText.c_str());
  EXPECT_EQ(cut, std::string(2048, 'q'));

  char* exact = nullptr;
  // A va_list has to come from a variadic function, hence this lambda. The buffer it stores in
  // exact is an array that the test must release with delete[].
  auto viaList = [&exact](const char* format, ...) {
    va_list args;
    va_start(args, format);
    exact = STD_FormatArgBufferA(format, args);
    va_end(args);
  };
  viaList("%s", longText.c_str());
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(std::string(exact), std::string(2048, 'q'));
  delete[] exact;
}

TEST(StdStr, ReplaceAllIsOnePass) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
      {"///", "//", "/", "//"},
      {"abc", "", "x", "abc"},
      {"abc", "b", "b", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
      {"xyxy", "xy", "z", "zz"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // In the "///" case the first two slashes become one, the search goes on at the third, and
    // "//" remains; a second pass would shorten it again.
    STD_ReplaceAllA(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text << " " << c.from << "->" << c.to;
  }
}

TEST(StdStr, SplitKeepsEmptyPieces) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,b", ",", {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a", ""}},
      {",a", ",", {"", "a"}},
      {"", ",", {""}},
      {".", ".", {"", ""}},
      {"a.b", ".,", {"a", "b"}},
      {"a.b,c", ".,", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the split replaces what the vector held instead of appending
    // to it.
    std::vector<std::string> pieces = {"old", "contents"};
    STD_SplitA(c.text, c.delimiters, pieces);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(StdStr, UpperAndCompareAreAsciiOnly) {
  std::string text = "abc XYZ \xc3\xa9\xff!";
  STD_ToUpper(text);
  EXPECT_EQ(text, "ABC XYZ \xc3\xa9\xff!");
  std::wstring wide = L"ab\u00e9z";
  STD_ToUpper(wide);
  EXPECT_EQ(wide, L"AB\u00e9Z");

  EXPECT_EQ(STD_CompareNoCaseA("integer", "INTEGER"), 0);
  EXPECT_LT(STD_CompareNoCaseA("TEXT", "TEXTS"), 0);
  EXPECT_GT(STD_CompareNoCaseA("TEXTS", "text"), 0);
  EXPECT_NE(STD_CompareNoCaseA("VARCHAR(20)", "VARCHAR"), 0);
  // Bytes from 0x80 compare as unsigned: after every ASCII letter.
  EXPECT_GT(STD_CompareNoCaseA("\xc3", "z"), 0);
  EXPECT_LT(STD_CompareNoCaseA("", "a"), 0);
  EXPECT_EQ(STD_CompareNoCaseA("", ""), 0);
}

TEST(StdStr, Utf8ConversionsAreIdentity) {
  const std::string text = "gr\xc3\xbc\xc3\x9f";
  EXPECT_EQ(STD_Utf8ToStringA(text), text);
  EXPECT_EQ(STD_ToUtf8A(text), text);
}

TEST(StdStr, SleepWaitsAndIgnoresNonPositive) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  ps_sleep(300);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(300));
  EXPECT_LT(slept, std::chrono::milliseconds(2000));
  start = Clock::now();
  ps_sleep(0);
  ps_sleep(-5);
  // The lowest int, spelled as a subtraction because 2147483648 does not fit an int.
  ps_sleep(-2147483647 - 1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
