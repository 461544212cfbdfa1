// What placing an arrival costs in a long chat of a store whose indexes
// cannot give the messages' dates without the table: the old messages it
// reads are the tail it lands in, never the whole chat once more.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/Corvane.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"
#include "support/vm_steps.h"

using namespace corvane_test;

namespace {

constexpr int64_t kOld = 20000;  // old messages in the chat, dated and sorted 10, 20, ...

struct Placed {
  int64_t steps = 0;
  int64_t sort = 0;   // the arrival's ZSORT
  int64_t moved = 0;  // old messages whose ZSORT changed
};

// One message arrives dated just after the old message back places from the
// chat's end, into a destination without the index that holds a chat's dates.
Placed MergeArrival(int64_t back) {
  TempDir dir;
  const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
  for (const std::string& db : {dest, source})
    EXPECT_TRUE(InsertRows(db, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID"},
                           {{int64_t{1}, int64_t{4}, int64_t{1}, std::string("c@s.whatsapp.net")}}));
  EXPECT_TRUE(ExecSql(dest,
                      "drop index Z_WAMessage_compoundIndex2;"
                      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                          std::to_string(kOld) +
                          ") insert into ZWAMESSAGE(Z_PK, Z_ENT, Z_OPT, ZSTANZAID, ZCHATSESSION, ZMESSAGEDATE, "
                          "ZSORT) select i, 9, 1, 'O' || i, 1, i * 10, i * 10 from n;"));
  const int64_t after = kOld - back;
  EXPECT_TRUE(InsertRows(source, "ZWAMESSAGE",
                         {"Z_PK", "Z_ENT", "Z_OPT", "ZSTANZAID", "ZCHATSESSION", "ZMESSAGEDATE", "ZSORT"},
                         {{int64_t{1}, int64_t{9}, int64_t{1}, std::string("NEW"), int64_t{1}, after * 10 + 5,
                           int64_t{1}}}));
  Placed p;
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  int rc = 0;
  {
    VmStepCounter counter;
    rc = m->MergeAllData(dest, source);
    p.steps = counter.steps();
  }
  EXPECT_EQ(rc, MERGE_OK);
  p.sort = QueryInt(dest, "select ZSORT from ZWAMESSAGE where ZSTANZAID = 'NEW'");
  p.moved = QueryInt(dest, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'O%' and ZSORT <> Z_PK * 10");
  return p;
}

}  // namespace

TEST(WhatsAppChatTailCost, ALongerTailReadsOnlyItsOwnExtraMessages) {
  // Tails of 51 and 81 old messages: a few dozen more rows, not a pass
  // over the chat's twenty thousand.
  const Placed shortTail = MergeArrival(50);
  const Placed longTail = MergeArrival(80);
  for (const auto& [p, back] : {std::make_pair(shortTail, 50), std::make_pair(longTail, 80)}) {
    SCOPED_TRACE("arrival " + std::to_string(back) + " messages from the end");
    EXPECT_GT(p.sort, (kOld - back) * 10);
    EXPECT_LT(p.sort, (kOld - back + 1) * 10);
    EXPECT_EQ(p.moved, 0);
  }
  EXPECT_LT(longTail.steps - shortTail.steps, kOld)
      << "short tail " << shortTail.steps << " steps, long tail " << longTail.steps;
}
