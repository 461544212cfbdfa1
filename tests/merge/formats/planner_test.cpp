// Stores whose statistics or indexes lead SQLite's planner elsewhere than
// the generated ones do: ANALYZEd (sqlite_stat1, as apps' stores often
// are), with statistics gone stale either way, with none of the app's
// indexes, or with indexes the app does not make. Every merger's whole merge
// and a finer merge end as on the generated pair, leave the statistics as
// they were, and a second merge adds nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <sstream>

#include "support/conformance_stores.h"
#include "support/vm_steps.h"

using namespace conformance;
using corvane_test::DumpQuery;
using corvane_test::ExecSql;
using corvane_test::VmStepCounter;

namespace {

std::vector<std::string> Names(const std::string& file, const std::string& sql) {
  std::vector<std::string> out;
  std::istringstream in(DumpQuery(file, sql));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find("='");
    if (eq != std::string::npos) out.push_back(line.substr(eq + 2, line.size() - eq - 3));
  }
  return out;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Every number of every statistic replaced by n: 1 says each table has a row
// and each index is unique; a large n says nothing narrows anything.
void StatisticsSay(const std::string& file, const std::string& n) {
  ASSERT_TRUE(ExecSql(file, "analyze"));
  std::istringstream in(DumpQuery(file, "select idx, stat from sqlite_stat1 where idx is not null"));
  std::string sql;
  for (std::string line; std::getline(in, line);) {
    const size_t idx = line.find("idx='") + 5, end = line.find("'|stat='");
    const std::string name = line.substr(idx, end - idx);
    std::istringstream stat(line.substr(end + 8, line.size() - end - 9));
    std::string fresh;
    for (std::string token; stat >> token;) fresh += (fresh.empty() ? "" : " ") + n;
    sql += "update sqlite_stat1 set stat = '" + fresh + "' where idx = '" + name + "';";
  }
  ASSERT_TRUE(ExecSql(file, sql + "analyze sqlite_master"));  // reloads them
}

void DropIndexes(const std::string& file) {
  std::string sql;
  for (const std::string& i : Names(file, "select name from sqlite_master where type = 'index' and sql is not null"))
    sql += "drop index " + Quoted(i) + ";";
  if (!sql.empty()) {
    ASSERT_TRUE(ExecSql(file, sql));
  }
}

// For each table, an index over its first two columns in the other order,
// the second descending, and one over its last column.
void AddIndexes(const std::string& file) {
  std::string sql;
  int n = 0;
  for (const std::string& t :
       Names(file, "select name from sqlite_master where type = 'table' and name not like 'sqlite_%'")) {
    std::vector<std::string> cols = corvane_test::ColumnNames(file, t);
    if (cols.size() < 2) continue;
    const std::string id = std::to_string(n++);
    sql += "create index extra_a" + id + " on " + Quoted(t) + "(" + Quoted(cols[1]) + ", " + Quoted(cols[0]) +
           " desc);create index extra_b" + id + " on " + Quoted(t) + "(" + Quoted(cols.back()) + ");";
  }
  ASSERT_TRUE(ExecSql(file, sql));
}

struct Shape {
  const char* name;
  std::function<void(const std::string&)> change;
  bool dest, source;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> all = {
      {"Analyzed", [](const std::string& f) { ASSERT_TRUE(ExecSql(f, "analyze")); }, true, true},
      {"StatisticsSayUnique", [](const std::string& f) { StatisticsSay(f, "1"); }, true, true},
      {"StatisticsSayNothingNarrows", [](const std::string& f) { StatisticsSay(f, "1000000"); }, true, true},
      {"DestWithoutIndexes", DropIndexes, true, false},
      {"SourceWithoutIndexes", DropIndexes, false, true},
      {"ExtraIndexesAnalyzed",
       [](const std::string& f) {
         AddIndexes(f);
         ASSERT_TRUE(ExecSql(f, "analyze"));
       },
       true, true},
  };
  return all;
}

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// A rendering without the indexes and statistics, which the shapes change.
std::string WithoutIndexes(const std::string& rendering) {
  std::istringstream in(rendering);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("type='index'", 0) == 0 || line.find("sqlite_stat") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

using Param = std::tuple<OpCase, Shape, Journal>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return CaseName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name + "_" +
         JournalName(std::get<2>(info.param));
}

class PlannerShapes : public testing::TestWithParam<Param> {
 protected:
  const OpCase& op() const { return std::get<0>(GetParam()); }
  const Shape& shape() const { return std::get<1>(GetParam()); }
  Journal journal() const { return std::get<2>(GetParam()); }
};

TEST_P(PlannerShapes, MergeAsTheGeneratedPairDoes) {
  const Outcome& expected = ExpectedOutcome(op().type, op().op, journal());
  Stores s(op().type, journal());
  if (shape().dest) {
    for (const std::string& f : s.destFiles()) ASSERT_NO_FATAL_FAILURE(shape().change(f));
  }
  if (shape().source) {
    for (const std::string& f : s.FilesOf(s.source())) ASSERT_NO_FATAL_FAILURE(shape().change(f));
  }
  auto statistics = [&] {
    std::string out;
    for (const std::string& f : s.destFiles())
      if (corvane_test::QueryInt(f, "select count(*) from sqlite_master where name = 'sqlite_stat1'") == 1)
        out += corvane_test::DumpTable(f, "sqlite_stat1", "tbl, idx");
    return out;
  };
  const std::string stats = statistics();
  const auto listing = s.Listing();

  auto merger = NewMerger(op().type);
  EXPECT_EQ(expected.firstResult, s.Run(*merger, op().op)) << merger->LastMergeError();
  EXPECT_TRUE(SameRendering(WithoutIndexes(expected.merged), WithoutIndexes(s.Render(op().op))));
  EXPECT_EQ("ok", s.Integrity());
  const std::string merged = s.Render(op().op);
  // Nothing to add: not a byte of any file changes, statistics or not.
  const auto files = FilesUnder(s.dir().path());
  EXPECT_EQ(expected.againResult, s.Run(*NewMerger(op().type), op().op));
  EXPECT_EQ(std::vector<std::string>(), ChangedFiles(files, FilesUnder(s.dir().path())));
  EXPECT_TRUE(SameRendering(merged, s.Render(op().op))) << "the second merge changed something";
  EXPECT_EQ(stats, statistics());
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, PlannerShapes,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()), testing::ValuesIn(Shapes()),
                                          testing::Values(Journal::kRollback, Journal::kWal)),
                         ParamName);

}  // namespace

namespace {

int64_t StepsOf(const Stores& s, Op op) {
  auto merger = NewMerger(s.type());
  int rc = 0;
  int64_t steps = 0;
  {
    VmStepCounter counter;
    rc = s.Run(*merger, op);
    steps = counter.steps();
  }
  EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
  return steps;
}

// Statistics gone stale either way (every table a row, or no index that
// narrows anything) on the destination, or on both sides, lead no statement
// of a merge into a scan where an index or the rowid serves: the merge costs
// about what it costs without them.
class PlannerCost : public testing::TestWithParam<std::tuple<OpCase, bool>> {};

TEST_P(PlannerCost, StaleStatisticsCostNoMore) {
  const OpCase& op = std::get<0>(GetParam());
  const bool sourceToo = std::get<1>(GetParam());
  Stores plain(op.type, Journal::kRollback);
  const int64_t base = StepsOf(plain, op.op);
  for (const char* n : {"1", "1000000"}) {
    SCOPED_TRACE(std::string("every statistic ") + n);
    Stores s(op.type, Journal::kRollback);
    for (const std::string& f : s.destFiles()) ASSERT_NO_FATAL_FAILURE(StatisticsSay(f, n));
    if (sourceToo) {
      for (const std::string& f : s.FilesOf(s.source())) ASSERT_NO_FATAL_FAILURE(StatisticsSay(f, n));
    }
    const int64_t steps = StepsOf(s, op.op);
    EXPECT_LT(steps, base * 3 / 2) << steps << " steps, " << base << " without statistics";
  }
}

// The finer merges of iOS Messages and WhatsApp beyond the one of each above:
// they read the rows they choose from the source by key.
std::vector<OpCase> OtherFinerMerges() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations()) {
    if (c.op == Op::kWhole || (c.type != MERGE_TYPE_WHATSAPP && c.type != MERGE_TYPE_MESSAGES)) continue;
    bool listed = false;
    for (const OpCase& o : WholeAndOneFinerMerges()) listed |= o.type == c.type && o.op == c.op;
    if (!listed) out.push_back(c);
  }
  return out;
}

std::string CostName(const testing::TestParamInfo<std::tuple<OpCase, bool>>& i) {
  return CaseName(std::get<0>(i.param)) + (std::get<1>(i.param) ? "_BothSides" : "_Destination");
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, PlannerCost,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()), testing::Values(false)),
                         CostName);
INSTANTIATE_TEST_SUITE_P(SourceToo, PlannerCost,
                         testing::Combine(testing::ValuesIn(WholeAndOneFinerMerges()), testing::Values(true)),
                         CostName);
INSTANTIATE_TEST_SUITE_P(FinerMerges, PlannerCost,
                         testing::Combine(testing::ValuesIn(OtherFinerMerges()), testing::Values(true)), CostName);

}  // namespace
