// A destination's header numbers: the application_id and user_version an
// app sets are kept by every merger's whole merge and finer merge, and so is
// the schema cookie where the merge makes no table (WeChat adds a table per
// new conversation). A cookie the app set to any value, -1 too, leaves the
// merge reading the destination's triggers.
#include <gtest/gtest.h>

#include "support/conformance_stores.h"

using namespace conformance;
using corvane_test::ExecSql;
using corvane_test::QueryInt;

namespace {

class HeaderNumbers : public testing::TestWithParam<std::tuple<OpCase, int>> {};

TEST_P(HeaderNumbers, AreKept) {
  const OpCase& op = std::get<0>(GetParam());
  const int cookie = std::get<1>(GetParam());
  const Outcome& expected = ExpectedOutcome(op.type, op.op, Journal::kWal);
  Stores s(op.type, Journal::kWal);
  std::vector<int64_t> versions;
  for (const std::string& f : s.destFiles()) {
    ASSERT_TRUE(
        ExecSql(f, "pragma application_id = 1129074247; pragma user_version = -20161; pragma schema_version = " +
                       std::to_string(cookie)));
    versions.push_back(QueryInt(f, "pragma schema_version"));
  }
  auto merger = NewMerger(op.type);
  EXPECT_EQ(MERGE_OK, s.Run(*merger, op.op)) << merger->LastMergeError();
  EXPECT_TRUE(SameRendering(expected.merged, s.Render(op.op)));
  for (size_t i = 0; i < s.destFiles().size(); ++i) {
    const std::string& f = s.destFiles()[i];
    EXPECT_EQ(1129074247, QueryInt(f, "pragma application_id")) << f;
    EXPECT_EQ(-20161, QueryInt(f, "pragma user_version")) << f;
    // WeChat's message database gains tables.
    if (!(op.type == MERGE_TYPE_WECHAT && i == 0)) {
      EXPECT_EQ(versions[i], QueryInt(f, "pragma schema_version")) << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, HeaderNumbers,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()), testing::Values(7001, -1)),
                         [](const testing::TestParamInfo<std::tuple<OpCase, int>>& i) {
                           return CaseName(std::get<0>(i.param)) + (std::get<1>(i.param) < 0 ? "_CookieMinus1" : "");
                         });

// A WhatsApp destination with a trigger of its own that, on the first new
// message info, adds one more (as a host's audit might), and the schema
// cookie at -1: every new info still gets its own key, so the message
// pointing at it points at it.
TEST(HeaderNumbersCookie, AtMinusOneTriggersAreStillSeen) {
  for (int cookie : {7001, -1}) {
    SCOPED_TRACE(cookie);
    Stores s(MERGE_TYPE_WHATSAPP, Journal::kRollback);
    const std::string dest = s.destFiles().front();
    ASSERT_TRUE(ExecSql(dest,
                        "create trigger audit after insert on ZWAMESSAGEINFO when not exists (select 1 from "
                        "ZWAMESSAGEINFO where ZRECEIPTINFO = x'00') begin insert into ZWAMESSAGEINFO (Z_ENT, "
                        "Z_OPT, ZRECEIPTINFO) values (new.Z_ENT, 1, x'00'); end; pragma schema_version = " +
                            std::to_string(cookie)));
    auto merger = NewMerger(MERGE_TYPE_WHATSAPP);
    ASSERT_EQ(MERGE_OK, s.Run(*merger, Op::kWhole)) << merger->LastMergeError();
    EXPECT_EQ(1, QueryInt(dest, "select count(*) from ZWAMESSAGEINFO where ZRECEIPTINFO = x'00'"));
    // Each message's info names it back.
    EXPECT_EQ(0, QueryInt(dest,
                          "select count(*) from ZWAMESSAGE m join ZWAMESSAGEINFO i on i.Z_PK = m.ZMESSAGEINFO "
                          "where i.ZMESSAGE is not m.Z_PK"));
    EXPECT_EQ(0, QueryInt(dest,
                          "select count(*) from ZWAMESSAGEINFO i left join ZWAMESSAGE m on m.Z_PK = i.ZMESSAGE "
                          "where i.ZRECEIPTINFO is not x'00' and m.ZMESSAGEINFO is not i.Z_PK"));
  }
}

}  // namespace
