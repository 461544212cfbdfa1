// The whole WhatsApp merge on stores whose own bookkeeping is out of line, as
// crashed apps, restored backups and old versions leave it: key counters
// below, above or beside the keys, and chat order values at the edge of
// their range. Whatever they hold, new keys are free, the counters end at or
// above every key, the chat order ends strictly increasing, and a second
// merge changes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "corvane/Corvane.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using namespace corvane_test;

namespace {

int Merge(const std::string& dest, const std::string& source) {
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  return m->MergeAllData(dest, source);
}

void AddChat(const std::string& db, int64_t pk, const std::string& jid) {
  InsertRows(db, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID"}, {{pk, int64_t{4}, int64_t{1}, jid}});
}

void AddMessage(const std::string& db, int64_t pk, const std::string& stanza, int64_t chat, Value date,
                Value sort) {
  InsertRows(db, "ZWAMESSAGE", {"Z_PK", "Z_ENT", "Z_OPT", "ZSTANZAID", "ZCHATSESSION", "ZMESSAGEDATE", "ZSORT"},
             {{pk, int64_t{9}, int64_t{1}, stanza, chat, date, sort}});
}

// A chat's messages in the order the app shows them, with their ZSORT.
std::string ChatOrder(const std::string& db, int64_t chat) {
  return DumpQuery(db, "select ZSTANZAID, ZSORT from ZWAMESSAGE where ZCHATSESSION = " + std::to_string(chat) +
                           " order by ZSORT, Z_PK");
}

// Pairs of messages of one chat whose ZSORT does not rise strictly.
int64_t UnorderedPairs(const std::string& db) {
  return QueryInt(db,
                  "select count(*) from ZWAMESSAGE a join ZWAMESSAGE b on a.ZCHATSESSION = b.ZCHATSESSION and "
                  "a.Z_PK < b.Z_PK and a.ZSORT = b.ZSORT");
}

const int64_t kMax = INT64_MAX;

}  // namespace

// The last old message of a chat at the top of ZSORT's range leaves no value
// above it for a message that arrives after it: the chat is numbered afresh,
// the whole chat, so the old messages before keep their place below it.
TEST(WhatsAppBookkeeping, AChatOrderAtTheTopOfItsRangeIsNumberedAfreshWhole) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, Value>> old;  // stanza id, ZSORT (dates 10, 20, ...)
    const char* expected;
  } cases[] = {
      {"the last old one at the limit",
       {{"O1", int64_t{1}}, {"O2", int64_t{2}}, {"O3", kMax}},
       "ZSTANZAID='O1'|ZSORT=1\nZSTANZAID='O2'|ZSORT=2\nZSTANZAID='O3'|ZSORT=3\nZSTANZAID='N'|ZSORT=4\n"},
      {"the last two at the top",
       {{"O1", int64_t{5}}, {"O2", kMax - 1}, {"O3", kMax}},
       "ZSTANZAID='O1'|ZSORT=1\nZSTANZAID='O2'|ZSORT=2\nZSTANZAID='O3'|ZSORT=3\nZSTANZAID='N'|ZSORT=4\n"},
      {"a real at the top",
       {{"O1", int64_t{1}}, {"O2", 9.3e18}},
       "ZSTANZAID='O1'|ZSORT=1\nZSTANZAID='O2'|ZSORT=2\nZSTANZAID='N'|ZSORT=3\n"},
      {"a gap below the top still fits",
       {{"O1", int64_t{1}}, {"O2", kMax - 1}},
       "ZSTANZAID='O1'|ZSORT=1\nZSTANZAID='O2'|ZSORT=9223372036854775806\n"
       "ZSTANZAID='N'|ZSORT=9223372036854775807\n"},
  };
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", whole merge" : ", MergeMessage"));
      TempDir dir;
      const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
      const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
      AddChat(dest, 1, "a@s");
      int64_t pk = 0;
      for (const auto& o : c.old) ++pk, AddMessage(dest, pk, o.first, 1, pk * 10, o.second);
      AddChat(source, 1, "a@s");
      AddMessage(source, 1, "N", 1, int64_t{1000}, int64_t{1});
      std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
      ASSERT_EQ(whole ? m->MergeAllData(dest, source) : m->MergeMessage(dest, source, "ZSTANZAID", "N"), MERGE_OK);
      EXPECT_EQ(ChatOrder(dest, 1), c.expected);
      EXPECT_EQ(DumpQuery(dest, "select ZLASTMESSAGE, ZLASTMESSAGEDATE from ZWACHATSESSION"),
                "ZLASTMESSAGE=" + std::to_string(pk + 1) + "|ZLASTMESSAGEDATE=1000\n");
      const std::string merged = wa_test::Content(dest);
      ASSERT_EQ(Merge(dest, source), MERGE_OK);
      EXPECT_EQ(wa_test::Content(dest), merged);
    }
  }
}

// Key counters out of line with the keys, on the destination or the source:
// new keys lie above every key and counter, each counter of a table that
// received rows ends at its highest key or above, and a second merge adds
// nothing.
TEST(WhatsAppBookkeeping, KeyCountersOutOfLineStillGiveFreeKeysAndEndAboveEveryKey) {
  const struct {
    const char* name;
    const char* destChange;
    const char* sourceChange;
    const char* counters;  // the destination's Z_MAX of WAChatSession and WAMessage after
  } cases[] = {
      {"Z_MAX below the highest key", "update Z_PRIMARYKEY set Z_MAX = 3 where Z_NAME = 'WAMessage'", "",
       "WAChatSession=2|WAMessage=53\n"},
      {"Z_MAX NULL", "update Z_PRIMARYKEY set Z_MAX = NULL", "", "WAChatSession=2|WAMessage=53\n"},
      {"Z_MAX negative", "update Z_PRIMARYKEY set Z_MAX = -5 where Z_NAME = 'WAMessage'", "",
       "WAChatSession=2|WAMessage=53\n"},
      {"Z_MAX a text", "update Z_PRIMARYKEY set Z_MAX = 'lost' where Z_NAME = 'WAMessage'", "",
       "WAChatSession=2|WAMessage=53\n"},
      {"Z_MAX a real above", "update Z_PRIMARYKEY set Z_MAX = 60.5 where Z_NAME = 'WAMessage'", "",
       "WAChatSession=2|WAMessage=62\n"},
      {"no row for the messages", "delete from Z_PRIMARYKEY where Z_NAME = 'WAMessage'", "",
       "WAChatSession=2|WAMessage='<none>'\n"},
      {"no Z_METADATA", "drop table Z_METADATA", "drop table Z_METADATA", "WAChatSession=2|WAMessage=53\n"},
      {"the source's counters broken", "",
       "update Z_PRIMARYKEY set Z_MAX = 'x' where Z_NAME = 'WAMessage';"
       "delete from Z_PRIMARYKEY where Z_NAME = 'WAChatSession'",
       "WAChatSession=2|WAMessage=53\n"},
      {"the source without Z_PRIMARYKEY", "", "drop table Z_PRIMARYKEY", "WAChatSession=2|WAMessage=53\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
    const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
    AddChat(dest, 1, "a@s");
    AddMessage(dest, 50, "O1", 1, int64_t{10}, int64_t{1});
    AddMessage(dest, 51, "O2", 1, int64_t{20}, int64_t{2});
    ASSERT_TRUE(ExecSql(dest, "update Z_PRIMARYKEY set Z_MAX = 51 where Z_NAME = 'WAMessage';"
                              "update Z_PRIMARYKEY set Z_MAX = 1 where Z_NAME = 'WAChatSession';"));
    ASSERT_TRUE(ExecSql(dest, c.destChange));
    AddChat(source, 1, "a@s");
    AddChat(source, 2, "b@s");
    AddMessage(source, 1, "N1", 1, int64_t{30}, int64_t{1});
    AddMessage(source, 2, "N2", 2, int64_t{15}, int64_t{1});
    ASSERT_TRUE(ExecSql(source, c.sourceChange));
    const std::string sourceBefore = wa_test::Content(source);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    EXPECT_EQ(DumpQuery(dest, "select ZSTANZAID from ZWAMESSAGE where Z_PK > 51 order by Z_PK"),
              "ZSTANZAID='N1'\nZSTANZAID='N2'\n");
    EXPECT_EQ(DumpQuery(dest,
                        "select ifnull((select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAChatSession'), '<none>') "
                        "as WAChatSession, ifnull((select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAMessage'), "
                        "'<none>') as WAMessage"),
              c.counters);
    EXPECT_EQ(UnorderedPairs(dest), 0);
    EXPECT_EQ(wa_test::DanglingReferences(dest), "");
    EXPECT_EQ(wa_test::Content(source), sourceBefore);
    const std::string merged = wa_test::Content(dest);
    ASSERT_EQ(Merge(dest, source), MERGE_OK);
    EXPECT_EQ(wa_test::Content(dest), merged);
  }
}
