// The merger interface: factory codes, the base operations, the value helpers
// and progress reporting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "corvane/Corvane.h"
#include "merge/db/ValueCell.h"
#include "support/locale_switch.h"
#include "support/test_support.h"

namespace {

// Reports a fixed sequence of percentages, as a merger does between steps.
class ReportingMerger : public CMergeBase {
 public:
  int MergeAllData(std::string, std::string) override {
    // Both paths are ignored and no file is opened, so the progress tests depend on the callback
    // plumbing alone.
    for (int percent : {10, 55, 100}) ReportProgress(percent);
    return MERGE_OK;
  }
};

TEST(MergeFactory, MakesNothingForCodesWithoutAMerger) {
  for (int code : {2, 0, 6, -1, 100, INT_MIN, INT_MAX}) {
    CMergeBase* merger = CMergeBase::MergeFactory(code);
    EXPECT_EQ(merger, nullptr) << code;
    // Deleting null does nothing, so this line matters only if a code unexpectedly yields a
    // merger. EXPECT_EQ does not stop the test, so the loop still reaches the delete and the
    // remaining codes.
    delete merger;
  }
}

TEST(MergeBase, BaseOperationsDoNothing) {
  CIMergeBase* merger = new CMergeBase;  // deleted through the interface
  // The folder does not exist, so MERGE_OK here shows that the base operation needs neither file.
  EXPECT_EQ(merger->MergeAllData("/nowhere/d.db", "/nowhere/s.db"), MERGE_OK);
  EXPECT_EQ(merger->MergeMessage("d", "s", "a", "b"), MERGE_OK);
  EXPECT_EQ(merger->MergeMessageData("d", "s", MessageFieldMap{{"text", nullptr}}), MERGE_OK);
  EXPECT_EQ(merger->MergeChatSession("d", "s", "a", "b"), MERGE_OK);
  merger->stopMerge();
  merger->SetDestDBFilePath("/x");
  merger->SetSourceDBFilePath("/y");
  merger->RemoveDestDBtempPath();
  delete merger;
}

TEST(MergeBase, ProgressCarriesTheContext) {
  ReportingMerger silent;
  EXPECT_EQ(silent.MergeAllData("", ""), MERGE_OK);  // no callback: no call, no crash

  ReportingMerger merger;
  corvane_test::ProgressRecorder recorder;
  recorder.Attach(&merger);
  EXPECT_EQ(merger.MergeAllData("", ""), MERGE_OK);
  EXPECT_EQ(recorder.values, (std::vector<int>{10, 55, 100}));
  EXPECT_EQ(recorder.contexts, (std::vector<void*>(3, &recorder)));

  // A later setCallBack replaces both values.
  corvane_test::ProgressRecorder second;
  merger.setCallBack(&corvane_test::ProgressRecorder::Callback, &second);
  merger.MergeAllData("", "");
  // The first recorder stays at its three values, which shows that the second run reported to the
  // new callback context only.
  EXPECT_EQ(recorder.values.size(), 3u);
  EXPECT_EQ(second.contexts, (std::vector<void*>(3, &second)));
}

TEST(MergeBase, SafeAtoiSaturates) {
  struct Case {
    const char* text;
    int value;
  };
  // Parsing stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives 0.
  // 2147483648 is one above INT_MAX and is clamped rather than wrapped to a negative; the 23-digit
  // text exceeds even 64 bits and must clamp too.
  const Case cases[] = {
      {"42", 42},        {"-7", -7},           {"12abc", 12},         {"", 0},
      {"  3", 3},        {"abc", 0},           {"2147483647", INT_MAX}, {"2147483648", INT_MAX},
      {"-2147483649", INT_MIN}, {"99999999999999999999999", INT_MAX},
  };
  CMergeBase merger;
  EXPECT_EQ(merger.SafeAtoi(nullptr), 0);
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(merger.SafeAtoi(text.data()), c.value) << c.text;
  }
}

TEST(MergeBase, SafeAtofParsesWithADotInAnyLocale) {
  CMergeBase merger;
  EXPECT_EQ(merger.SafeAtof(nullptr), 0.0);
  std::string text = "1234.5678901234567";
  EXPECT_EQ(merger.SafeAtof(text.data()), 1234.5678901234567);
  double parsed = 0;
  {
    corvane_test::LocaleSwitch comma(LC_NUMERIC, "de_DE.UTF-8");
    if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma available";
    // Without a comma in force the check would prove nothing. A parser that follows the locale
    // would stop at the dot here and return 1234.
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    parsed = merger.SafeAtof(text.data());
  }
  EXPECT_EQ(parsed, 1234.5678901234567);
}

TEST(MergeBase, SafeGetTextCopiesNonEmptyTexts) {
  CMergeBase merger;
  // A non-null start value shows that the call itself writes null. It is no real allocation, so
  // SafeGetText must overwrite the old pointer without freeing it.
  char* out = reinterpret_cast<char*>(1);
  merger.SafeGetText(out, nullptr);
  EXPECT_EQ(out, nullptr);
  std::string empty;
  merger.SafeGetText(out, empty.data());
  EXPECT_EQ(out, nullptr);
  std::string ab = "ab";
  merger.SafeGetText(out, ab.data());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out, "ab\0", 3), 0);
  EXPECT_NE(out, ab.data());
  // SafeFree nulls the variable it is given, here p. After it, out still holds the released
  // address and must not be used.
  void* p = out;
  merger.SafeFree(p);
  EXPECT_EQ(p, nullptr);
  merger.SafeFree(p);  // null stays null
}

TEST(MergeBase, SafeGetBlobReadsTheLengthAsUnsigned) {
  CMergeBase merger;
  void* out = reinterpret_cast<void*>(1);
  merger.SafeGetBlob(out, nullptr);
  EXPECT_EQ(out, nullptr);
  unsigned char none[] = {0x00, 0x00};
  merger.SafeGetBlob(out, none);
  EXPECT_EQ(out, nullptr);

  // The first two bytes are the length, high byte first: 0x0002 means two data bytes. The copy
  // keeps this prefix and gains a terminating zero, five bytes in all.
  unsigned char ab[] = {0x00, 0x02, 0x41, 0x42};
  merger.SafeGetBlob(out, ab);
  ASSERT_NE(out, nullptr);
  const unsigned char abCopy[] = {0x00, 0x02, 0x41, 0x42, 0x00};
  EXPECT_EQ(std::memcmp(out, abCopy, sizeof abCopy), 0);
  merger.SafeFree(out);

  // 0x01 0xff is 511 bytes: a signed low byte would give 255.
  std::vector<unsigned char> blob(2 + 511);
  blob[0] = 0x01;
  blob[1] = 0xff;
  for (size_t i = 2; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(0x80 + i);
  merger.SafeGetBlob(out, blob.data());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out, blob.data(), blob.size()), 0);
  EXPECT_EQ(static_cast<unsigned char*>(out)[blob.size()], 0);
  merger.SafeFree(out);

  // Longer blobs carry the long length form and arrive whole.
  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  // 70000 does not fit a two-byte length, whose maximum is 65535; cut to 16 bits it would read as
  // 4464. Size and data are therefore read through LengthPrefixedBlob below, not at offset 2.
  void* longBlob = LengthPrefixedBlob::Make(data.data(), data.size());
  merger.SafeGetBlob(out, longBlob);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(LengthPrefixedBlob::DataSize(out), data.size());
  EXPECT_EQ(std::memcmp(LengthPrefixedBlob::Data(out), data.data(), data.size()), 0);
  EXPECT_EQ(LengthPrefixedBlob::Data(out)[data.size()], 0);
  merger.SafeFree(out);
  free(longBlob);
}

}  // namespace
