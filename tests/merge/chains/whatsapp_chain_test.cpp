// WhatsApp chat stores of several phones merged into one another over the
// years, and the finer merges held against the whole merge.
#include <gtest/gtest.h>

#include "merge/chains/chain_check.h"
#include "merge/whatsapp/wa_test_util.h"
#include "whatsapp_gen.h"
#include "whatsapp_tables.h"

using chain_test::App;
using chain_test::Chain;
using chain_test::KeyedQuery;
using chain_test::KeyedRows;
using corvane_test::TempDir;

namespace {

// Rows by natural key (docs/whatsapp.md), references shown as the natural
// key they point at. Left out: what a merge reorders or links on rows the
// destination already had (the order, the chat's last message, the back
// links to a first media item, info or group info), and the entity number
// (each store's own), checked as invariants.
KeyedRows ReadWhatsApp(const std::string& path) {
  std::vector<KeyedQuery> queries;
  for (const corvane_storegen::WaTable& t : corvane_storegen::kWaTables)
    queries.push_back(
        {t.name, corvane_storegen::CanonicalSelect(corvane_test::ColumnNames(path, t.name), t.name, "main",
                                                   {"Z_ENT", "ZSORT", "ZLASTMESSAGE", "ZLASTMESSAGEDATE", "ZMEDIAITEM",
                                                    "ZMESSAGEINFO", "ZGROUPINFO"})});
  return chain_test::ReadKeyed(path, queries);
}

std::vector<chain_test::Invariant> WhatsAppInvariants() {
  std::vector<chain_test::Invariant> out;
  for (const corvane_storegen::WaReference& r : corvane_storegen::kWaReferences)
    out.push_back({std::string("dangling ") + r.table + "." + r.column,
                   std::string("select count(*) from ") + r.table + " c where c." + r.column +
                       " is not null and not exists (select 1 from " + r.parent + " p where p.Z_PK = c." + r.column +
                       ")"});
  for (const corvane_storegen::WaTable& t : corvane_storegen::kWaTables)
    out.push_back({std::string("Z_MAX below the keys of ") + t.name,
                   std::string("select count(*) from Z_PRIMARYKEY where Z_NAME = '") + t.entity +
                       "' and Z_MAX < (select ifnull(max(Z_PK), 0) from " + t.name + ")"});
  for (const corvane_storegen::WaTable& t : corvane_storegen::kWaTables)
    out.push_back({std::string("Z_ENT not the store's entity of ") + t.name,
                   std::string("select count(*) from ") + t.name +
                       " where Z_ENT is not (select Z_ENT from Z_PRIMARYKEY where Z_NAME = '" + t.entity + "')"});
  for (const corvane_storegen::WaBackLink& b : corvane_storegen::kWaBackLinks)
    out.push_back({std::string("back link ") + b.parent + "." + b.parentColumn,
                   std::string("select count(*) from ") + b.child + " c join " + b.parent + " p on p.Z_PK = c." +
                       b.childColumn + " where p." + b.parentColumn + " is not c.Z_PK"});
  out.push_back({"ZSORT repeated in a chat",
                 "select count(*) from ZWAMESSAGE a join ZWAMESSAGE b on a.ZCHATSESSION = b.ZCHATSESSION and "
                 "a.Z_PK < b.Z_PK and a.ZSORT = b.ZSORT"});
  out.push_back({"ZSORT against the dates",
                 "select count(*) from ZWAMESSAGE a join ZWAMESSAGE b on a.ZCHATSESSION = b.ZCHATSESSION and "
                 "a.ZSORT < b.ZSORT and a.ZMESSAGEDATE > b.ZMESSAGEDATE"});
  out.push_back({"ZLASTMESSAGE not the last by ZSORT",
                 "select count(*) from ZWACHATSESSION c where exists (select 1 from ZWAMESSAGE m where "
                 "m.ZCHATSESSION = c.Z_PK) and c.ZLASTMESSAGE is not (select m.Z_PK from ZWAMESSAGE m where "
                 "m.ZCHATSESSION = c.Z_PK order by m.ZSORT desc, m.Z_PK desc limit 1)"});
  out.push_back({"ZLASTMESSAGEDATE not the last message's",
                 "select count(*) from ZWACHATSESSION c join ZWAMESSAGE m on m.Z_PK = c.ZLASTMESSAGE where "
                 "c.ZLASTMESSAGEDATE is not m.ZMESSAGEDATE"});
  return out;
}

App WhatsApp() {
  return {3, ReadWhatsApp, [](const std::string& path) { return chain_test::CountEach(WhatsAppInvariants(), path); }};
}

corvane_storegen::WhatsAppGenParams Params(uint64_t seed) {
  corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
  p.seed = seed;
  p.messages = 300;
  p.chats = 10;
  p.newMessages = 80;
  p.newChats = 3;
  return p;
}

// Four stores of three phones: A and a newer backup of A (more rows, a few
// deleted), B (another phone: the same contacts' chats, other messages) and
// C. Seeds apart give other stanza ids, while JIDs are the same contacts'.
std::map<std::string, std::string> MakeStores(const TempDir& dir, uint64_t seed) {
  using corvane_storegen::WhatsAppSide;
  std::map<std::string, std::string> s = {{"A", dir.file("A.sqlite")},
                                          {"A2", dir.file("A2.sqlite")},
                                          {"B", dir.file("B.sqlite")},
                                          {"C", dir.file("C.sqlite")}};
  EXPECT_EQ("", corvane_storegen::GenerateWhatsAppStore(Params(seed), WhatsAppSide::kDestination, s["A"]));
  EXPECT_EQ("", corvane_storegen::GenerateWhatsAppStore(Params(seed), WhatsAppSide::kSource, s["A2"]));
  EXPECT_EQ("", corvane_storegen::GenerateWhatsAppStore(Params(seed + 1), WhatsAppSide::kSource, s["B"]));
  EXPECT_EQ("", corvane_storegen::GenerateWhatsAppStore(Params(seed + 2), WhatsAppSide::kDestination, s["C"]));
  return s;
}

class WhatsAppChain : public testing::TestWithParam<uint64_t> {};

TEST_P(WhatsAppChain, EveryStepHoldsTheUnionAndTheStoresBookkeeping) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  chain_test::ExpectSoundStores(WhatsApp(), stores);
  chain_test::RunChain(WhatsApp(), stores);
}

// The same chain through a store of another model version: empty, with
// other entity numbers.
TEST_P(WhatsAppChain, AChainThroughAStoreWithOtherEntityNumbers) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  stores["E"] = wa_test::MakeEmptyStore(dir, "E.sqlite", 20);
  Chain chain(WhatsApp(), stores);
  chain.Merge("E", "A");
  chain.Merge("E", "B");
  chain.Merge("E", "A2");
  chain.Merge("C", "E");
  chain.Merge("E", "C");
}

TEST_P(WhatsAppChain, OrderOfMergingDoesNotChangeTheResult) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  const std::string other = dir.file("C-other.sqlite");
  ASSERT_TRUE(chain_test::Snapshot(stores["C"], other));
  chain_test::ExpectOrderDoesNotMatter(WhatsApp(), stores["C"], other, stores["A2"], stores["B"]);
}

TEST_P(WhatsAppChain, MergingAMergedStoreBackChangesNothingTheSecondTime) {
  TempDir dir;
  chain_test::ExpectMergingBackSettles(WhatsApp(), MakeStores(dir, GetParam()));
}

// Each chat's messages by stanza id in ZSORT order.
std::map<std::string, std::vector<std::string>> ChatOrders(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  KeyedRows rows = chain_test::ReadKeyed(
      path, {{"order",
              "select c.ZCONTACTJID, group_concat(m.ZSTANZAID, ' ') from ZWACHATSESSION c join "
              "(select * from ZWAMESSAGE order by ZSORT, Z_PK) m on m.ZCHATSESSION = c.Z_PK group by c.Z_PK"}});
  for (const auto& k : rows["order"]) {
    const std::string& text = k.second.front();  // "col='a b c'"
    const size_t from = text.find('=') + 2;
    std::istringstream in(text.substr(from, text.size() - from - 1));
    std::string stanza;
    while (in >> stanza) out[k.first].push_back(stanza);
  }
  return out;
}

// Phones do not always number a chat in date order (a message sent offline
// is dated before ones that arrived meanwhile). Along a chain, the messages
// a store had keep their order at every step, and the chat's last message
// is the last in that order.
TEST_P(WhatsAppChain, MessagesAStoreHadKeepTheirOrderAtEveryStep) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  // Every fifth message of A and B trades its number with the next one of its chat.
  for (const char* name : {"A", "B"})
    ASSERT_TRUE(corvane_test::ExecSql(
        stores[name],
        "create temp table swap as select a.Z_PK as x, (select b.Z_PK from ZWAMESSAGE b where b.ZCHATSESSION = "
        "a.ZCHATSESSION and b.ZSORT > a.ZSORT order by b.ZSORT limit 1) as y from ZWAMESSAGE a where a.Z_PK % 5 = 0;"
        "delete from swap where y is null or y in (select x from swap) or y in (select y from swap group by y having "
        "count(*) > 1);"
        "create temp table sorts as select Z_PK, ZSORT from ZWAMESSAGE;"
        "update ZWAMESSAGE set ZSORT = (select s.ZSORT from sorts s where s.Z_PK = (select y from swap where x = "
        "ZWAMESSAGE.Z_PK)) where Z_PK in (select x from swap);"
        "update ZWAMESSAGE set ZSORT = (select s.ZSORT from sorts s where s.Z_PK = (select x from swap where y = "
        "ZWAMESSAGE.Z_PK)) where Z_PK in (select y from swap);"
        "update ZWACHATSESSION set ZLASTMESSAGE = (select m.Z_PK from ZWAMESSAGE m where m.ZCHATSESSION = "
        "ZWACHATSESSION.Z_PK order by m.ZSORT desc limit 1), ZLASTMESSAGEDATE = (select m.ZMESSAGEDATE from "
        "ZWAMESSAGE m where m.ZCHATSESSION = ZWACHATSESSION.Z_PK order by m.ZSORT desc limit 1) where exists "
        "(select 1 from ZWAMESSAGE m where m.ZCHATSESSION = ZWACHATSESSION.Z_PK);"));
  ASSERT_NE(0, corvane_test::QueryInt(stores["A"],
                                      "select count(*) from ZWAMESSAGE a join ZWAMESSAGE b on "
                                      "a.ZCHATSESSION = b.ZCHATSESSION and a.ZSORT < b.ZSORT and "
                                      "a.ZMESSAGEDATE > b.ZMESSAGEDATE"));
  auto m = chain_test::NewMerger(3);
  for (const auto& step : {std::make_pair("C", "A"), std::make_pair("C", "B"), std::make_pair("C", "A2"),
                           std::make_pair("A", "C"), std::make_pair("B", "A")}) {
    SCOPED_TRACE(std::string(step.second) + " into " + step.first);
    const std::string& to = stores[step.first];
    const auto before = ChatOrders(to);
    ASSERT_EQ(0, m->MergeAllData(to, stores[step.second])) << m->LastMergeError();
    const auto after = ChatOrders(to);
    for (const auto& chat : before) {
      const std::set<std::string> had(chat.second.begin(), chat.second.end());
      std::vector<std::string> kept;
      for (const std::string& stanza : after.at(chat.first))
        if (had.count(stanza)) kept.push_back(stanza);
      EXPECT_EQ(chat.second, kept) << chat.first;
    }
    for (const auto& inv : WhatsApp().invariants(to))
      if (inv.first.find("dates") == std::string::npos) {
        EXPECT_EQ(0, inv.second) << inv.first;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WhatsAppChain, testing::Values(uint64_t{11}, uint64_t{40}));

// The finer merges: every chat, or every message, of the source merged one
// by one. Into a store that lacks them all, that gives the whole merge's
// rows (profile pictures and push names are the whole merge's alone). Into
// one that shares chats it gives a part of them: a chat or message the
// destination has brings nothing (no late media item, no new member of an
// old group). A whole merge after them then gives the whole merge's rows.
class WhatsAppFiner : public testing::TestWithParam<chain_test::FinerCase> {};

using chain_test::TextColumn;

TEST_P(WhatsAppFiner, OneByOneGivesTheWholeMergesRows) {
  const chain_test::FinerCase& c = GetParam();
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, 11);
  const std::string whole = dir.file("whole.sqlite"), finer = dir.file("finer.sqlite");
  const bool empty = std::string(c.dest) == "empty";
  if (empty) stores["empty"] = wa_test::MakeEmptyStore(dir, "empty.sqlite");
  ASSERT_TRUE(chain_test::Snapshot(stores[c.dest], whole));
  ASSERT_TRUE(chain_test::Snapshot(stores[c.dest], finer));
  const std::string& src = stores[c.source];
  auto m = chain_test::NewMerger(3);
  ASSERT_EQ(0, m->MergeAllData(whole, src));
  if (c.finer == chain_test::Finer::kEachChat) {
    for (const std::string& jid : TextColumn(src, "select ZCONTACTJID from ZWACHATSESSION order by Z_PK")) {
      int rc = m->MergeChatSession(finer, src, "ZCONTACTJID", jid);
      EXPECT_TRUE(rc == 0 || rc == 10002) << jid << ": " << rc << " " << m->LastMergeError();
    }
  } else {
    for (const std::string& stanza : TextColumn(src, "select ZSTANZAID from ZWAMESSAGE order by ZMESSAGEDATE, Z_PK")) {
      int rc = m->MergeMessage(finer, src, "ZSTANZAID", stanza);
      EXPECT_TRUE(rc == 0 || rc == -10002) << stanza << ": " << rc << " " << m->LastMergeError();
    }
  }
  KeyedRows a = ReadWhatsApp(finer), b = ReadWhatsApp(whole);
  for (const char* t : {"ZWAPROFILEPICTUREITEM", "ZWAPROFILEPUSHNAME"}) a.erase(t), b.erase(t);
  EXPECT_TRUE(chain_test::SameByKey(a, b, {}, !empty));
  for (const auto& inv : WhatsApp().invariants(finer)) EXPECT_EQ(0, inv.second) << inv.first;

  chain_test::ExpectWholeMergeCompletes(WhatsApp(), finer, whole, src);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhatsAppFiner, testing::ValuesIn(chain_test::FinerCases()), chain_test::FinerCaseName);

}  // namespace
