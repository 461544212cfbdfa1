// Natural keys that are texts outside ASCII (also outside the BMP), in
// destinations and sources whose text encodings differ: a key stored as
// UTF-16 on one side and UTF-8 on the other is the same key, so every
// merger's whole merge and finer merge end as they do with both sides in
// UTF-8, and a second merge adds nothing.
#include <gtest/gtest.h>

#include <sstream>

#include "support/conformance_stores.h"
#include "support/store_formats.h"

using namespace conformance;
using corvane_test::DumpQuery;
using corvane_test::ExecSql;
using corvane_test::FileFormat;
using corvane_test::RebuildInFormat;

namespace {

// Appended to every key text: Latin-1, a combining mark, CJK, an emoji
// (a surrogate pair in UTF-16).
const char kSuffix[] = " \xC3\xA9\x65\xCC\x81\xE4\xB8\xAD\xF0\x9F\x98\x80";

std::string Lit(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The key texts of each app: table (or a LIKE pattern of tables) and column.
std::vector<std::pair<std::string, std::string>> KeyTexts(int type) {
  switch (type) {
    case MERGE_TYPE_WHATSAPP:
      return {{"ZWACHATSESSION", "ZCONTACTJID"},
              {"ZWAGROUPMEMBER", "ZMEMBERJID"},
              {"ZWAMESSAGE", "ZSTANZAID"},
              {"ZWAPROFILEPUSHNAME", "ZJID"},
              {"ZWAMESSAGE", "ZTEXT"}};
    case MERGE_TYPE_MESSAGES:
      return {{"handle", "id"}, {"chat", "guid"}, {"message", "guid"}, {"attachment", "guid"}, {"message", "text"}};
    case MERGE_TYPE_WECHAT:
      return {{"Chat\\_%", "Message"}, {"Friend", "userName"}};
    default:
      return {{"SessionAbstract", "UsrName"}};
  }
}

// Rewrites the key texts of one file, leaving the finer merges' choices.
void RewriteKeys(int type, const std::string& file) {
  std::string keep;
  for (const std::string& t : ChosenTexts(type)) keep += (keep.empty() ? "" : ", ") + Lit(t);
  if (keep.empty()) keep = "''";
  for (const auto& [pattern, column] : KeyTexts(type)) {
    std::istringstream tables(DumpQuery(
        file, "select name from sqlite_master where type = 'table' and name like " + Lit(pattern) + " escape '\\'"));
    for (std::string line; std::getline(tables, line);) {
      const std::string table = line.substr(6, line.size() - 7);  // name='...'
      // Only what the app's names let through: a conversation's table is
      // named after its user, so a user with a table keeps the name.
      std::string where = column + " is not null and " + column + " <> '' and " + column + " not in (" + keep + ")";
      if (corvane_test::QueryInt(
              file, "select count(*) from pragma_table_info(" + Lit(table) + ") where name = " + Lit(column)) != 1)
        continue;
      if (table == "Friend") where += " and userName not like 'wxid%' and userName not like '%@chatroom'";
      ASSERT_TRUE(ExecSql(
          file, "update \"" + table + "\" set " + column + " = " + column + " || " + Lit(kSuffix) + " where " + where));
    }
  }
}

struct Encodings {
  const char* name;
  const char* dest;  // empty: UTF-8 as generated
  const char* source;
};

const Encodings kEncodings[] = {
    {"Utf16leIntoUtf8", "", "UTF-16le"},
    {"Utf8IntoUtf16be", "UTF-16be", ""},
    {"Utf16beIntoUtf16le", "UTF-16le", "UTF-16be"},
};

void PrintTo(const Encodings& e, std::ostream* os) { *os << e.name; }

using Param = std::tuple<OpCase, Encodings>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class TextKeys : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  const Encodings& enc() const { return std::get<1>(GetParam()); }

  // A pair with its key texts rewritten, its files in these encodings.
  void Prepare(const Stores& s, const char* dest, const char* source) {
    for (const std::string& f : s.destFiles()) RewriteKeys(op().type, f);
    for (const std::string& f : s.FilesOf(s.source())) RewriteKeys(op().type, f);
    FileFormat d, src;
    d.encoding = dest;
    src.encoding = source;
    if (*dest) {
      for (const std::string& f : s.destFiles()) ASSERT_TRUE(RebuildInFormat(f, d));
    }
    if (*source) {
      for (const std::string& f : s.FilesOf(s.source())) ASSERT_TRUE(RebuildInFormat(f, src));
    }
  }
};

TEST_P(TextKeys, MatchAcrossEncodingsAndMergeOnce) {
  // What the rewritten pair merges to in UTF-8.
  Stores utf8(op().type, Journal::kRollback);
  ASSERT_NO_FATAL_FAILURE(Prepare(utf8, "", ""));
  const std::string rewritten = utf8.Render(op().op);
  ASSERT_NE(std::string::npos, rewritten.find(kSuffix)) << "no key was rewritten";
  ASSERT_EQ(MERGE_OK, utf8.Run(*NewMerger(op().type), op().op));
  const std::string merged = utf8.Render(op().op);
  const int again = utf8.Run(*NewMerger(op().type), op().op);
  ASSERT_TRUE(SameRendering(merged, utf8.Render(op().op)));

  Stores s(op().type, Journal::kRollback);
  ASSERT_NO_FATAL_FAILURE(Prepare(s, enc().dest, enc().source));
  ASSERT_TRUE(SameRendering(rewritten, s.Render(op().op)));
  auto merger = NewMerger(op().type);
  EXPECT_EQ(MERGE_OK, s.Run(*merger, op().op)) << merger->LastMergeError();
  EXPECT_TRUE(SameRendering(merged, s.Render(op().op)));
  EXPECT_EQ(again, s.Run(*NewMerger(op().type), op().op));
  EXPECT_TRUE(SameRendering(merged, s.Render(op().op))) << "the second merge changed something";
  EXPECT_EQ("ok", s.Integrity());
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, TextKeys,
                         testing::Combine(testing::ValuesIn(RepeatableOperations()), testing::ValuesIn(kEncodings)),
                         ParamName);

}  // namespace
