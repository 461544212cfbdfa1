// The copy engine's two ways of finding the destination's natural keys: read
// whole (a whole merge) or looked up one by one (a finer merge). On WhatsApp
// stores in their real schema and with the merger's descriptions: both ways
// find the same rows for every kind of stored value, also through a
// referenced row the destination holds twice, and a finer merge's work on
// the destination does not grow with the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "merge/engine/CopyEngine.h"
#include "merge/engine/Selection.h"
#include "merge/whatsapp/WhatsAppSchema.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using corvane::CopyEngine;
using corvane::KeyLookup;
using corvane::Status;
using corvane_test::ExecSql;
using corvane_test::TempDir;
namespace wa = corvane::whatsapp;

namespace {

// Destination: chats by text and by blob JIDs, one JID held twice (3 first,
// then 4, whose member stands for the pair's), a chat without a JID; members
// with an empty JID as NULL and as ''; data items whose ZINDEX is an
// integer, a real, a text and NULL. Source: the same values in other storage
// classes where the engine takes them as equal, and new ones (a member or a
// data item of a chat or message the destination lacks has no key there yet,
// and is not chosen).
const char* const kDestRows =
    "insert into ZWACHATSESSION(Z_PK, ZCONTACTJID) values (1, 'a@x'), (2, cast('b@' as blob)), "
    "(3, 'c@x'), (4, 'c@x'), (5, null);"
    "insert into ZWAGROUPMEMBER(Z_PK, ZCHATSESSION, ZMEMBERJID) values (10, 4, 'm1'), (11, 1, null), "
    "(12, 1, '');"
    "insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID) values (20, 1, 's1');"
    "insert into ZWAMESSAGEDATAITEM(Z_PK, ZMESSAGE, ZINDEX) values (30, 20, 1), (31, 20, 2.5), "
    "(32, 20, 'x'), (33, 20, null);";
const char* const kSourceRows =
    "insert into ZWACHATSESSION(Z_PK, ZCONTACTJID) values (101, 'a@x'), (102, 'b@'), (103, 'c@x'), "
    "(104, 'd@x'), (105, cast('a@x' as blob));"
    "insert into ZWAGROUPMEMBER(Z_PK, ZCHATSESSION, ZMEMBERJID) values (110, 103, 'm1'), (111, 101, ''), "
    "(112, 101, 'zz'), (113, 104, 'm1');"
    "insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID) values (120, 101, 's1'), (121, 101, 's2');"
    "insert into ZWAMESSAGEDATAITEM(Z_PK, ZMESSAGE, ZINDEX) values (130, 120, 1.0), (131, 120, 2.5), "
    "(132, 120, cast('x' as blob)), (133, 120, null), (134, 120, 3), (135, 121, 1);";

struct Found {
  std::vector<int64_t> chosen, fresh, dest;  // dest: each chosen row's destination row
};

Found Lookups(const std::string& dest, const std::string& source, int table, KeyLookup lookup) {
  CSQLiteDB d, s;
  EXPECT_EQ(0, d.OpenDB(dest.c_str()));
  EXPECT_EQ(0, s.OpenReadOnlyDB(source.c_str()));
  Found f;
  {
    std::unique_ptr<CopyEngine> e = wa::NewWhatsAppEngine(d, s);
    e->SetKeyLookup(lookup);
    Status st = e->ChooseRows(table, {"1", {}}, &f.chosen, &f.fresh);
    EXPECT_TRUE(st.ok()) << st.what;
    for (int64_t k : f.chosen) {
      int64_t to = -1;
      st = e->DestKeyOfSourceRow(table, k, &to);
      EXPECT_TRUE(st.ok()) << st.what;
      f.dest.push_back(to);
    }
  }
  d.CloseDB();
  s.CloseDB();
  return f;
}

TEST(KeyLookup, LookingUpFindsWhatReadingEveryKeyFinds) {
  TempDir dir;
  const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
  ASSERT_TRUE(ExecSql(dest, kDestRows));
  ASSERT_TRUE(ExecSql(source, kSourceRows));
  // Many chosen rows: past the lookups a table may take, its keys are read
  // whole in the middle of a choice.
  std::string many = "with recursive n(i) as (select 0 union all select i + 1 from n where i < 299) ";
  ASSERT_TRUE(ExecSql(dest, many + "insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID) "
                                   "select 1000 + i, 1, 'n' || i from n where i % 2 = 0;"));
  ASSERT_TRUE(ExecSql(source, many + "insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID) "
                                     "select 1000 + i, 101, 'n' || i from n;"));
  struct Case {
    const char* what;
    int table;
    std::vector<int64_t> fresh, dest;
  };
  const Case cases[] = {
      {"chats: a text and a blob of the same bytes are one JID; the first of two rows stands for both",
       wa::kChatSession, {104}, {1, 2, 3, 0, 1}},
      {"members: through the second row of a chat held twice; NULL and '' are one empty JID",
       wa::kGroupMember, {112}, {10, 11, 0}},
      {"data items: 1.0 is 1, a blob is its text, NULL is the empty index", wa::kDataItem, {134},
       {30, 31, 32, 33, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (KeyLookup lookup : {KeyLookup::kScan, KeyLookup::kProbe}) {
      SCOPED_TRACE(lookup == KeyLookup::kScan ? "every key read" : "keys looked up");
      Found f = Lookups(dest, source, c.table, lookup);
      EXPECT_EQ(c.fresh, f.fresh);
      EXPECT_EQ(c.dest, f.dest);
    }
  }
  Found scan = Lookups(dest, source, wa::kMessage, KeyLookup::kScan);
  Found probe = Lookups(dest, source, wa::kMessage, KeyLookup::kProbe);
  EXPECT_EQ(151u, scan.fresh.size());  // s2 and the 150 odd ones
  EXPECT_EQ(scan.fresh, probe.fresh);
  EXPECT_EQ(scan.dest, probe.dest);
}

// Virtual machine instructions SQLite runs on the destination's connection
// while one new message is copied with what it brings.
int64_t DestinationWork(const std::string& dest, const std::string& source) {
  CSQLiteDB d, s;
  EXPECT_EQ(0, d.OpenDB(dest.c_str()));
  EXPECT_EQ(0, s.OpenReadOnlyDB(source.c_str()));
  int64_t steps = 0;
  sqlite3_progress_handler(
      d.Handle(), 1, [](void* n) { return ++*static_cast<int64_t*>(n), 0; }, &steps);
  {
    std::unique_ptr<CopyEngine> e = wa::NewWhatsAppEngine(d, s);
    e->SetKeyLookup(KeyLookup::kProbe);
    corvane::Selection selection(*e);
    Status st = selection.Choose(wa::kMessage, {2});
    for (int t = 0; st.ok() && t < wa::kTableCount; ++t) st = selection.Copy(t);
    for (int t = 0; st.ok() && t < wa::kTableCount; ++t) st = e->Relink(t);
    if (st.ok()) st = e->RunAfterMergeHooks();
    if (st.ok()) st = e->RaiseKeyCounters();
    EXPECT_TRUE(st.ok()) << st.what;
  }
  sqlite3_progress_handler(d.Handle(), 0, nullptr, nullptr);
  EXPECT_EQ(1, corvane_test::QueryInt(dest, "select count(*) from ZWAMESSAGE where ZSTANZAID = 'new'"));
  d.CloseDB();
  s.CloseDB();
  return steps;
}

TEST(KeyLookup, AFinerMergesWorkDoesNotGrowWithTheStore) {
  TempDir dir;
  const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
  ASSERT_TRUE(ExecSql(source,
                      "insert into ZWACHATSESSION(Z_PK, ZCONTACTJID) values (7, 'a@x');"
                      "insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID, ZMESSAGEDATE, ZSORT) values "
                      "(1, 7, 'm0', 1, 1), (2, 7, 'new', 1e9, 2);"
                      "insert into ZWAMEDIAITEM(Z_PK, ZMESSAGE) values (1, 2);"));
  int64_t work[2] = {0, 0};
  const int sizes[2] = {100, 20000};
  for (int i = 0; i < 2; ++i) {
    const std::string dest = wa_test::MakeEmptyStore(dir, "dest" + std::to_string(i) + ".sqlite");
    ASSERT_TRUE(ExecSql(dest, "insert into ZWACHATSESSION(Z_PK, ZCONTACTJID) values (1, 'a@x');"
                              "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                                  std::to_string(sizes[i]) +
                                  ") insert into ZWAMESSAGE(Z_PK, ZCHATSESSION, ZSTANZAID, ZMESSAGEDATE, ZSORT) "
                                  "select i, 1, 'm' || i, i, i from n;"
                                  "insert into ZWAMEDIAITEM(ZMESSAGE) select Z_PK from ZWAMESSAGE;"));
    work[i] = DestinationWork(dest, source);
  }
  // Reading every key would cost the big store 200 times the small one's.
  EXPECT_LT(work[1], 2 * work[0]) << work[0] << " instructions at " << sizes[0] << " messages";
}

}  // namespace
