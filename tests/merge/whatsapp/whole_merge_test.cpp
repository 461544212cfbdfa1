// The whole WhatsApp merge (MergeFactory(3)->MergeAllData) on the real store
// and on small stores in the real schema.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "corvane/Corvane.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using namespace corvane_test;

namespace {

// Whatever the factory returns is owned by the unique_ptr, so each call gives the caller a merger
// of its own that is deleted on scope exit. An empty pointer is possible and is left to the caller
// to handle.
std::unique_ptr<CMergeBase> NewMerger() {
  return std::unique_ptr<CMergeBase>(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
}

// Runs one merge with a new merger, so no merger state carries over between calls. stopAt matters
// only when a recorder is given. Its default of -1 equals no value in kAllProgress.
int Merge(const std::string& dest, const std::string& source, ProgressRecorder* progress = nullptr,
          int stopAt = -1) {
  auto m = NewMerger();
  // A number of the tests' own, so that a missing merger shows up as a failed result comparison
  // instead of a null dereference.
  if (!m) return -12345;
  // The recorder has to be attached before MergeAllData starts, or the early reports would be
  // missed.
  if (progress) progress->Attach(m.get(), stopAt);
  return m->MergeAllData(dest, source);
}

// The merge's working folder is named "temp" and sits next to the destination, so dir must be the
// folder that holds the destination.
bool TempFolderBeside(const TempDir& dir) { return FileExists(dir.file("temp")); }

// The reports of a complete merge, in order. Tests compare whole vectors, so an added, dropped,
// repeated or reordered report fails them. The 100 must stay last, because the stop test leaves
// out the final entry.
const std::vector<int> kAllProgress = {3,  6,  9,  12, 18, 21, 24, 27, 30, 35, 40, 45,
                                       50, 55, 60, 65, 67, 70, 75, 80, 85, 90, 95, 100};

}  // namespace

TEST(WhatsAppMerge, FactoryMakesTheWhatsAppMerger) {
  EXPECT_NE(NewMerger(), nullptr);
}

TEST(WhatsAppMerge, RealStoreIntoACopyOfItselfChangesNothing) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string dest = wa_test::CopyRealStore(dir, "dest.sqlite");
  std::string source = wa_test::CopyRealStore(dir, "source.sqlite");
  std::string before = wa_test::Content(dest);
  ProgressRecorder progress;
  EXPECT_EQ(Merge(dest, source, &progress), MERGE_OK);
  // All reports are expected even though there is nothing to add.
  EXPECT_EQ(progress.values, kAllProgress);
  EXPECT_EQ(wa_test::Content(dest), before);
  EXPECT_FALSE(TempFolderBeside(dir));
}

TEST(WhatsAppMerge, RealStoreIntoAnEmptyStoreBringsEveryRowWithValidReferences) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string source = wa_test::CopyRealStore(dir, "source.sqlite");
  // Other entity numbers than the source's: Z_ENT must follow the destination.
  std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite", 100);
  ASSERT_EQ(Merge(dest, source), MERGE_OK);

  EXPECT_EQ(wa_test::DanglingReferences(dest), "");
  // The same content (ZSORT aside: the chats' order is renumbered 1..n).
  EXPECT_EQ(wa_test::NaturalDump(dest, false), wa_test::NaturalDump(source, false));
  for (const char* t : {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAMEDIAITEM", "ZWAMESSAGEINFO",
                        "ZWAGROUPMEMBER", "ZWAGROUPINFO", "ZWAPROFILEPICTUREITEM"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(QueryInt(dest, std::string("select count(*) from ") + t),
              QueryInt(source, std::string("select count(*) from ") + t));
  }
  // Each chat's messages in the same order, numbered 1..n (the source has a gap).
  const std::string order =
      "select c.ZCONTACTJID as chat, group_concat(m.ZSTANZAID) as stanzas from (select * from "
      "ZWAMESSAGE order by ZSORT) m join ZWACHATSESSION c on c.Z_PK = m.ZCHATSESSION "
      "group by c.ZCONTACTJID";
  EXPECT_EQ(DumpQuery(dest, order), DumpQuery(source, order));
  // Counts the chats that break the numbering, so 0 is a pass. Sorts 1, 2, 4 fail because hi is 4
  // and rows is 3; sorts 1, 2, 2, 4 pass that test but fail because n is 3 and rows is 4.
  EXPECT_EQ(QueryInt(dest,
                     "select count(*) from (select min(ZSORT) as lo, max(ZSORT) as hi, "
                     "count(distinct ZSORT) as n, count(*) as rows from ZWAMESSAGE group by "
                     "ZCHATSESSION) where lo <> 1 or hi <> rows or n <> rows"),
            0);
  // Counters cover every key handed out.
  EXPECT_EQ(QueryInt(dest, "select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAMessage'"),
            QueryInt(dest, "select max(Z_PK) from ZWAMESSAGE"));
  // WAMessage is ninth in MakeEmptyStore's entity list, so with entityBase 100 its number is 109.
  EXPECT_EQ(QueryInt(dest, "select count(*) from ZWAMESSAGE where Z_ENT = 109"),
            QueryInt(dest, "select count(*) from ZWAMESSAGE"));
}

TEST(WhatsAppMerge, MessagesMissingFromAnOlderBackupComeBackLinked) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string source = wa_test::CopyRealStore(dir, "source.sqlite");
  std::string dest = wa_test::CopyRealStore(dir, "dest.sqlite");
  ASSERT_TRUE(wa_test::MakeOlderBackup(dest));
  // Taken after the trimming and before the merge, with raw keys, so even a renumbered row in
  // another chat would show.
  std::string otherChats = DumpQuery(
      dest, "select * from ZWAMESSAGE where ZCHATSESSION <> 5 order by Z_PK");
  std::string otherSessions = DumpQuery(dest, "select * from ZWACHATSESSION where Z_PK <> 5");

  ASSERT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(wa_test::DanglingReferences(dest), "");
  EXPECT_EQ(wa_test::NaturalDump(dest, false), wa_test::NaturalDump(source, false));
  // New keys start above the counters (Z_MAX 33), not at the highest key left (28).
  EXPECT_EQ(DumpQuery(dest, "select Z_PK from ZWAMESSAGE where Z_PK > 28 order by Z_PK"),
            "Z_PK=34\nZ_PK=35\nZ_PK=36\nZ_PK=37\nZ_PK=38\n");
  // info=1 proves the link both ways: the message points to an info row whose ZMESSAGE holds that
  // message's new key.
  EXPECT_EQ(DumpQuery(dest,
                      "select m.ZSORT, m.ZMEDIAITEM is not null as media, i.ZMESSAGE = m.Z_PK as info "
                      "from ZWAMESSAGE m left join ZWAMESSAGEINFO i on i.Z_PK = m.ZMESSAGEINFO "
                      "where m.Z_PK > 28 order by m.Z_PK"),
            "ZSORT=18|media=0|info=1\nZSORT=19|media=1|info=1\nZSORT=20|media=1|info=1\n"
            "ZSORT=21|media=1|info=1\nZSORT=22|media=1|info=1\n");
  // MakeOlderBackup had set this to 27; it must now hold a key given in this merge, the highest of
  // 34 to 38.
  EXPECT_EQ(DumpQuery(dest, "select ZLASTMESSAGE, ZLASTMESSAGEDATE from ZWACHATSESSION where Z_PK = 5"),
            "ZLASTMESSAGE=38|ZLASTMESSAGEDATE=706027000\n");
  // Chats that received nothing keep every value.
  EXPECT_EQ(DumpQuery(dest, "select * from ZWAMESSAGE where ZCHATSESSION <> 5 order by Z_PK"),
            otherChats);
  EXPECT_EQ(DumpQuery(dest, "select * from ZWACHATSESSION where Z_PK <> 5"), otherSessions);
  // Five messages were added above the old counter: 33 + 5 = 38.
  EXPECT_EQ(QueryInt(dest, "select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAMessage'"), 38);

  // Merging again finds nothing new.
  std::string after = wa_test::Content(dest);
  EXPECT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(wa_test::Content(dest), after);
}


// A newer backup that lost the phone's one chat (the generator used to look
// forever for a chat to put its new messages in): a source with no chats at
// all takes nothing from the destination and adds nothing.
TEST(WhatsAppMerge, ASourceThatLostEveryChatLeavesTheDestinationAsItWas) {
  TempDir dir;
  corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
  p.seed = 9;  // drops the one chat
  p.chats = 1;
  p.messages = 300;
  p.newMessages = 200;
  p.newChats = 0;
  const std::string dest = dir.file("dest.sqlite"), source = dir.file("source.sqlite");
  ASSERT_EQ(corvane_storegen::GenerateWhatsAppPair(p, dest, source), "");
  ASSERT_EQ(QueryInt(source, "select count(*) from ZWACHATSESSION"), 0);
  const std::string before = wa_test::Content(dest);
  EXPECT_EQ(Merge(dest, source), MERGE_OK);
  EXPECT_EQ(wa_test::Content(dest), before);
}
