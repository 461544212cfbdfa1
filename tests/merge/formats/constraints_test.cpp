// Destinations whose constraints are not the app's: a UNIQUE index the app
// does not make, which some of the source's new rows break (those rows are
// refused, counted, and nothing points at them or at what they would have
// brought), and the iOS Messages join tables' declared FOREIGN KEY clauses
// with a source whose join rows point at rows it lacks (the merge's
// connection does not enforce the clauses, so the merge itself must bring
// no such row).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>

#include <sstream>

#include "support/conformance_stores.h"

using namespace conformance;
using corvane_test::ExecSql;
using corvane_test::QueryInt;

namespace {

// Each reference column of an app that a merge writes: the rows whose value
// names no row (0 and NULL name none).
struct Reference {
  const char *table, *column, *parent;
};

const std::vector<Reference>& References(int type) {
  static const std::vector<Reference> whatsapp = {
      {"ZWAMESSAGE", "ZCHATSESSION", "ZWACHATSESSION"},  {"ZWAMESSAGE", "ZMEDIAITEM", "ZWAMEDIAITEM"},
      {"ZWAMESSAGE", "ZMESSAGEINFO", "ZWAMESSAGEINFO"},  {"ZWAMESSAGE", "ZGROUPMEMBER", "ZWAGROUPMEMBER"},
      {"ZWAMESSAGE", "ZPARENTMESSAGE", "ZWAMESSAGE"},    {"ZWAMEDIAITEM", "ZMESSAGE", "ZWAMESSAGE"},
      {"ZWAMESSAGEINFO", "ZMESSAGE", "ZWAMESSAGE"},      {"ZWACHATSESSION", "ZLASTMESSAGE", "ZWAMESSAGE"},
      {"ZWACHATSESSION", "ZGROUPINFO", "ZWAGROUPINFO"},  {"ZWAGROUPMEMBER", "ZCHATSESSION", "ZWACHATSESSION"},
      {"ZWAGROUPINFO", "ZCHATSESSION", "ZWACHATSESSION"}};
  static const std::vector<Reference> messages = {{"message", "handle_id", "handle"},
                                                  {"chat_message_join", "chat_id", "chat"},
                                                  {"chat_message_join", "message_id", "message"},
                                                  {"chat_handle_join", "chat_id", "chat"},
                                                  {"chat_handle_join", "handle_id", "handle"},
                                                  {"message_attachment_join", "message_id", "message"},
                                                  {"message_attachment_join", "attachment_id", "attachment"}};
  static const std::vector<Reference> none;
  return type == MERGE_TYPE_WHATSAPP ? whatsapp : type == MERGE_TYPE_MESSAGES ? messages : none;
}

std::string KeyOf(const std::string& table) { return table[0] == 'Z' ? "Z_PK" : "ROWID"; }

// "table.column: n" for every reference with rows that name no row.
std::vector<std::string> Dangling(int type, const std::string& file) {
  std::vector<std::string> out;
  for (const Reference& r : References(type)) {
    const int64_t n =
        QueryInt(file, std::string("select count(*) from ") + r.table + " where ifnull(" + r.column + ", 0) <> 0 and " +
                           r.column + " not in (select " + KeyOf(r.parent) + " from " + r.parent + ")");
    if (n) out.push_back(std::string(r.table) + "." + r.column + ": " + std::to_string(n));
  }
  return out;
}

// A UNIQUE index over the rows the destination will gain (keys above its
// highest): the second new row of each value is refused.
struct UniqueCase {
  OpCase op;
  const char *table, *columns;
};

std::vector<UniqueCase> UniqueCases() {
  std::vector<UniqueCase> out;
  for (const OpCase& c : WholeAndOneFinerMerges()) {
    // WeChat's finer merge brings no contact of its own.
    if (c.type == MERGE_TYPE_WECHAT && c.op != Op::kWhole) continue;
    switch (c.type) {
      case MERGE_TYPE_WHATSAPP:
        out.push_back({c, "ZWAMESSAGE", "ZCHATSESSION, ZISFROMME"});
        break;
      case MERGE_TYPE_MESSAGES:
        out.push_back({c, "message", "handle_id, is_from_me"});
        break;
      case MERGE_TYPE_WECHAT:
        out.push_back({c, "Friend", "type"});
        break;
      default:
        out.push_back({c, "SessionAbstract", "unreadcount"});
        break;
    }
  }
  return out;
}

void PrintTo(const UniqueCase& c, std::ostream* os) { *os << CaseName(c.op); }

class UniqueIndex : public testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueIndex, RowsItRefusesAreCountedAndLeaveNoReference) {
  const UniqueCase& c = GetParam();
  Stores s(c.op.type, Journal::kRollback);
  const std::string& file = c.table == std::string("Friend") ? s.destFiles().back() : s.destFiles().front();
  const std::string key = c.table == std::string("ZWAMESSAGE") ? "Z_PK" : "rowid";
  const int64_t top = QueryInt(file, std::string("select max(") + key + ") from " + c.table);
  ASSERT_TRUE(ExecSql(file, std::string("create unique index not_the_apps on ") + c.table + "(" + c.columns +
                                ") where " + key + " > " + std::to_string(top)));
  const std::vector<std::string> danglingBefore = Dangling(c.op.type, file);
  const int64_t rowsBefore = QueryInt(file, std::string("select count(*) from ") + c.table);

  const std::string before = s.Render(c.op.op);
  auto merger = NewMerger(c.op.type);
  const int rc = s.Run(*merger, c.op.op);
  // iOS Messages' finer merges fail on a refused row, as they say they do,
  // with nothing written.
  if (c.op.type == MERGE_TYPE_MESSAGES && c.op.op != Op::kWhole) {
    EXPECT_EQ(SQLITE_CONSTRAINT, rc);
    EXPECT_NE("", merger->LastMergeError());
    EXPECT_TRUE(SameRendering(before, s.Render(c.op.op)));
    return;
  }
  ASSERT_EQ(MERGE_OK, rc) << merger->LastMergeError();
  const int64_t added = QueryInt(file, std::string("select count(*) from ") + c.table) - rowsBefore;
  const Outcome& plain = ExpectedOutcome(c.op.type, c.op.op, Journal::kRollback);
  // Each refused row is counted under its table.
  auto refused = merger->LastRefusedRows();
  long long count = 0;
  for (const auto& [table, n] : refused)
    if (corvane_test::ColumnNames(file, table).size() && !strcasecmp(table.c_str(), c.table)) count += n;
  EXPECT_GT(added, 0) << "the index refused every row";
  EXPECT_GT(count, 0) << "no refused row was counted";
  EXPECT_EQ(danglingBefore, Dangling(c.op.type, file));
  EXPECT_EQ("ok", s.Integrity());

  // Refused again, and nothing else changes.
  const std::string merged = s.Render(c.op.op);
  auto again = NewMerger(c.op.type);
  const int rcAgain = s.Run(*again, c.op.op);
  EXPECT_TRUE(rcAgain == MERGE_OK || rcAgain == plain.againResult) << rcAgain;
  EXPECT_TRUE(SameRendering(merged, s.Render(c.op.op)));
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, UniqueIndex, testing::ValuesIn(UniqueCases()),
                         [](const testing::TestParamInfo<UniqueCase>& i) { return CaseName(i.param.op); });

// A source whose join rows point at messages, chats and attachments it no
// longer has (deleted with foreign keys off): the merged destination gains
// no row that its declared FOREIGN KEY clauses would refuse.
TEST(DeclaredForeignKeys, NoJoinRowToAMissingRowReachesTheDestination) {
  for (Op op : {Op::kWhole, Op::kChat}) {
    SCOPED_TRACE(OpName(op));
    Stores s(MERGE_TYPE_MESSAGES, Journal::kRollback);
    const std::string dest = s.destFiles().front(), source = s.source();
    // Every fifth message, attachment and handle the destination lacks.
    // The source's own triggers call the phone's functions; the merge never
    // runs them.
    std::string drop;
    std::istringstream triggers(
        corvane_test::DumpQuery(source, "select name from sqlite_master where type = 'trigger'"));
    for (std::string line; std::getline(triggers, line);)
      drop += "drop trigger \"" + line.substr(6, line.size() - 7) + "\";";
    ASSERT_TRUE(ExecSql(
        source, drop + "attach '" + dest +
                    "' as d;"
                    "delete from message where ROWID % 5 = 0 and guid not in (select guid from d.message);"
                    "delete from attachment where ROWID % 5 = 0 and guid not in (select guid from d.attachment);"
                    "delete from handle where ROWID % 5 = 0 and id not in (select id from d.handle);"));
    ASSERT_LT(0, QueryInt(source, "select count(*) from pragma_foreign_key_check"));
    const int64_t before = QueryInt(dest, "select count(*) from pragma_foreign_key_check");
    auto merger = NewMerger(MERGE_TYPE_MESSAGES);
    EXPECT_EQ(MERGE_OK, s.Run(*merger, op)) << merger->LastMergeError();
    EXPECT_EQ(before, QueryInt(dest, "select count(*) from pragma_foreign_key_check"))
        << corvane_test::DumpQuery(dest, "select * from pragma_foreign_key_check limit 5");
    EXPECT_EQ(std::vector<std::string>(), Dangling(MERGE_TYPE_MESSAGES, dest));
  }
}

}  // namespace
