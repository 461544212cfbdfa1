// The record views, readers and key maps of the WhatsApp merger, and its
// inserters and updaters driven one by one as a finer merge drives them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "merge/db/ValueCell.h"
#include "merge/whatsapp/CMergeWhatsApp.h"
#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

using namespace corvane_test;

TEST(WhatsAppRecords, ReadersFileTheRealStoreUnderNaturalKeys) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string path = wa_test::CopyRealStore(dir, "store.sqlite");
  CMergeWhatsApp m;

  RecordMap<STWhatsAppMessage> messages;
  EXPECT_EQ(m.GetZWAMessage(path, nullptr, {}, messages), 0);
  EXPECT_EQ(messages.size(), 32u);
  const STWhatsAppMessage* msg = messages.at("3AD2D4F6C4FC636222C7");
  EXPECT_EQ(msg->Z_PK, 12);
  EXPECT_EQ(msg->chatJid, "19198887386@s.whatsapp.net");
  EXPECT_EQ(msg->memberKey, "");
  EXPECT_EQ(msg->infoStanzaId, "3AD2D4F6C4FC636222C7");  // its info points back at it
  EXPECT_DOUBLE_EQ(msg->ZMESSAGEDATE, 704735807.221498);
  EXPECT_STREQ(msg->ZTEXT, "I\xE2\x80\x99m here!");

  RecordMap<STWhatsAppChatsession> chats;
  RecordMap<STWhatsAppGroupmember> members;
  RecordMap<STWhatsAppGroupinfo> groups;
  RecordMap<STWhatsAppMediaitem> media;
  RecordMap<STWhatsAppMessageinfo> infos;
  RecordMap<STWhatsAppProfilePicture> pictures;
  RecordMap<STWhatsAppProfilePushname> names;
  RecordMap<STWhatsAppMsgDataitem> items;
  EXPECT_EQ(m.GetZWAChatsession(path, nullptr, {}, chats), 0);
  EXPECT_EQ(m.GetZWAGroupmember(path, nullptr, {}, members), 0);
  EXPECT_EQ(m.GetZWAGroupinfo(path, nullptr, {}, groups), 0);
  EXPECT_EQ(m.GetZWAMediaitem(path, nullptr, {}, media), 0);
  EXPECT_EQ(m.GetZWAMessageinfo(path, infos), 0);
  EXPECT_EQ(m.GetZWAProfilePicture(path, pictures), 0);
  EXPECT_EQ(m.GetZWAProfilePushname(path, names), 0);
  EXPECT_EQ(m.GetZWAMsgDataitem(path, items), 0);
  EXPECT_EQ(chats.size(), 5u);
  EXPECT_EQ(chats.at("120363023356659014@g.us")->ZSESSIONTYPE, 1);
  EXPECT_EQ(members.size(), 8u);
  EXPECT_EQ(members.count("120363023356659014@g.us&205690463334636@lid"), 1u);
  EXPECT_EQ(groups.size(), 4u);
  EXPECT_EQ(media.size(), 7u);
  EXPECT_EQ(LengthPrefixedBlob::DataSize(media.at("3A122E2C181DAD156707")->ZMEDIAKEY), 76u);
  EXPECT_EQ(infos.size(), 21u);
  EXPECT_EQ(pictures.size(), 16u);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(items.size(), 0u);

  // A query of the caller's, its value bound.
  RecordMap<STWhatsAppMessage> ofChat;
  EXPECT_EQ(m.GetZWAMessage(path, "select * from ZWAMESSAGE where ZCHATSESSION = ?", {SQLParam(5)},
                            ofChat),
            0);
  EXPECT_EQ(ofChat.size(), 22u);

  EXPECT_EQ(m.GetTableMaxZPK(path, "ZWAMESSAGE"), 33);
  EXPECT_EQ(m.GetTableMaxZPK(path, "ZWANOSUCHTABLE"), 0);
  EXPECT_EQ(m.GetTableMaxZPK(dir.file("missing.sqlite"), "ZWAMESSAGE"), -1);
  EXPECT_FALSE(FileExists(dir.file("missing.sqlite")));
  // A table whose keys cannot be read is no empty table.
  ASSERT_TRUE(ExecSql(path, "create table ZWAKEYLESS(ZTEXT text)"));
  EXPECT_EQ(m.GetTableMaxZPK(path, "ZWAKEYLESS"), -1);

  // MergeDBMap shares the records; mapClean releases them once.
  RecordMap<STWhatsAppMessage> none = m.MergeDBMap(ofChat, messages);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(m.MergeDBMap(messages, ofChat).size(), 10u);
  for (auto* map : {&messages, &ofChat}) m.mapClean(*map);
  m.mapClean(chats);
  m.mapClean(members);
  m.mapClean(groups);
  m.mapClean(media);
  m.mapClean(infos);
  m.mapClean(pictures);
  m.mapClean(names);
}

TEST(WhatsAppRecords, InsertersAndUpdatersWorkOnAChosenSubset) {
  CORVANE_REQUIRE_SHARED();
  TempDir dir;
  std::string source = wa_test::CopyRealStore(dir, "source.sqlite");
  std::string dest = wa_test::CopyRealStore(dir, "dest.sqlite");
  ASSERT_TRUE(wa_test::MakeOlderBackup(dest));
  CMergeWhatsApp m;
  m.SetDestDBFilePath(dest);
  m.SetSourceDBFilePath(source);

  // The candidates: what the destination lacks.
  RecordMap<STWhatsAppMessage> missing = m.GetMessageMergeData();
  // GetMessageMergeData takes no arguments: it works on the two paths set just above, which
  // therefore have to come first.
  ASSERT_EQ(missing.size(), 5u);

  // Merge two of them with their media items, as a finer merge does.
  m.CreateDestDBtempPath(dest);
  std::string copy = dir.file("temp/dest.sqlite");
  ASSERT_TRUE(FileExists(copy));
  // chosen borrows its two record pointers from missing, so only missing is cleaned at the end.
  RecordMap<STWhatsAppMessage> chosen;
  for (const char* stanza : {"3A1A5A6FE68682AC7045", "3AF4D1015CAD89E4E7A1"})
    chosen[stanza] = missing.at(stanza);
  EXPECT_EQ(m.InsertZWAMessage(copy, chosen), 0);
  RecordMap<STWhatsAppMediaitem> media;
  EXPECT_EQ(m.GetZWAMediaitem(source, "select * from ZWAMEDIAITEM where ZMESSAGE in (31, 33)", {},
                              media),
            0);
  // The media items go in after their messages and before UpDataMIandMG, which can link the two
  // sides only once both have their new keys.
  EXPECT_EQ(m.InsertZWAMediaitem(copy, media), 0);
  // No chat, group or member was added, so empty maps are passed; the steps must accept them and
  // still return 0.
  EXPECT_EQ(m.UpDataCSandGI({}, {}), 0);
  EXPECT_EQ(m.UpDataGroupmember({}, {}), 0);
  EXPECT_EQ(m.UpDataMIandMG(chosen, media), 0);
  EXPECT_EQ(m.UpDataMGChatsession(chosen, {}), 0);
  EXPECT_EQ(m.UpDataMGGroupmember(chosen, {}), 0);
  EXPECT_EQ(m.UpDataChatSessionLsMsg(), 0);
  EXPECT_EQ(m.UpDataPrimaykey(), 0);
  // The records now carry their keys in the destination.
  EXPECT_EQ(chosen.at("3A1A5A6FE68682AC7045")->Z_PK, 34);
  EXPECT_EQ(chosen.at("3AF4D1015CAD89E4E7A1")->Z_PK, 35);
  m.EndEngine();
  m.CoverDestDB(dest);
  // The outcome of covering is asked for separately. The working copy may be removed only after
  // this step, since it is what replaces the destination.
  EXPECT_EQ(m.LastCoverResult(), 0);
  m.RemoveDestDBtempPath();

  EXPECT_EQ(wa_test::DanglingReferences(dest), "");
  EXPECT_EQ(DumpQuery(dest,
                      "select m.Z_PK, m.ZCHATSESSION, m.ZSORT, i.Z_PK as media, "
                      "i.ZMESSAGE from ZWAMESSAGE m left join ZWAMEDIAITEM i on i.Z_PK = m.ZMEDIAITEM "
                      "where m.Z_PK > 28 order by 1"),
            "Z_PK=34|ZCHATSESSION=5|ZSORT=18|media=8|ZMESSAGE=34\n"
            "Z_PK=35|ZCHATSESSION=5|ZSORT=19|media=9|ZMESSAGE=35\n");
  EXPECT_EQ(DumpQuery(dest, "select ZLASTMESSAGE from ZWACHATSESSION where Z_PK = 5"),
            "ZLASTMESSAGE=35\n");
  EXPECT_EQ(QueryInt(dest, "select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAMessage'"), 35);
  m.mapClean(missing);
  m.mapClean(media);
}

// A host that drives several merges through one merger, each on a working
// copy of its own, as the interface's frame has it: make the copy, insert,
// update, put it back, remove it. Each round must write into the copy it
// made and read the source it set, not those of the round before.
TEST(WhatsAppRecords, EachWorkingCopyRoundWritesIntoItsOwnCopyFromItsOwnSource) {
  TempDir dir;
  const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  CMergeWhatsApp m;
  m.SetDestDBFilePath(dest);
  for (const char* jid : {"first@s.whatsapp.net", "second@s.whatsapp.net"}) {
    SCOPED_TRACE(jid);
    const std::string source = wa_test::MakeEmptyStore(dir, std::string(jid) + ".sqlite");
    ASSERT_TRUE(InsertRows(source, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID"},
                           {{int64_t{1}, int64_t{4}, int64_t{1}, std::string(jid)}}));
    m.SetSourceDBFilePath(source);
    RecordMap<STWhatsAppChatsession> missing = m.GetChatsessionMergeData();
    ASSERT_EQ(missing.size(), 1u);
    m.CreateDestDBtempPath(dest);
    const std::string copy = dir.file("temp/dest.sqlite");
    ASSERT_TRUE(FileExists(copy));
    EXPECT_EQ(m.InsertZWAChatsession(copy, missing), 0);
    EXPECT_EQ(m.UpDataPrimaykey(), 0);
    m.CoverDestDB(dest);
    EXPECT_EQ(m.LastCoverResult(), 0);
    m.RemoveDestDBtempPath();
    m.mapClean(missing);
    EXPECT_EQ(QueryInt(dest, "select count(*) from ZWACHATSESSION where ZCONTACTJID = '" + std::string(jid) + "'"),
              1);
  }
  EXPECT_EQ(QueryInt(dest, "select count(*) from ZWACHATSESSION"), 2);
  EXPECT_EQ(QueryInt(dest, "select Z_MAX from Z_PRIMARYKEY where Z_NAME = 'WAChatSession'"), 2);

  // Within one copy, records of a source set later come from that source.
  const std::string other = wa_test::MakeEmptyStore(dir, "other.sqlite");
  ASSERT_TRUE(InsertRows(other, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID"},
                         {{int64_t{1}, int64_t{4}, int64_t{1}, std::string("third@s.whatsapp.net")}}));
  m.CreateDestDBtempPath(dest);
  const std::string copy = dir.file("temp/dest.sqlite");
  RecordMap<STWhatsAppChatsession> none;
  EXPECT_EQ(m.InsertZWAChatsession(copy, none), 0);  // the engine of the source set before
  m.SetSourceDBFilePath(other);
  RecordMap<STWhatsAppChatsession> third = m.GetChatsessionMergeData();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(m.InsertZWAChatsession(copy, third), 0);
  m.mapClean(third);
  EXPECT_EQ(QueryInt(copy, "select count(*) from ZWACHATSESSION where ZCONTACTJID = 'third@s.whatsapp.net'"), 1);
  m.RemoveDestDBtempPath();
}

// An inserter or updater that fails says why, never with the reason of the
// operation before it.
TEST(WhatsAppRecords, AFailedStepTellsItsOwnReason) {
  TempDir dir;
  const std::string dest = wa_test::MakeEmptyStore(dir, "dest.sqlite");
  const std::string source = wa_test::MakeEmptyStore(dir, "source.sqlite");
  ASSERT_TRUE(InsertRows(source, "ZWACHATSESSION", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTACTJID"},
                         {{int64_t{1}, int64_t{4}, int64_t{1}, std::string("a@s.whatsapp.net")}}));
  ASSERT_TRUE(ExecSql(dir.file("notes.txt"), "create table notes(v)"));
  CMergeWhatsApp m;
  ASSERT_NE(m.MergeAllData(dir.file("notes.txt"), source), MERGE_OK);
  ASSERT_NE(m.LastMergeError().find("notes.txt"), std::string::npos) << m.LastMergeError();

  m.SetDestDBFilePath(dest);
  m.SetSourceDBFilePath(source);
  RecordMap<STWhatsAppChatsession> missing = m.GetChatsessionMergeData();
  ASSERT_EQ(missing.size(), 1u);
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_NE(m.InsertZWAChatsession(folder, missing), 0);
  EXPECT_EQ(m.LastMergeError().find("notes.txt"), std::string::npos) << m.LastMergeError();
  EXPECT_NE(m.LastMergeError(), "");
  m.mapClean(missing);
}
