// What a whole merge costs in a store of many tables (a WeChat message
// database keeps one table per conversation): the tables that gain rows may
// each cost their own work, but the store's schema is read a few times in
// all, not once more for every table that gains a row.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/Corvane.h"
#include "support/test_support.h"
#include "support/vm_steps.h"
#include "wechat_gen.h"
#include "wechat_schema.h"

using namespace corvane_test;

namespace {

constexpr int64_t kGaining = 100;  // conversations that each gain one message

// SQLite steps of a merge where every conversation gains one message, into a
// destination that also holds `idle` empty conversation tables.
int64_t MergeSteps(int64_t idle) {
  TempDir dir;
  corvane_storegen::WeChatGenParams p = corvane_storegen::WeChatGenParams::Small();
  p.conversations = kGaining;
  p.messagesPerConversation = 3;
  p.extraContacts = 0;
  p.activeShare = 1;
  p.meanNewMessages = 1;
  p.newConversations = 0;
  p.newContacts = 0;
  p.strangerTables = 0;
  p.orphanShare = 0;
  p.droppedMessageShare = 0;
  const corvane_storegen::WeChatPairFiles files = corvane_storegen::WeChatPairLayout(dir.path());
  EXPECT_EQ(corvane_storegen::GenerateWeChatPair(p, files), "");
  std::string tables = "begin;";
  for (int64_t i = 0; i < idle; ++i)
    tables += corvane_storegen::WeChatConversationTableSql("Chat_" + corvane_storegen::Md5Hex("idle" + std::to_string(i))) + ";";
  EXPECT_TRUE(ExecSql(files.destMessages, tables + "commit;"));
  const int64_t before = QueryInt(files.destMessages, "select count(*) from sqlite_master");

  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
  int64_t steps = 0;
  {
    VmStepCounter counter;
    EXPECT_EQ(m->MergeAllData(files.DestinationPair(), files.SourcePair()), MERGE_OK) << m->LastMergeError();
    steps = counter.steps();
  }
  EXPECT_EQ(QueryInt(files.destMessages, "select count(*) from sqlite_master"), before);
  return steps;
}

}  // namespace

TEST(TableCountCost, IdleTablesAreReadOncePerMergeNotOncePerTableThatGainsRows) {
  constexpr int64_t kIdle = 2000;
  const int64_t bare = MergeSteps(0), crowded = MergeSteps(kIdle);
  // An idle table costs what reading its schema entry at each open costs
  // (about 90 steps); read again for each of the hundred gaining tables, it
  // costs several hundred more.
  EXPECT_LT((crowded - bare) / kIdle, 200) << "steps without idle tables " << bare << ", with " << kIdle << ": "
                                          << crowded;
}
