// Merge plans: when the runner frees each table's natural keys (worked out
// from the WhatsApp merger's own descriptions), the order of progress values
// and stop points a plan states, and how a failure ends it. On WhatsApp
// stores in their real schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvane/MergeResult.h"
#include "merge/engine/CopyEngine.h"
#include "merge/engine/MergePlan.h"
#include "merge/whatsapp/WhatsAppSchema.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using corvane::CopyEngine;
using corvane::Plan;
using corvane::PlanRunner;
using corvane::Status;
using corvane::kStopPoint;
using corvane::kStopSkipsRest;
using corvane_test::ExecSql;
using corvane_test::TempDir;
using namespace corvane::plan;
namespace wa = corvane::whatsapp;

namespace {

// A destination with one chat and its message, a source with that chat, a
// new chat and two new messages.
struct Stores {
  TempDir dir;
  std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
  CSQLiteDB d, s;
  std::unique_ptr<CopyEngine> engine;

  Stores() {
    EXPECT_TRUE(ExecSql(dest,
                        "insert into ZWACHATSESSION(Z_PK, Z_ENT, ZCONTACTJID) values (1, 4, 'a@x');"
                        "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZCHATSESSION, ZSTANZAID) values (1, 9, 1, 's1');"));
    EXPECT_TRUE(ExecSql(source,
                        "insert into ZWACHATSESSION(Z_PK, Z_ENT, ZCONTACTJID, ZLASTMESSAGE) values "
                        "(7, 4, 'a@x', 9), (8, 4, 'b@x', 10);"
                        "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZCHATSESSION, ZSTANZAID) values "
                        "(9, 9, 7, 's2'), (10, 9, 8, 's3');"));
    EXPECT_EQ(SQLITE_OK, d.OpenDB(dest.c_str()));
    EXPECT_EQ(SQLITE_OK, s.OpenReadOnlyDB(source.c_str()));
    engine = wa::NewWhatsAppEngine(d, s);
  }
  ~Stores() {
    engine.reset();
    d.CloseDB();
    s.CloseDB();
  }
};

// What a plan reported, "stop?" for each test of the flag, "STOP" for one
// that found it set.
struct Recorder {
  std::vector<std::string> seen;
  int stopAfter = -1;  // the report after which the flag is set
  bool flag = false;
  corvane::PlanProgress Progress() {
    return {[this](int p) {
              seen.push_back(std::to_string(p));
              if (p == stopAfter) flag = true;
            },
            [this] {
              seen.push_back(flag ? "STOP" : "stop?");
              return flag;
            }};
  }
};

// The step after which the plan frees table's keys; -1 for never.
int FreedAfter(const CopyEngine& e, const Plan& plan, int table) {
  const std::vector<std::vector<int>> released = corvane::KeyIndexReleases(e, plan);
  for (size_t i = 0; i < released.size(); ++i)
    if (std::find(released[i].begin(), released[i].end(), table) != released[i].end()) return static_cast<int>(i);
  return -1;
}

}  // namespace

TEST(MergePlan, FreesEachTablesKeysAfterTheLastStepThatNeedsThemWorkedOutFromTheDescriptions) {
  Stores st;
  const auto nop = [] { return Status(); };
  const Plan whole = {{Prepare({wa::kChatSession, wa::kMessage, wa::kMediaItem}), {}},
                      {Copy(wa::kChatSession), {}},
                      {Copy(wa::kMessage), {}},
                      {Copy(wa::kMediaItem) + Relink({wa::kMessage, wa::kMediaItem}), {}}};
  const Plan lookingUp = {{Copy(wa::kChatSession), {}}, {Work(nop, {wa::kChatSession}), {}}, {Copy(wa::kMessage), {}}};
  const Plan neverCopied = {{Prepare({wa::kMessage}), {}}, {Copy(wa::kChatSession), {}}, {Relink({wa::kChatSession}), {}}};
  const Plan prepared = {{Prepare({wa::kPushName}), {}}, {RaiseCounters(), {}}};
  struct Case {
    const char* what;
    const Plan& plan;
    int table, step;
  };
  const Case cases[] = {
      {"a table copied whole goes with its copy: its children find it through their source rows", whole,
       wa::kChatSession, 1},
      {"a chat points at its last message, copied after it: the messages' keys stay to their own copy, "
       "not to the media items keyed through them",
       whole, wa::kMessage, 2},
      {"the last table goes with its copy", whole, wa::kMediaItem, 3},
      {"work that looks a table's keys up keeps them to its step", lookingUp, wa::kChatSession, 1},
      {"a reference to a table never copied needs its keys where it is resolved (the relinking)", neverCopied,
       wa::kMessage, 2},
      {"a table only prepared goes after its preparation", prepared, wa::kPushName, 0},
      {"a table no step names is never freed", prepared, wa::kProfilePicture, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.step, FreedAfter(*st.engine, c.plan, c.table));
  }
}

TEST(MergePlan, KeysStayForTheStepsThatLookThemUpAndGoAfterThem) {
  Stores st;
  CopyEngine& e = *st.engine;
  int64_t during = -1;
  Recorder r;
  Status s = PlanRunner(&e, r.Progress())
                 .Run({{Prepare({wa::kChatSession, wa::kMessage}), {}},
                       {Copy(wa::kChatSession), {}},
                       {Work([&] { return e.DestKeyOfNaturalKey(wa::kChatSession, {SQLParam("b@x")}, &during); },
                             {wa::kChatSession}),
                        {}},
                       {Copy(wa::kMessage) + Relink({wa::kChatSession}), {}}});
  ASSERT_TRUE(s.ok()) << s.what;
  EXPECT_GT(during, 1);  // the new chat, found while its keys were kept
  // Freed: the whole merge's lookups answer from the keys read once, and none are left.
  int64_t after = -1;
  ASSERT_TRUE(e.DestKeyOfNaturalKey(wa::kChatSession, {SQLParam("a@x")}, &after).ok());
  EXPECT_EQ(0, after);
  // The copies used the keys while they had them: nothing was copied twice,
  // and the chat's last message was re-pointed to the message copied after it.
  EXPECT_EQ(2, corvane_test::QueryInt(st.dest, "select count(*) from ZWACHATSESSION"));
  EXPECT_EQ(3, corvane_test::QueryInt(st.dest, "select count(*) from ZWAMESSAGE"));
  EXPECT_EQ(1, corvane_test::QueryInt(st.dest,
                                      "select count(*) from ZWACHATSESSION c join ZWAMESSAGE m on m.Z_PK = "
                                      "c.ZLASTMESSAGE where c.ZCONTACTJID = 'b@x' and m.ZSTANZAID = 's3'"));
}

TEST(MergePlan, ReportsAndTestsTheStopFlagInTheOrderThePlanStates) {
  struct Case {
    const char* what;
    int stopAfter;
    int code;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"no stop: every value and test in order, the repeated list once per chosen item", -1, MERGE_OK,
       {"10", "stop?", "20", "stop?", "30", "stop?", "30", "stop?", "40", "stop?", "100"}},
      {"a stop ends the plan at the next stop point", 10, MERGE_ERR_ABORTED, {"10", "STOP"}},
      {"a stop seen by a skipping test skips the rest of the step, repeats too, and the next stop "
       "point ends the plan",
       30, MERGE_ERR_ABORTED, {"10", "stop?", "20", "stop?", "30", "STOP", "40", "STOP"}},
      {"a stop after the last stop point is not seen", 100, MERGE_OK,
       {"10", "stop?", "20", "stop?", "30", "stop?", "30", "stop?", "40", "stop?", "100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stores st;
    Recorder r;
    r.stopAfter = c.stopAfter;
    size_t chosen = 0;
    Status s = PlanRunner(st.engine.get(), r.Progress())
                   .Run({{Prepare({wa::kChatSession}), {10, kStopPoint}},
                         {Copy(wa::kChatSession) + Work([&] {
                            chosen = st.engine->InsertedKeys(wa::kChatSession).size() + 1;
                            return Status();
                          }),
                          {20, kStopPoint}},
                         // As many times as the step before found items: known only once it ran.
                         {Nothing(), {30, kStopSkipsRest}, [&] { return chosen; }},
                         {Nothing(), {40, kStopPoint, 100}}});
    EXPECT_EQ(c.code, s.code) << s.what;
    EXPECT_EQ(c.seen, r.seen);
  }
}

TEST(MergePlan, AFailureEndsThePlanWithItsStatus) {
  struct Case {
    const char* what;
    corvane::PlanActions failing;
    int code;
    const char* inWhat;
  };
  const Case cases[] = {
      {"the merger's own work", Work([] { return corvane::Fail(MERGE_ERR_FAILED, "the account repair"); }),
       MERGE_ERR_FAILED, "the account repair"},
      {"an engine step: a table the destination lacks", Copy(wa::kChatSession), SQLITE_ERROR, "ZWACHATSESSION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stores st;
    if (c.code == SQLITE_ERROR) {
      ASSERT_TRUE(ExecSql(st.dest, "drop table ZWACHATSESSION"));
    }
    Recorder r;
    bool ranAfter = false;
    Status s = PlanRunner(st.engine.get(), r.Progress())
                   .Run({{Nothing(), {5}},
                         {c.failing + Work([&] {
                            ranAfter = true;
                            return Status();
                          }),
                          {50, kStopPoint}},
                         {Nothing(), {100}}});
    EXPECT_EQ(c.code, s.code);
    EXPECT_NE(std::string::npos, s.what.find(c.inWhat)) << s.what;
    EXPECT_FALSE(ranAfter);
    EXPECT_EQ(std::vector<std::string>{"5"}, r.seen);  // nothing after the failure is reported
  }
}
