// Stores that SQLite keeps another way than the generated ones (page sizes,
// text encodings, auto-vacuum with a freelist, schema format 1), on the
// destination, the source or both, while the schema stays the app's: every
// merger's whole merge and a finer merge end as on the generated pair, keep
// the destination's file format, and find nothing new the second time.
#include <gtest/gtest.h>

#include "support/conformance_stores.h"
#include "support/store_formats.h"

using namespace conformance;
using corvane_test::FileFormat;
using corvane_test::FileHeaderSummary;
using corvane_test::RebuildInFormat;

namespace {

// A side's format counts only when its flag is true. An empty FileFormat is a value like any other
// and can't say "leave this side alone", so a one-sided variant passes {} with false, and that
// side's files are never rebuilt.
struct Variant {
  const char* name;
  FileFormat dest, source;
  bool destChanged, sourceChanged;
};

FileFormat Pages(int size) {
  FileFormat f;
  f.pageSize = size;
  return f;
}
FileFormat Encoding(const char* encoding) {
  FileFormat f;
  f.encoding = encoding;
  return f;
}
FileFormat Vacuum(int mode) {
  FileFormat f;
  f.autoVacuum = mode;
  f.freePages = 40;
  return f;
}
FileFormat Legacy() {
  FileFormat f;
  f.legacySchemaFormat = true;
  return f;
}

// The page sizes are the two ends of SQLite's range, tried in both directions: a row that fits in
// a 65536-byte page may need overflow pages at 512. The encoding pairs cover one side changed,
// both sides changed to different byte orders, and both to the same one.
const std::vector<Variant>& Variants() {
  static const std::vector<Variant> all = {
      {"Pages512Into65536", Pages(65536), Pages(512), true, true},
      {"Pages65536Into512", Pages(512), Pages(65536), true, true},
      {"AutoVacuumFullDest", Vacuum(1), {}, true, false},
      {"AutoVacuumIncrementalBoth", Vacuum(2), Vacuum(2), true, true},
      {"SchemaFormat1Both", Legacy(), Legacy(), true, true},
      {"Utf16leDest", Encoding("UTF-16le"), {}, true, false},
      {"Utf16beSource", {}, Encoding("UTF-16be"), false, true},
      {"Utf16beIntoUtf16le", Encoding("UTF-16le"), Encoding("UTF-16be"), true, true},
      {"Utf16leIntoUtf16le", Encoding("UTF-16le"), Encoding("UTF-16le"), true, true},
  };
  return all;
}

// Found by GoogleTest through the argument's namespace; without it a failing case would print the
// struct as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

using Param = std::tuple<OpCase, Variant>;

// GoogleTest needs unique names made of letters, digits and underscores, so a new variant's name
// must keep to those: Vacuum(1) on the destination ends in "_AutoVacuumFullDest".
std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// Summaries keep the order of the files, so two results compare file by file.
std::vector<std::string> Headers(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& f : files) out.push_back(FileHeaderSummary(f));
  return out;
}

class FileFormats : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  const Variant& variant() const { return std::get<1>(GetParam()); }
};

TEST_P(FileFormats, MergeAsTheGeneratedPairDoesAndKeepTheFormat) {
  // The yardstick comes from the pair in its generated format, not from the rebuilt files.
  const Outcome& expected = ExpectedOutcome(op().type, op().op, Journal::kRollback);
  Stores s(op().type, Journal::kRollback);
  const std::string before = s.Render(op().op);
  if (variant().destChanged) {
    for (const std::string& f : s.destFiles()) ASSERT_TRUE(RebuildInFormat(f, variant().dest));
  }
  if (variant().sourceChanged) {
    for (const std::string& f : s.FilesOf(s.source())) ASSERT_TRUE(RebuildInFormat(f, variant().source));
  }
  // Checked before merging, so that a difference found later comes from the merge and not from the
  // rebuild.
  ASSERT_TRUE(SameRendering(before, s.Render(op().op))) << "the rebuilt files hold other rows";
  // Read after the rebuild: the format to be kept is the variant's, not the generated one.
  const std::vector<std::string> headers = Headers(s.destFiles());
  const auto listing = s.Listing();

  auto merger = NewMerger(op().type);
  EXPECT_EQ(expected.firstResult, s.Run(*merger, op().op)) << merger->LastMergeError();
  EXPECT_TRUE(SameRendering(expected.merged, s.Render(op().op)));
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_EQ(headers, Headers(s.destFiles()));

  // A fresh merger, so the second run can carry nothing over in the first one's memory and must
  // find the rows already there in the files.
  EXPECT_EQ(expected.againResult, s.Run(*NewMerger(op().type), op().op));
  EXPECT_TRUE(SameRendering(expected.merged, s.Render(op().op))) << "the second merge changed something";
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  EXPECT_EQ(headers, Headers(s.destFiles()));
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, FileFormats,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()), testing::ValuesIn(Variants())),
                         ParamName);

}  // namespace

namespace {

// A WeChat side whose contacts are in UTF-16 and messages in UTF-8 (SQLite
// attaches no file of another encoding): merged as any pair is, in both
// journal modes, the destination's or the source's.
TEST(FileFormatsOfAPair, WeChatSideFilesInTwoEncodings) {
  for (Journal journal : {Journal::kRollback, Journal::kWal}) {
    for (Op op : {Op::kWhole, Op::kMessage, Op::kChat}) {
      for (bool destination : {true, false}) {
        SCOPED_TRACE(std::string(JournalName(journal)) + " " + OpName(op) + (destination ? " destination" : " source"));
        const Outcome& expected = ExpectedOutcome(MERGE_TYPE_WECHAT, op, journal);
        // Both journal modes start from a rollback pair; for WAL the files are switched below,
        // after the rebuild.
        Stores s(MERGE_TYPE_WECHAT, Journal::kRollback);
        FileFormat utf16;
        utf16.encoding = "UTF-16le";
        // The last file of a side holds its contacts. Only that one is rebuilt, so the side's
        // message file keeps its encoding.
        ASSERT_TRUE(RebuildInFormat(destination ? s.destFiles().back() : s.FilesOf(s.source()).back(), utf16));
        // WAL mode is recorded in the database file, so it still holds when the merge opens the
        // store on its own connections.
        if (journal == Journal::kWal) {
          for (const std::string& f : s.destFiles()) ASSERT_TRUE(corvane_test::ExecSql(f, "pragma journal_mode=wal"));
          for (const std::string& f : s.FilesOf(s.source()))
            ASSERT_TRUE(corvane_test::ExecSql(f, "pragma journal_mode=wal"));
        }
        const auto listing = s.Listing();
        auto merger = NewMerger(MERGE_TYPE_WECHAT);
        EXPECT_EQ(MERGE_OK, s.Run(*merger, op)) << merger->LastMergeError();
        EXPECT_TRUE(SameRendering(expected.merged, s.Render(op)));
        EXPECT_EQ(expected.againResult, s.Run(*NewMerger(MERGE_TYPE_WECHAT), op));
        EXPECT_TRUE(SameRendering(expected.merged, s.Render(op)));
        EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
        // With the source rebuilt instead, the destination's contacts were never put in UTF-16, so
        // there is nothing to check.
        if (destination) {
          EXPECT_EQ("encoding='UTF-16le'\n", corvane_test::DumpQuery(s.destFiles().back(), "pragma encoding"));
        }
      }
    }
  }
}

}  // namespace
