// WeChat session lists of several phones merged into one another over the
// years.
#include <gtest/gtest.h>

#include "merge/chains/chain_check.h"

using chain_test::App;
using chain_test::KeyedRows;
using corvane_test::TempDir;

namespace {

// Rows by natural key (docs/wechat-sessions.md): a session by its UsrName as
// a text, rows without one left out. As a source, what a merge takes: the
// first row of each name, its NULL counts and times as 0.
KeyedRows ReadSessions(const std::string& path, bool asSource) {
  const std::string zero = asSource ? "ifnull(%, 0)" : "%";
  auto col = [&](const std::string& c) {
    std::string s = zero;
    return s.replace(s.find('%'), 1, c) + " as " + c;
  };
  std::string sql = "select cast(UsrName as text), UsrName, " + col("CreateTime") + ", " + col("unreadcount") + ", " +
                    col("ConIntRes1") + ", " + col("ConIntRes2") +
                    ", ConStrRes1, ConStrRes2 from SessionAbstract t where UsrName is not null and "
                    "cast(UsrName as text) != ''";
  if (asSource)
    sql +=
        " and rowid = (select min(rowid) from SessionAbstract f where cast(f.UsrName as text) = cast(t.UsrName as "
        "text))";
  return chain_test::ReadKeyed(path, {{"SessionAbstract", sql}});
}

App Sessions() {
  return {5, [](const std::string& p) { return ReadSessions(p, false); },
          [](const std::string&) { return std::map<std::string, int64_t>{}; },
          [](const std::string& p) { return ReadSessions(p, true); }};
}

// A session list of the names prefix<first> to prefix<last>, each with its
// time, count and texts (salt makes one phone's values differ from another's).
std::string Range(const std::string& prefix, int first, int last, int salt) {
  return "with recursive n(i) as (select " + std::to_string(first) + " union all select i + 1 from n where i < " +
         std::to_string(last) + ") insert into SessionAbstract select '" + prefix + "' || i, 1600000000 + i * " +
         std::to_string(salt) + ", i % " + std::to_string(salt) + ", i % 3, 0, 'last ' || i || ' of " +
         std::to_string(salt) + "', zeroblob(i % 3) from n;";
}

// A and a newer backup of A (more sessions, newer values of the old ones),
// B (another phone, sharing some), and C with odd rows a real list can hold:
// a name stored as a number, NULL counts, a NULL and an empty name, a name
// twice, empty texts and blobs.
std::map<std::string, std::string> MakeStores(const TempDir& dir) {
  std::map<std::string, std::string> s = {
      {"A", dir.file("A.db")}, {"A2", dir.file("A2.db")}, {"B", dir.file("B.db")}, {"C", dir.file("C.db")}};
  const std::string t = corvane_test::kSessionTable;
  EXPECT_TRUE(corvane_test::ExecSql(s["A"], t + Range("wxid_", 0, 199, 7)));
  EXPECT_TRUE(corvane_test::ExecSql(s["A2"], t + Range("wxid_", 0, 249, 11) +
                                                 "delete from SessionAbstract where "
                                                 "UsrName in ('wxid_3', 'wxid_40');"));
  EXPECT_TRUE(corvane_test::ExecSql(s["B"], t + Range("wxid_", 150, 349, 13) + Range("", 1000, 1010, 5) +
                                                "insert into SessionAbstract values (2000, null, null, null, null, "
                                                "null, null);"));
  EXPECT_TRUE(corvane_test::ExecSql(
      s["C"], t + Range("gh_", 0, 79, 3) + Range("wxid_", 320, 360, 17) +
                  "insert into SessionAbstract values (null, 1, 1, 1, 1, 'no name', null),"
                  " ('', 2, 2, 2, 2, 'empty name', x''), ('gh_5', 9, 9, 9, 9, 'again', null),"
                  " ('1005', 3, 3, 3, 3, '', x''), ('wxid_x', null, null, null, null, null, null);"));
  return s;
}

TEST(SessionsChain, EveryStepHoldsTheUnion) {
  TempDir dir;
  chain_test::RunChain(Sessions(), MakeStores(dir));
}

TEST(SessionsChain, OrderOfMergingDoesNotChangeTheResult) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir);
  const std::string other = dir.file("C-other.db");
  ASSERT_TRUE(chain_test::Snapshot(stores["C"], other));
  chain_test::ExpectOrderDoesNotMatter(Sessions(), stores["C"], other, stores["A2"], stores["B"]);
}

TEST(SessionsChain, MergingAMergedStoreBackChangesNothingTheSecondTime) {
  TempDir dir;
  chain_test::ExpectMergingBackSettles(Sessions(), MakeStores(dir));
}

}  // namespace
