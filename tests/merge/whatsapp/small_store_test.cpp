// The whole WhatsApp merge on small stores in the real schema, each built to
// show one rule: values arrive whole, references follow natural keys, keys
// come from SQLite, chat order changes only where messages arrived, and
// failures leave the destination as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <variant>

#include "corvane/Corvane.h"
#include "merge/whatsapp/ChatOrder.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using namespace corvane_test;

namespace {

// Builds a fresh merger for every run, so no state passes from one merge to the next. The callback
// is set before the merge starts, and context comes back to it as its second argument.
int Merge(const std::string& dest, const std::string& source,
          void (*onProgress)(int, void*) = nullptr, void* context = nullptr) {
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  if (onProgress) m->setCallBack(onProgress, context);
  return m->MergeAllData(dest, source);
}

// The caller picks the key, which lets a test give one jid different keys in the two stores. Group
// chats in these tests pass 1 as the type.
void AddChat(const std::string& db, int64_t pk, const std::string& jid, int64_t type = 0) {
  InsertRows(db, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID", "ZSESSIONTYPE"},
             {{pk, int64_t{4}, int64_t{1}, jid, type}});
}

// Chat, date, sort and member are Values so that a test can pass nullptr for NULL or a fractional
// date. Nothing checks that the chat or member exists, which the dangling-reference test relies
// on. The stanza is a plain string, so a NULL one has to be set by a later update.
void AddMessage(const std::string& db, int64_t pk, const std::string& stanza, Value chat,
                Value date, Value sort, Value member = nullptr, Value text = nullptr) {
  InsertRows(db, "ZWAMESSAGE",
             {"Z_PK", "Z_ENT", "Z_OPT", "ZSTANZAID", "ZCHATSESSION", "ZMESSAGEDATE", "ZSORT",
              "ZGROUPMEMBER", "ZTEXT"},
             {{pk, int64_t{9}, int64_t{1}, stanza, chat, date, sort, member, text}});
}

// dir must stay the first member: members are initialised in the order of declaration, and both
// stores are created inside it. The merge puts its working folder, temp, next to the destination,
// hence the checks on dir.file("temp").
struct Stores {
  TempDir dir;
  std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
};

}  // namespace

// One chat, one message and one media item go into an empty destination, and then each table is
// dumped from both stores and compared as text, storage classes included.
TEST(WhatsAppSmallStores, EveryColumnArrivesWithItsValueAndType) {
  Stores s;
  AddChat(s.source, 1, "a@s.whatsapp.net");
  ASSERT_TRUE(ExecSql(s.source,
                      "update ZWACHATSESSION set ZARCHIVED = 1, ZHIDDEN = 1, ZCONTACTABID = 77, "
                      "ZLOCATIONSHARINGENDDATE = 704735807.25, ZSAVEDINPUT = 'draft' where Z_PK = 1;"));
  Blob big;
  // The bytes step by 7 and wrap at 256, so byte 37 is 259 - 256 = 3 and all 256 values occur. The
  // very first byte is 0, so a copy that treated the blob as a C string would bring nothing
  // across.
  for (int i = 0; i < 40000; ++i) big.bytes.push_back(static_cast<unsigned char>(i * 7));
  // The values are picked to break a careless copy: 1 << 40 does not fit in 32 bits, the push name
  // is empty rather than NULL, and one date is fractional while the other is whole. The length 13
  // makes the text end with the zero byte after the a, so a copy that stops at a zero would bring
  // 12 bytes.
  InsertRows(s.source, "ZWAMESSAGE",
             {"Z_PK", "Z_ENT", "Z_OPT", "ZSTANZAID", "ZCHATSESSION", "ZMESSAGEDATE", "ZSENTDATE",
              "ZDOCID", "ZSTARRED", "ZMESSAGEERRORSTATUS", "ZCHILDMESSAGESREADCOUNT", "ZTEXT",
              "ZPUSHNAME", "ZPHASH", "ZSORT"},
             {{int64_t{1}, int64_t{9}, int64_t{3}, std::string("S1"), int64_t{1},
               704735807.2214981, int64_t{704735850}, int64_t{1} << 40, int64_t{1}, int64_t{2},
               int64_t{5}, std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 a\0b", 13), std::string(""),
               std::string("h"), int64_t{1}}});
  InsertRows(s.source, "ZWAMEDIAITEM", {"Z_PK", "Z_ENT", "Z_OPT", "ZMESSAGE", "ZMEDIAKEY", "ZMETADATA",
                                        "ZLATITUDE", "ZCLOUDSTATUS"},
             {{int64_t{1}, int64_t{8}, int64_t{1}, int64_t{1}, big, Blob{}, 35.6385040283203,
               int64_t{4}}});
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);

  // Every column but the key and the relinked ones, with its storage class.
  auto row = [](const std::string& db, const std::string& table, const std::string& skip) {
    std::string cols;
    // Each column is followed by its typeof, so 1 and '1' differ in the dump. skip is a list with
    // a comma on both sides of every name, so that skipping ZLASTMESSAGE does not also skip a
    // longer name containing it; a lone comma skips nothing but Z_PK.
    for (const std::string& c : wa_test::Columns(db, table))
      if (c != "Z_PK" && skip.find("," + c + ",") == std::string::npos)
        cols += (cols.empty() ? "" : ", ") + c + ", typeof(" + c + ") as t_" + c;
    return DumpQuery(db, "select " + cols + " from " + table);
  };
  // (The message now points at its media item, and the chat at its last message.)
  EXPECT_EQ(row(s.dest, "ZWAMESSAGE", ",ZSORT,ZMEDIAITEM,"),
            row(s.source, "ZWAMESSAGE", ",ZSORT,ZMEDIAITEM,"));
  // ZMESSAGE needs no exception here: the destination was empty, so the message gets key 1, the
  // same as in the source.
  EXPECT_EQ(row(s.dest, "ZWAMEDIAITEM", ","), row(s.source, "ZWAMEDIAITEM", ","));
  EXPECT_EQ(row(s.dest, "ZWACHATSESSION", ",ZLASTMESSAGE,ZLASTMESSAGEDATE,"),
            row(s.source, "ZWACHATSESSION", ",ZLASTMESSAGE,ZLASTMESSAGEDATE,"));
  // SQLite's length of a text stops at its first zero character, so the text is cast to a blob to
  // count all its bytes. hex compares the media key byte by byte.
  const std::string bytes =
      "select length(i.ZMEDIAKEY) as k, hex(i.ZMEDIAKEY) as h, length(cast(m.ZTEXT as blob)) as t "
      "from ZWAMEDIAITEM i, ZWAMESSAGE m";
  EXPECT_EQ(DumpQuery(s.dest, bytes), DumpQuery(s.source, bytes));
  EXPECT_EQ(QueryInt(s.dest, "select length(cast(ZTEXT as blob)) from ZWAMESSAGE"), 13);
}

// Every row that both stores know has a different key in each: the group is 7 here and 1 there,
// member m1 is 3 here and 1 there. A number copied as it stands would therefore point at a wrong
// or absent row, and the dump would show it.
TEST(WhatsAppSmallStores, ReferencesFollowNaturalKeysOrBecomeNull) {
  Stores s;
  // The destination knows the chat and one member under other keys than the source.
  AddChat(s.dest, 7, "g@g.us", 1);
  InsertRows(s.dest, "ZWAGROUPMEMBER", {"Z_PK", "Z_ENT", "ZCHATSESSION", "ZMEMBERJID"},
             {{int64_t{3}, int64_t{6}, int64_t{7}, std::string("m1@s")}});
  AddMessage(s.dest, 20, "OLD", int64_t{7}, int64_t{100}, int64_t{1}, int64_t{3});

  AddChat(s.source, 1, "g@g.us", 1);
  // This chat is new to the destination and gets key 8, one above the 7 already there.
  // ZLASTSESSION of Q and ZRECENTGROUPCHAT of m2 both hold 2 in the source and must both become 8.
  AddChat(s.source, 2, "new@s");
  InsertRows(s.source, "ZWAGROUPMEMBER", {"Z_PK", "Z_ENT", "ZCHATSESSION", "ZMEMBERJID", "ZRECENTGROUPCHAT"},
             {{int64_t{1}, int64_t{6}, int64_t{1}, std::string("m1@s"), nullptr},
              {int64_t{2}, int64_t{6}, int64_t{1}, std::string("m2@s"), int64_t{2}}});
  AddMessage(s.source, 1, "OLD", int64_t{1}, int64_t{100}, int64_t{1}, int64_t{1});
  AddMessage(s.source, 2, "P", int64_t{1}, int64_t{200}, int64_t{2}, int64_t{1});
  // Q brings together a known chat (1 becomes 7), a new member (2 becomes 4) and, after the update
  // below, a parent that only the destination's own row can supply (1 becomes 20).
  AddMessage(s.source, 3, "Q", int64_t{1}, int64_t{300}, int64_t{3}, int64_t{2});
  AddMessage(s.source, 4, "R", int64_t{99}, int64_t{400}, int64_t{1});  // chat 99 does not exist
  // R's parent has a higher key than R itself, so it has no destination key yet when R is
  // inserted. Parents can be resolved only after all messages are in.
  ASSERT_TRUE(ExecSql(s.source,
                      // Q quotes OLD (there before) and R quotes S (copied after it).
                      "update ZWAMESSAGE set ZPARENTMESSAGE = 1, ZLASTSESSION = 2 where Z_PK = 3;"
                      "update ZWAMESSAGE set ZPARENTMESSAGE = 5 where Z_PK = 4;"
                      "update ZWACHATSESSION set ZPROPERTIES = 1 where Z_PK = 2;"));
  AddMessage(s.source, 5, "S", int64_t{2}, int64_t{500}, int64_t{1});
  // OLD gets its first media item from the source; it must point back.
  InsertRows(s.source, "ZWAMEDIAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE"},
             {{int64_t{1}, int64_t{8}, int64_t{1}}});
  ASSERT_TRUE(ExecSql(s.source, "update ZWAMESSAGE set ZMEDIAITEM = 1 where Z_PK = 1;"));

  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  EXPECT_EQ(wa_test::DanglingReferences(s.dest), "");
  // The left joins keep messages whose chat, member or parent is NULL. R shows the rule for a
  // reference with no target: the row is still merged and only the reference is lost.
  EXPECT_EQ(DumpQuery(s.dest,
                      "select m.ZSTANZAID, m.ZCHATSESSION, m.ZGROUPMEMBER, g.ZMEMBERJID, "
                      "p.ZSTANZAID as parent, m.ZLASTSESSION, m.ZMEDIAITEM from ZWAMESSAGE m "
                      "left join ZWAGROUPMEMBER g on g.Z_PK = m.ZGROUPMEMBER left join ZWAMESSAGE p "
                      "on p.Z_PK = m.ZPARENTMESSAGE order by m.ZSTANZAID"),
            "ZSTANZAID='OLD'|ZCHATSESSION=7|ZGROUPMEMBER=3|ZMEMBERJID='m1@s'|parent=NULL|"
            "ZLASTSESSION=NULL|ZMEDIAITEM=1\n"
            "ZSTANZAID='P'|ZCHATSESSION=7|ZGROUPMEMBER=3|ZMEMBERJID='m1@s'|parent=NULL|"
            "ZLASTSESSION=NULL|ZMEDIAITEM=NULL\n"
            "ZSTANZAID='Q'|ZCHATSESSION=7|ZGROUPMEMBER=4|ZMEMBERJID='m2@s'|parent='OLD'|"
            "ZLASTSESSION=8|ZMEDIAITEM=NULL\n"
            "ZSTANZAID='R'|ZCHATSESSION=NULL|ZGROUPMEMBER=NULL|ZMEMBERJID=NULL|parent='S'|"
            "ZLASTSESSION=NULL|ZMEDIAITEM=NULL\n"
            "ZSTANZAID='S'|ZCHATSESSION=8|ZGROUPMEMBER=NULL|ZMEMBERJID=NULL|parent=NULL|"
            "ZLASTSESSION=NULL|ZMEDIAITEM=NULL\n");
  EXPECT_EQ(DumpQuery(s.dest, "select Z_PK, ZCHATSESSION, ZRECENTGROUPCHAT from ZWAGROUPMEMBER order by 1"),
            "Z_PK=3|ZCHATSESSION=7|ZRECENTGROUPCHAT=NULL\nZ_PK=4|ZCHATSESSION=7|ZRECENTGROUPCHAT=8\n");
  // A reference into a table the merge does not copy cannot be kept.
  EXPECT_EQ(DumpQuery(s.dest, "select ZPROPERTIES from ZWACHATSESSION where Z_PK = 8"),
            "ZPROPERTIES=NULL\n");
  // The item named message 1 in the source; OLD is row 20 in the destination.
  EXPECT_EQ(DumpQuery(s.dest, "select ZMESSAGE from ZWAMEDIAITEM"), "ZMESSAGE=20\n");
}

// Covers the cases a natural key can meet: already present (M), twice in the source (D), empty,
// and NULL.
TEST(WhatsAppSmallStores, NaturalKeysDecideWhatIsNew) {
  Stores s;
  AddChat(s.dest, 1, "a@s");
  AddMessage(s.dest, 1, "M", int64_t{1}, int64_t{10}, int64_t{1});
  InsertRows(s.dest, "ZWAMESSAGEDATAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE", "ZINDEX", "ZTITLE"},
             {{int64_t{1}, int64_t{10}, int64_t{1}, int64_t{0}, std::string("first")}});

  AddChat(s.source, 1, "a@s");
  AddMessage(s.source, 1, "M", int64_t{1}, int64_t{10}, int64_t{1});
  AddMessage(s.source, 2, "D", int64_t{1}, int64_t{20}, int64_t{2}, nullptr, std::string("one"));
  AddMessage(s.source, 3, "D", int64_t{1}, int64_t{30}, int64_t{3}, nullptr, std::string("dup"));
  AddMessage(s.source, 4, "", int64_t{1}, int64_t{40}, int64_t{4});
  AddMessage(s.source, 5, "placeholder", int64_t{1}, int64_t{50}, int64_t{5});
  // The row is inserted under a placeholder and then set to NULL, because AddMessage takes its
  // stanza as a string.
  ASSERT_TRUE(ExecSql(s.source, "update ZWAMESSAGE set ZSTANZAID = NULL where Z_PK = 5;"));
  // A data item's key is its message's stanza together with ZINDEX. M with 0 is already there, M
  // with 1 is new, and the third item hangs on source row 3, the second D, so it has to land on
  // the D that was merged from row 2.
  InsertRows(s.source, "ZWAMESSAGEDATAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE", "ZINDEX", "ZTITLE"},
             {{int64_t{1}, int64_t{10}, int64_t{1}, int64_t{0}, std::string("first")},
              {int64_t{2}, int64_t{10}, int64_t{1}, int64_t{1}, std::string("second")},
              {int64_t{3}, int64_t{10}, int64_t{3}, int64_t{0}, std::string("of the duplicate")}});
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  // The first row with a key wins; rows without a key are not merged.
  EXPECT_EQ(DumpQuery(s.dest, "select ZSTANZAID, ZTEXT from ZWAMESSAGE order by Z_PK"),
            "ZSTANZAID='M'|ZTEXT=NULL\nZSTANZAID='D'|ZTEXT='one'\n");
  // Every data item of a message, told apart by ZINDEX; a duplicate's follow its first row.
  EXPECT_EQ(DumpQuery(s.dest,
                      "select m.ZSTANZAID, d.ZINDEX, d.ZTITLE from ZWAMESSAGEDATAITEM d join "
                      "ZWAMESSAGE m on m.Z_PK = d.ZMESSAGE order by d.Z_PK"),
            "ZSTANZAID='M'|ZINDEX=0|ZTITLE='first'\nZSTANZAID='M'|ZINDEX=1|ZTITLE='second'\n"
            "ZSTANZAID='D'|ZINDEX=0|ZTITLE='of the duplicate'\n");
}

// Three chats show three outcomes: arrivals that fit into gaps, a chat that receives nothing, and
// arrivals that push old messages up.
TEST(WhatsAppSmallStores, ChatOrderChangesOnlyWhereMessagesArrived) {
  Stores s;
  AddChat(s.dest, 1, "busy@s");
  AddChat(s.dest, 2, "quiet@s");
  AddChat(s.dest, 3, "phone@s");
  // Gaps and a tie of dates in the destination's order.
  AddMessage(s.dest, 1, "B1", int64_t{1}, int64_t{100}, int64_t{5});
  AddMessage(s.dest, 2, "B2", int64_t{1}, int64_t{100}, int64_t{3});
  AddMessage(s.dest, 3, "B3", int64_t{1}, 300.5, int64_t{9});
  AddMessage(s.dest, 4, "Q1", int64_t{2}, int64_t{100}, int64_t{4});
  // No gaps, an order the phone gave by arrival rather than by date, and an
  // old message without a ZSORT.
  AddMessage(s.dest, 5, "P1", int64_t{3}, int64_t{500}, int64_t{1});
  AddMessage(s.dest, 6, "P2", int64_t{3}, int64_t{100}, int64_t{2});
  AddMessage(s.dest, 7, "P3", int64_t{3}, int64_t{600}, int64_t{3});
  AddMessage(s.dest, 8, "P4", int64_t{3}, int64_t{700}, nullptr);
  // The chats start with correct last-message links, so that a link that changes, or fails to
  // change, is the merge's doing.
  ASSERT_TRUE(ExecSql(s.dest,
                      "update ZWACHATSESSION set ZLASTMESSAGE = 3, ZLASTMESSAGEDATE = 300.5 where Z_PK = 1;"
                      "update ZWACHATSESSION set ZLASTMESSAGE = 4, ZLASTMESSAGEDATE = 100 where Z_PK = 2;"
                      "update ZWACHATSESSION set ZLASTMESSAGE = 7, ZLASTMESSAGEDATE = 600 where Z_PK = 3;"));
  AddChat(s.source, 1, "busy@s");
  AddChat(s.source, 2, "quiet@s");
  AddChat(s.source, 3, "phone@s");
  AddMessage(s.source, 1, "B1", int64_t{1}, int64_t{100}, int64_t{1});
  // The source's own ZSORT is not carried over. This one is placed by its date, 200: it follows
  // B1, whose ZSORT is 5, and takes the free 6 instead of its 2.
  AddMessage(s.source, 2, "NEW-MID", int64_t{1}, int64_t{200}, int64_t{2});
  AddMessage(s.source, 3, "NEW-LAST", int64_t{1}, int64_t{400}, int64_t{3});
  AddMessage(s.source, 4, "Q1", int64_t{2}, int64_t{100}, int64_t{1});
  AddMessage(s.source, 5, "N1", int64_t{3}, int64_t{550}, int64_t{7});
  AddMessage(s.source, 6, "N2", int64_t{3}, int64_t{650}, nullptr);
  // Whole rows are saved, not just ZSORT, so any write to the quiet chat or its message fails the
  // comparison at the end.
  std::string quiet = DumpQuery(s.dest, "select * from ZWAMESSAGE where ZCHATSESSION = 2") +
                      DumpQuery(s.dest, "select * from ZWACHATSESSION where Z_PK = 2");
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  auto order = [&](int chat) {
    return DumpQuery(s.dest, "select ZSTANZAID, ZSORT from ZWAMESSAGE where ZCHATSESSION = " +
                                 std::to_string(chat) + " order by ZSORT");
  };
  // The inner join gives an empty result if ZLASTMESSAGE is NULL or points nowhere, so a broken
  // link cannot pass. typeof shows in addition how the date was stored.
  auto last = [&](int chat) {
    return DumpQuery(s.dest, "select c.ZLASTMESSAGEDATE, typeof(c.ZLASTMESSAGEDATE) as t, m.ZSTANZAID from "
                             "ZWACHATSESSION c join ZWAMESSAGE m on m.Z_PK = c.ZLASTMESSAGE where c.Z_PK = " +
                                 std::to_string(chat));
  };
  // Both arrivals find a gap: no old message changes.
  EXPECT_EQ(order(1), "ZSTANZAID='B2'|ZSORT=3\nZSTANZAID='B1'|ZSORT=5\nZSTANZAID='NEW-MID'|ZSORT=6\n"
                      "ZSTANZAID='B3'|ZSORT=9\nZSTANZAID='NEW-LAST'|ZSORT=10\n");
  EXPECT_EQ(last(1), "ZLASTMESSAGEDATE=400|t='integer'|ZSTANZAID='NEW-LAST'\n");
  // N1 goes after P2, the last old message dated before it, where there is no
  // room: P3 moves up; P4 is placed by its date like an arrival and becomes
  // the last message.
  EXPECT_EQ(order(3), "ZSTANZAID='P1'|ZSORT=1\nZSTANZAID='P2'|ZSORT=2\nZSTANZAID='N1'|ZSORT=3\n"
                      "ZSTANZAID='P3'|ZSORT=4\nZSTANZAID='N2'|ZSORT=5\nZSTANZAID='P4'|ZSORT=6\n");
  // P4 has the latest date, 700, but was not the last message before because it had no ZSORT. Once
  // placed it takes over from P3, even though it did not arrive with this merge.
  EXPECT_EQ(last(3), "ZLASTMESSAGEDATE=700|t='integer'|ZSTANZAID='P4'\n");
  EXPECT_EQ(DumpQuery(s.dest, "select * from ZWAMESSAGE where ZCHATSESSION = 2") +
                DumpQuery(s.dest, "select * from ZWACHATSESSION where Z_PK = 2"),
            quiet);
}

// Chats whose arrivals reach far back (past the old messages the merge
// looks up one by one) and chats where they land near the end, with ties of
// dates, gaps and old messages without a ZSORT: each ends as the rule orders
// the whole chat. In the later rounds the destination refuses some of the
// new messages, among others of the same dates: the merge inserts the new
// messages with the numbers it works out beforehand, and these then miss,
// yet the order is still read from the ZSORT each message brought.
TEST(WhatsAppSmallStores, LongAndShortTailsEndAsTheWholeChatIsOrdered) {
  using corvane::whatsapp::ChatOrderRow;
  using corvane::whatsapp::OrderValue;
  std::mt19937 rng(7);
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool refusing = round >= 4;
    Stores s;
    if (refusing) {
      ASSERT_TRUE(ExecSql(s.dest,
                          "create trigger refuse before insert on ZWAMESSAGE when new.ZSTANZAID like 'N%-3' or "
                          "new.ZSTANZAID like 'N%-8' begin select raise(abort, 'refused'); end;"));
    }
    std::vector<Row> dest, source;
    std::map<std::string, std::pair<Value, Value>> was;  // stanza: date, ZSORT before the merge
    int64_t key = 0;
    for (int chat = 1; chat <= 3; ++chat) {
      AddChat(s.dest, chat, "c" + std::to_string(chat) + "@s");
      AddChat(s.source, chat, "c" + std::to_string(chat) + "@s");
      const int old = 40 + 130 * chat;  // 170, 300, 430 old messages
      int64_t sort = 0;
      for (int i = 0; i < old; ++i) {
        sort += 1 + (rng() % 5 == 0 ? rng() % 3 : 0);
        const std::string stanza = "O" + std::to_string(chat) + "-" + std::to_string(i);
        Value date = int64_t{i * 10 + (rng() % 4 == 0 ? static_cast<int64_t>(rng() % 60) : 0)};
        Value order = rng() % 50 == 0 ? Value(nullptr) : Value(sort);
        dest.push_back({++key, int64_t{9}, int64_t{1}, stanza, int64_t{chat}, date, order});
        was[stanza] = {date, order};
      }
      // Chat 1 only near its end, the others also far back.
      for (int i = 0; i < 12; ++i) {
        const int64_t from = chat == 1 ? (old - 3) * 10 : 0;
        const std::string stanza = "N" + std::to_string(chat) + "-" + std::to_string(i);
        const int64_t span = old * 10 + 20 - from;
        // Refusing rounds: a few dates shared by several arrivals.
        Value date = refusing ? from + span / 4 * static_cast<int64_t>(rng() % 4)
                              : from + static_cast<int64_t>(rng() % static_cast<uint32_t>(span));
        Value order = static_cast<int64_t>(rng() % 8);
        source.push_back({static_cast<int64_t>(source.size() + 1), int64_t{9}, int64_t{1}, stanza, int64_t{chat},
                          date, order});
        was[stanza] = {date, order};
      }
    }
    const std::vector<std::string> columns = {"Z_PK", "Z_ENT", "Z_OPT", "ZSTANZAID", "ZCHATSESSION",
                                              "ZMESSAGEDATE", "ZSORT"};
    ASSERT_TRUE(InsertRows(s.dest, "ZWAMESSAGE", columns, dest));
    ASSERT_TRUE(InsertRows(s.source, "ZWAMESSAGE", columns, source));
    ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
    EXPECT_EQ(QueryInt(s.dest, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'N%'"), refusing ? 30 : 36);

    auto value = [](const Value& v) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) return OrderValue::Integer(*i);
      return OrderValue::Null();
    };
    for (int chat = 1; chat <= 3; ++chat) {
      SCOPED_TRACE("chat " + std::to_string(chat));
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(s.dest.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* q = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "select Z_PK, ZSTANZAID, ZSORT from ZWAMESSAGE where ZCHATSESSION = ?", -1, &q,
                                   nullptr),
                SQLITE_OK);
      sqlite3_bind_int64(q, 1, chat);
      std::vector<ChatOrderRow> rows;
      std::map<int64_t, int64_t> merged;
      while (sqlite3_step(q) == SQLITE_ROW) {
        const std::string stanza = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        ChatOrderRow r;
        r.key = sqlite3_column_int64(q, 0);
        r.date = value(was[stanza].first);
        r.sort = value(was[stanza].second);
        r.added = stanza[0] == 'N';
        rows.push_back(r);
        merged[r.key] = sqlite3_column_int64(q, 2);
      }
      sqlite3_finalize(q);
      sqlite3_close(db);
      std::map<int64_t, int64_t> expected;
      for (const ChatOrderRow& r : rows) expected[r.key] = r.sort.whole;
      std::vector<corvane::whatsapp::SortChange> changes;
      corvane::whatsapp::OrderChat(rows, &changes);
      for (const auto& c : changes) expected[c.key] = c.sort;
      EXPECT_EQ(merged, expected);
    }
  }
}

// For messages the counter (40) is above the highest key in use (5), so new keys begin at 41 and
// the counter ends at 42, the last key given. No chat is added, so the chat counter stays at 90
// although the only chat has key 1.
TEST(WhatsAppSmallStores, KeysStartAboveTheCountersAndCountersNeverDrop) {
  Stores s;
  AddChat(s.dest, 1, "a@s");
  AddMessage(s.dest, 5, "OLD", int64_t{1}, int64_t{1}, int64_t{1});
  ASSERT_TRUE(ExecSql(s.dest,
                      "update Z_PRIMARYKEY set Z_MAX = 40 where Z_NAME = 'WAMessage';"
                      "update Z_PRIMARYKEY set Z_MAX = 90 where Z_NAME = 'WAChatSession';"));
  AddChat(s.source, 1, "a@s");
  AddMessage(s.source, 1, "N1", int64_t{1}, int64_t{2}, int64_t{1});
  AddMessage(s.source, 2, "N2", int64_t{1}, int64_t{3}, int64_t{2});
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  EXPECT_EQ(DumpQuery(s.dest, "select Z_PK, ZSTANZAID from ZWAMESSAGE order by Z_PK"),
            "Z_PK=5|ZSTANZAID='OLD'\nZ_PK=41|ZSTANZAID='N1'\nZ_PK=42|ZSTANZAID='N2'\n");
  EXPECT_EQ(DumpQuery(s.dest,
                      "select Z_NAME, Z_MAX from Z_PRIMARYKEY where Z_NAME in ('WAMessage', "
                      "'WAChatSession') order by 1"),
            "Z_NAME='WAChatSession'|Z_MAX=90\nZ_NAME='WAMessage'|Z_MAX=42\n");
}

TEST(WhatsAppSmallStores, ARowRefusedByAConstraintIsLeftOutAndLinkedNowhere) {
  Stores s;
  AddChat(s.dest, 1, "a@s");
  // The trigger sits in the destination and so in the working copy made from it. raise(abort)
  // fails the single insert of B, and the merge is expected to go on with C and return MERGE_OK.
  ASSERT_TRUE(ExecSql(s.dest,
                      "create trigger refuse before insert on ZWAMESSAGE when new.ZSTANZAID = 'B' "
                      "begin select raise(abort, 'refused'); end;"));
  AddChat(s.source, 1, "a@s");
  AddMessage(s.source, 1, "A", int64_t{1}, int64_t{1}, int64_t{1});
  AddMessage(s.source, 2, "B", int64_t{1}, int64_t{2}, int64_t{2});
  AddMessage(s.source, 3, "C", int64_t{1}, int64_t{3}, int64_t{3});
  InsertRows(s.source, "ZWAMEDIAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE", "ZTITLE"},
             {{int64_t{1}, int64_t{8}, int64_t{2}, std::string("of B")},
              {int64_t{2}, int64_t{8}, int64_t{3}, std::string("of C")}});
  // Sets the link from message to item: message 2 (B) gets item 1 and message 3 (C) gets item 2,
  // matching the ZMESSAGE values above.
  ASSERT_TRUE(ExecSql(s.source, "update ZWAMESSAGE set ZMEDIAITEM = Z_PK - 1 where Z_PK > 1;"));
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  // C ends up with key 2, not 3, because the refused row used up no key. Its item has to name that
  // final key.
  EXPECT_EQ(DumpQuery(s.dest,
                      "select m.Z_PK, m.ZSTANZAID, i.ZTITLE, i.ZMESSAGE from ZWAMESSAGE m left join "
                      "ZWAMEDIAITEM i on i.Z_PK = m.ZMEDIAITEM order by m.Z_PK"),
            "Z_PK=1|ZSTANZAID='A'|ZTITLE=NULL|ZMESSAGE=NULL\n"
            "Z_PK=2|ZSTANZAID='C'|ZTITLE='of C'|ZMESSAGE=2\n");
  // The join above starts from messages and would not show an item left without one, so the items
  // are counted as well: the one of B must not be there.
  EXPECT_EQ(QueryInt(s.dest, "select count(*) from ZWAMEDIAITEM"), 1);
  EXPECT_EQ(wa_test::DanglingReferences(s.dest), "");
}

namespace {

// The file-size limit stands in for a full disk once the merge's
// transaction has begun: the destination may grow by less than a page, so
// the first write past its end is cut short, as on a full disk.
struct DiskFull {
  rlimit saved{};
  void (*handler)(int) = nullptr;
  // Set once the limit has been lowered. It tells the destructor whether there is anything to
  // restore.
  bool on = false;
  std::string copy;
  // Static because the merge takes a plain function pointer; the object itself comes in through
  // the context argument.
  static void AtProgress(int percent, void* self) {
    auto* d = static_cast<DiskFull*>(self);
    // At 27 percent the working copy must already exist, since file_size throws if it does not.
    // The check on d->on matters if 27 is reported twice: a second pass would save the lowered
    // limit as the original one.
    if (percent != 27 || d->on) return;
    d->on = true;
    getrlimit(RLIMIT_FSIZE, &d->saved);
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
    // simply fails and SQLite can report it.
    d->handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = d->saved;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    limit.rlim_cur = std::filesystem::file_size(d->copy) + 1000;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit and the signal handler belong to the whole process, so later tests would inherit
  // them. The limit is lifted first, so that no write can raise the signal once the old handler is
  // back.
  ~DiskFull() {
    if (!on) return;
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
  }
};

}  // namespace

TEST(WhatsAppSmallStores, AFullDiskEndsTheMergeWithItsCode) {
  Stores s;
  AddChat(s.source, 1, "a@s");
  std::string text(4000, 'x');
  for (int i = 1; i <= 100; ++i)
    AddMessage(s.source, i, "S" + std::to_string(i), int64_t{1}, int64_t{i}, int64_t{i}, nullptr, text);
  std::string before = wa_test::Content(s.dest);
  int rc;
  {
    DiskFull full;
    full.copy = s.dest;
    rc = Merge(s.dest, s.source, &DiskFull::AtProgress, &full);
  }
  // SQLite's own code for the write that failed: SQLITE_FULL for a full disk,
  // SQLITE_IOERR for the file-size limit that stands in for it here.
  EXPECT_TRUE(rc == 13 || rc == 10) << rc;
  EXPECT_EQ(wa_test::Content(s.dest), before);
  EXPECT_FALSE(FileExists(s.dir.file("temp")));
}

TEST(WhatsAppSmallStores, ColumnsAreMatchedByName) {
  TempDir dir;
  std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  // An app version whose message table has its columns in another order,
  // lacks some and has one more (a reference of its own, by its index).
  std::string source = dir.file("source.sqlite");
  ASSERT_TRUE(CreateDb(source, std::string(corvane_storegen::WhatsAppSchemaTablesSql()) +
                                   corvane_storegen::WhatsAppSchemaIndexesSql()));
  // The row's values follow the new column order: text, 42 for ZNEWTHING, stanza, date 5.5, chat
  // 3, Z_OPT 2, key 10, sort 1, Z_ENT 9 and link 77. Copying by position would put nearly all of
  // them in the wrong column.
  ASSERT_TRUE(ExecSql(source,
                      "drop table ZWAMESSAGE;"
                      "create table ZWAMESSAGE (ZTEXT VARCHAR, ZNEWTHING INTEGER, ZSTANZAID VARCHAR, "
                      "ZMESSAGEDATE TIMESTAMP, ZCHATSESSION INTEGER, Z_OPT INTEGER, Z_PK INTEGER "
                      "PRIMARY KEY, ZSORT INTEGER, Z_ENT INTEGER, ZFUTURELINK INTEGER);"
                      "create index ZWAMESSAGE_ZFUTURELINK_INDEX on ZWAMESSAGE (ZFUTURELINK);"
                      "insert into ZWACHATSESSION(Z_PK, ZCONTACTJID) values (3, 'a@s');"
                      "insert into ZWAMESSAGE values ('hello', 42, 'S1', 5.5, 3, 2, 10, 1, 9, 77);"));
  // With the column present on both sides, a NULL in the result can only mean that the merge
  // dropped the value as a reference it cannot follow, not that there was no place for it.
  ASSERT_TRUE(ExecSql(dest, "alter table ZWAMESSAGE add column ZFUTURELINK INTEGER;"));
  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  // Chat 3 becomes 1, the key the chat gets in the empty destination. ZNEWTHING has no counterpart
  // and is left behind; ZPHASH is missing in the source and stays NULL.
  EXPECT_EQ(DumpQuery(dest,
                      "select Z_PK, Z_ENT, Z_OPT, ZSTANZAID, ZTEXT, ZMESSAGEDATE, ZCHATSESSION, ZSORT, "
                      "ZFUTURELINK, ZPHASH from ZWAMESSAGE"),
            "Z_PK=1|Z_ENT=9|Z_OPT=2|ZSTANZAID='S1'|ZTEXT='hello'|ZMESSAGEDATE=5.5r|ZCHATSESSION=1|"
            "ZSORT=1|ZFUTURELINK=NULL|ZPHASH=NULL\n");
}

TEST(WhatsAppSmallStores, StoresTheMergeCannotReadGetAClearCode) {
  struct Case {
    const char* name;
    const char* sourceChange;  // on stores in the real schema
    const char* destChange;
    int expected;
  };
  const char* kDataItem =
      "insert into ZWAMESSAGEDATAITEM(Z_PK, ZMESSAGE, ZINDEX, ZTITLE) values (1, 1, 0, 'link');";
  const Case cases[] = {
      {"source without a stanza id column",
       "create table m2 as select Z_PK, Z_ENT, ZCHATSESSION, ZMESSAGEDATE, ZSORT from ZWAMESSAGE;"
       "drop table ZWAMESSAGE; alter table m2 rename to ZWAMESSAGE;",
       "", 1},
      {"destination without a stanza id column", "",
       "create table m2 as select Z_PK, Z_ENT, ZCHATSESSION, ZMESSAGEDATE, ZSORT from ZWAMESSAGE;"
       "drop table ZWAMESSAGE; alter table m2 rename to ZWAMESSAGE;",
       1},
      {"source without a group info table", "drop table ZWAGROUPINFO;", "", SQLITE_NOTADB},
      {"source without data items (an older app)", "drop table ZWAMESSAGEDATAITEM;", "", MERGE_OK},
      {"source without message infos (an older app)", "drop table ZWAMESSAGEINFO;", "", MERGE_OK},
      {"destination without data items, none to add", "", "drop table ZWAMESSAGEDATAITEM;",
       MERGE_OK},
      {"destination without data items, one to add", kDataItem, "drop table ZWAMESSAGEDATAITEM;", 1},
      // No app writes keys below 1; the merge's own bookkeeping cannot hold them.
      {"destination with a negative key", "",
       "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZSTANZAID, ZCHATSESSION) values (-7, 9, 'S1', 1);", 1},
      {"destination with the key 0", "",
       "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZSTANZAID, ZCHATSESSION) values (0, 9, 'S1', 1);", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stores s;
    AddChat(s.dest, 1, "a@s");
    AddChat(s.source, 1, "a@s");
    AddMessage(s.source, 1, "S1", int64_t{1}, int64_t{1}, int64_t{1});
    ASSERT_TRUE(ExecSql(s.source, c.sourceChange));
    ASSERT_TRUE(ExecSql(s.dest, c.destChange));
    std::string before = wa_test::Content(s.dest);
    EXPECT_EQ(Merge(s.dest, s.source), c.expected);
    if (c.expected != MERGE_OK) EXPECT_EQ(wa_test::Content(s.dest), before);
    else EXPECT_EQ(QueryInt(s.dest, "select count(*) from ZWAMESSAGE"), 1);
    EXPECT_FALSE(FileExists(s.dir.file("temp")));
  }
}

// A store without Z_PRIMARYKEY has no key counters to raise: it is refused
// before the merge reads or copies anything, whether or not there is
// something to add.
TEST(WhatsAppSmallStores, ADestinationWithoutKeyCountersIsRefusedBeforeTheMerge) {
  for (bool somethingNew : {false, true}) {
    SCOPED_TRACE(somethingNew ? "a message to add" : "nothing to add");
    Stores s;
    AddChat(s.dest, 1, "a@s");
    AddChat(s.source, 1, "a@s");
    if (somethingNew) AddMessage(s.source, 1, "S1", int64_t{1}, int64_t{1}, int64_t{1});
    ASSERT_TRUE(ExecSql(s.dest, "drop table Z_PRIMARYKEY"));
    const std::string before = wa_test::Content(s.dest);
    std::vector<int> progress;
    // The lambda captures nothing, so it converts to the plain function pointer that Merge takes;
    // the vector reaches it through the context argument.
    EXPECT_EQ(Merge(s.dest, s.source,
                    [](int percent, void* values) {
                      static_cast<std::vector<int>*>(values)->push_back(percent);
                    },
                    &progress),
              SQLITE_ERROR);
    // Not a single progress call may have happened, which shows that the refusal comes before the
    // first reported step.
    EXPECT_EQ(progress, std::vector<int>{});
    EXPECT_EQ(wa_test::Content(s.dest), before);
  }
}

// A key counter or a key at the 64-bit limit leaves no key for a new row: the
// store is refused with SQLITE_FULL before anything is written, and the
// destination stays as it was. One below the limit still takes its row, and a
// table at the limit that receives nothing does not stop the merge.
TEST(WhatsAppSmallStores, KeysAtTheLimitAreRefusedBeforeAnythingIsWritten) {
  // The limit is 9223372036854775807, the largest signed 64-bit integer. The first two cases reach
  // it once through the counter and once through a row's own key, so both have to be looked at. In
  // the third the chat a@s is already known and no chat needs a key. The last leaves room for
  // exactly the one message that arrives.
  const struct {
    const char* name;
    const char* destChange;
    int expected;
  } cases[] = {
      {"Z_MAX at the limit", "update Z_PRIMARYKEY set Z_MAX = 9223372036854775807 where Z_NAME = 'WAMessage'",
       SQLITE_FULL},
      {"a message key at the limit",
       "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZSTANZAID, ZCHATSESSION) values (9223372036854775807, 9, 'S0', 1)",
       SQLITE_FULL},
      {"a chat key at the limit, no chat to add",
       "insert into ZWACHATSESSION(Z_PK, Z_ENT, ZCONTACTJID) values (9223372036854775807, 4, 'z@s')",
       MERGE_OK},
      {"Z_MAX one below the limit",
       "update Z_PRIMARYKEY set Z_MAX = 9223372036854775806 where Z_NAME = 'WAMessage'", MERGE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores s;
    AddChat(s.dest, 1, "a@s");
    AddChat(s.source, 1, "a@s");
    AddMessage(s.source, 1, "S1", int64_t{1}, int64_t{1}, int64_t{1});
    ASSERT_TRUE(ExecSql(s.dest, c.destChange));
    const std::string before = wa_test::Content(s.dest);
    std::vector<int> progress;
    EXPECT_EQ(Merge(s.dest, s.source,
                    [](int percent, void* values) {
                      static_cast<std::vector<int>*>(values)->push_back(percent);
                    },
                    &progress),
              c.expected);
    if (c.expected == MERGE_OK) {
      EXPECT_EQ(QueryInt(s.dest, "select count(*) from ZWAMESSAGE where ZSTANZAID = 'S1'"), 1);
      // A key counted past the limit would wrap round to a negative number; a result above 0 rules
      // that out.
      EXPECT_GT(QueryInt(s.dest, "select min(Z_PK) from ZWAMESSAGE where ZSTANZAID = 'S1'"), 0);
      continue;
    }
    EXPECT_EQ(wa_test::Content(s.dest), before);
    // Some progress may be reported before this refusal, but never 100, which would mean that the
    // merge had got to its end first.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 0) << "refused only at the end";
  }
}

TEST(WhatsAppSmallStores, BadPathsAreRefusedAndNothingIsCreated) {
  Stores s;
  std::string missing = s.dir.file("missing.sqlite");
  // SQLite creates a missing file unless it is told not to, so the check that follows matters as
  // much as the code.
  EXPECT_EQ(Merge(s.dest, missing), 14);  // SQLITE_CANTOPEN: the source is never created
  EXPECT_FALSE(FileExists(missing));
  std::string notDb = s.dir.file("not-a-db.sqlite");
  {
    FILE* f = fopen(notDb.c_str(), "w");
    fputs("this is not a database, just some text long enough to fill a header......", f);
    fclose(f);
  }
  EXPECT_EQ(Merge(s.dest, notDb), 26);  // SQLITE_NOTADB
  EXPECT_EQ(Merge("", s.source), MERGE_ERR_PARAM);
  EXPECT_EQ(Merge(s.dest, ""), MERGE_ERR_PARAM);
  // A missing destination gives the merge's own parameter error, unlike a missing source, which
  // gives SQLite's code for a file it cannot open.
  EXPECT_EQ(Merge(s.dir.file("no-such-dest.sqlite"), s.source), MERGE_ERR_PARAM);
  EXPECT_FALSE(FileExists(s.dir.file("temp")));
}

TEST(WhatsAppSmallStores, ADestinationWithAStaleWalKeepsItsCommittedRows) {
  Stores s;
  AddChat(s.source, 1, "a@s");
  AddMessage(s.source, 1, "FROM-SOURCE", int64_t{1}, int64_t{2}, int64_t{1});
  // A row committed only to the -wal, the files as a backup tool finds them.
  std::string copy = s.dir.file("copy.sqlite");
  ASSERT_TRUE(CopyWithPendingWal(s.dest, copy,
                                 "insert into ZWACHATSESSION(Z_PK, Z_ENT, ZCONTACTJID) values (1, 4, 'a@s');"
                                 "insert into ZWAMESSAGE(Z_PK, Z_ENT, ZSTANZAID, ZCHATSESSION, ZMESSAGEDATE, ZSORT) "
                                 "values (1, 9, 'ONLY-IN-WAL', 1, 1, 1);"));
  ASSERT_EQ(Merge(copy, s.source), MERGE_OK);
  EXPECT_EQ(DumpQuery(copy, "select ZSTANZAID, ZSORT from ZWAMESSAGE order by ZSORT"),
            "ZSTANZAID='ONLY-IN-WAL'|ZSORT=1\nZSTANZAID='FROM-SOURCE'|ZSORT=2\n");
}

TEST(WhatsAppSmallStores, AnExceptionMidMergeLeavesNothingBehind) {
  Stores s;
  AddChat(s.source, 1, "a@s");
  AddMessage(s.source, 1, "S1", int64_t{1}, int64_t{1}, int64_t{1});
  std::string before = wa_test::Content(s.dest);
  // The callback runs inside the merge, so this exception starts midway through it. It must come
  // back as MERGE_ERR_FAILED and not escape to the caller. If 45 were no longer reported, the
  // merge would succeed and the first check would fail.
  auto throwAt45 = [](int percent, void*) {
    if (percent == 45) throw std::bad_alloc();
  };
  EXPECT_EQ(Merge(s.dest, s.source, throwAt45), MERGE_ERR_FAILED);
  EXPECT_EQ(wa_test::Content(s.dest), before);
  EXPECT_FALSE(FileExists(s.dir.file("temp")));
}

// The chat and its owner are known on both sides under different keys, 4 and 9 here, 1 and 2 in
// the source; only the group info is new. Its references have to be translated, and the old chat
// has to be updated to point at it.
TEST(WhatsAppSmallStores, AGroupInfoArrivingForAnOldChatIsLinkedBothWays) {
  Stores s;
  AddChat(s.dest, 4, "g@g.us", 1);
  InsertRows(s.dest, "ZWAGROUPMEMBER", {"Z_PK", "Z_ENT", "ZCHATSESSION", "ZMEMBERJID"},
             {{int64_t{9}, int64_t{6}, int64_t{4}, std::string("owner@s")}});
  AddChat(s.source, 1, "g@g.us", 1);
  InsertRows(s.source, "ZWAGROUPMEMBER", {"Z_PK", "Z_ENT", "ZCHATSESSION", "ZMEMBERJID"},
             {{int64_t{2}, int64_t{6}, int64_t{1}, std::string("owner@s")}});
  InsertRows(s.source, "ZWAGROUPINFO",
             {"Z_PK", "Z_ENT", "ZCHATSESSION", "ZLASTMESSAGEOWNER", "ZSUBJECTTIMESTAMP", "ZOWNERJID"},
             {{int64_t{3}, int64_t{5}, int64_t{1}, int64_t{2}, 679237904.5, std::string("owner@s")}});
  ASSERT_TRUE(ExecSql(s.source, "update ZWACHATSESSION set ZGROUPINFO = 3 where Z_PK = 1;"));
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  // The join goes through the chat's ZGROUPINFO, so a row appears only if that link was set, and
  // the selected ZCHATSESSION shows the link back. The r after the timestamp is how DumpQuery
  // marks a real number.
  EXPECT_EQ(DumpQuery(s.dest,
                      "select c.Z_PK, c.ZGROUPINFO, g.ZCHATSESSION, g.ZLASTMESSAGEOWNER, "
                      "g.ZSUBJECTTIMESTAMP from ZWACHATSESSION c join ZWAGROUPINFO g on g.Z_PK = c.ZGROUPINFO"),
            "Z_PK=4|ZGROUPINFO=1|ZCHATSESSION=4|ZLASTMESSAGEOWNER=9|ZSUBJECTTIMESTAMP=679237904.5r\n");
}

// The phone's app commits a new chat and its first message to the source
// while the merge reads it, at a report before the chats are read, between
// the chats and the messages, and after both: a WAL source is read as it was
// when the merge began, a rollback-journal one fails the merge with nothing
// written. Either way no message arrives without its chat, and the next
// merge brings both, linked.
TEST(WhatsAppSmallStores, ASourceWrittenDuringTheMergeIsReadAtOneMoment) {
  for (const char* journal : {"wal", "delete"}) {
    for (int at : {3, 6, 30}) {
      SCOPED_TRACE(std::string(journal) + ", written at " + std::to_string(at));
      Stores s;
      AddChat(s.dest, 1, "a@s");
      AddChat(s.source, 1, "a@s");
      AddMessage(s.source, 1, "OLD", int64_t{1}, int64_t{100}, int64_t{1});
      ASSERT_TRUE(ExecSql(s.source, std::string("pragma journal_mode = ") + journal));
      struct Writer {
        std::string source;
        int at;
        bool done;
        static void Call(int percent, void* context) {
          auto* w = static_cast<Writer*>(context);
          if (percent != w->at || w->done) return;
          w->done = ExecSql(w->source,
                            "insert into ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZCONTACTJID) values (2, 4, 1, 'late@s');"
                            "insert into ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZSTANZAID, ZCHATSESSION, ZMESSAGEDATE, ZSORT) "
                            "values (2, 9, 1, 'LATE', 2, 200, 1);");
        }
      } writer{s.source, at, false};
      const std::string before = wa_test::Content(s.dest);
      const int rc = Merge(s.dest, s.source, &Writer::Call, &writer);
      ASSERT_TRUE(writer.done);
      const std::string chats =
          "select m.ZSTANZAID, c.ZCONTACTJID from ZWAMESSAGE m left join ZWACHATSESSION c on "
          "c.Z_PK = m.ZCHATSESSION order by m.ZSTANZAID";
      if (std::string(journal) == "wal") {
        EXPECT_EQ(rc, MERGE_OK);
        EXPECT_EQ(DumpQuery(s.dest, chats), "ZSTANZAID='OLD'|ZCONTACTJID='a@s'\n");
      } else {
        EXPECT_EQ(rc, SQLITE_BUSY);
        EXPECT_EQ(wa_test::Content(s.dest), before);
      }
      EXPECT_EQ(Merge(s.dest, s.source), MERGE_OK);
      EXPECT_EQ(DumpQuery(s.dest, chats),
                "ZSTANZAID='LATE'|ZCONTACTJID='late@s'\nZSTANZAID='OLD'|ZCONTACTJID='a@s'\n");
      EXPECT_EQ(wa_test::DanglingReferences(s.dest), "");
    }
  }
}

// Two source messages share a stanza id: the first by key stands for it, and
// its own media item and data item come with it, not the other message's
// (a part is known by its parent's natural key, so the two parts share a
// key too; the part with the lower key of its own used to win, and "first"
// arrived with the photo of "second").
TEST(WhatsAppSmallStores, ARepeatedStanzaIdKeepsTheFirstMessagesOwnParts) {
  Stores s;
  AddChat(s.source, 1, "a@s");
  AddChat(s.source, 2, "b@s");
  AddMessage(s.source, 1, "S", int64_t{1}, int64_t{100}, int64_t{1}, nullptr, std::string("first"));
  AddMessage(s.source, 2, "S", int64_t{2}, int64_t{200}, int64_t{1}, nullptr, std::string("second"));
  InsertRows(s.source, "ZWAMEDIAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE", "ZMEDIALOCALPATH"},
             {{int64_t{1}, int64_t{8}, int64_t{2}, std::string("second.jpg")},
              {int64_t{2}, int64_t{8}, int64_t{1}, std::string("first.jpg")}});
  InsertRows(s.source, "ZWAMESSAGEDATAITEM", {"Z_PK", "Z_ENT", "ZMESSAGE", "ZINDEX", "ZTITLE"},
             {{int64_t{1}, int64_t{10}, int64_t{2}, int64_t{0}, std::string("second")},
              {int64_t{2}, int64_t{10}, int64_t{1}, int64_t{0}, std::string("first")}});
  ASSERT_TRUE(ExecSql(s.source, "update ZWAMESSAGE set ZMEDIAITEM = 3 - Z_PK;"));
  ASSERT_EQ(Merge(s.dest, s.source), MERGE_OK);
  EXPECT_EQ(DumpQuery(s.dest,
                      "select m.ZTEXT, i.ZMEDIALOCALPATH, d.ZTITLE from ZWAMESSAGE m left join ZWAMEDIAITEM i "
                      "on i.Z_PK = m.ZMEDIAITEM left join ZWAMESSAGEDATAITEM d on d.ZMESSAGE = m.Z_PK"),
            "ZTEXT='first'|ZMEDIALOCALPATH='first.jpg'|ZTITLE='first'\n");
}
