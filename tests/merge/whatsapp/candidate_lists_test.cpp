// The lists of what the source has and the destination lacks, which a host
// shows before it merges chosen items; the host owns and frees the records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "merge/whatsapp/CMergeWhatsApp.h"
#include "merge/whatsapp/finer_fixture.h"

using namespace wafine_test;
using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::TempDir;

namespace {

// Each key is followed by a space, so an empty map gives an empty string and two records give "A2
// H2 " with the trailing space the expectations carry.
template <class R>
std::string Keys(const RecordMap<R>& map) {
  std::string out;
  for (const auto& e : map) out += e.first + " ";
  return out;
}

struct Stores {
  TempDir dir;
  std::string dst = dir.file("dst.sqlite"), src = dir.file("src.sqlite");
  std::unique_ptr<CMergeBase> base{CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP)};
  // Borrowed from base and null if the factory returns another type, which is why each test
  // asserts it first. Whoever resets base must fetch this pointer again.
  CMergeWhatsApp* merger = dynamic_cast<CMergeWhatsApp*>(base.get());
  Stores() {
    wa_test::MakeEmptyStore(dir, "dst.sqlite");
    EXPECT_TRUE(AddSession(dst, 1, "111@s.whatsapp.net", 0, "Ann"));
    EXPECT_TRUE(AddMessage(dst, 1, 1, Null(), "A1", 100, 0, "hi"));
    wa_test::MakeEmptyStore(dir, "src.sqlite");
    EXPECT_TRUE(AddSession(src, 7, "111@s.whatsapp.net", 0, "Ann"));
    EXPECT_TRUE(AddSession(src, 8, "g2@g.us", 1, "Group Two"));
    EXPECT_TRUE(AddMember(src, 9, 8, "erin@s.whatsapp.net"));
    EXPECT_TRUE(AddMessage(src, 1, 7, Null(), "A1", 100, 0, "hi"));
    EXPECT_TRUE(AddMessage(src, 2, 7, Null(), "A2", 200, 0, "yo"));
    // A group message: 9 is the member row added above and 4 the info row added below, which
    // points back to message 3.
    EXPECT_TRUE(AddMessage(src, 3, 8, I(9), "H2", 300, 1, "", Null(), I(4)));
    EXPECT_TRUE(AddInfo(src, 4, 3));
  }
  // Both lists as their keys; the records are released as a host does.
  std::string Lists() {
    RecordMap<STWhatsAppChatsession> chats = merger->GetChatsessionMergeData();
    RecordMap<STWhatsAppMessage> messages = merger->GetMessageMergeData();
    std::string out = "chats: " + Keys(chats) + "| messages: " + Keys(messages);
    // The maps hold raw pointers, so the records must be released here; the keys are already
    // copied into out.
    merger->mapClean(chats);
    merger->mapClean(messages);
    return out;
  }
};

TEST(WhatsAppCandidateLists, ListWhatTheDestinationLacks) {
  Stores s;
  ASSERT_NE(nullptr, s.merger);
  const std::string before = ReadFile(s.dst);
  s.merger->SetDestDBFilePath(s.dst);
  s.merger->SetSourceDBFilePath(s.src);
  RecordMap<STWhatsAppMessage> messages = s.merger->GetMessageMergeData();
  ASSERT_EQ("A2 H2 ", Keys(messages));
  const STWhatsAppMessage& h2 = *messages.at("H2");
  EXPECT_EQ("g2@g.us", h2.chatJid);
  EXPECT_EQ("g2@g.us&erin@s.whatsapp.net", h2.memberKey);
  EXPECT_EQ("H2", h2.infoStanzaId);
  EXPECT_EQ(3, h2.Z_PK);  // the row in the source
  // The records outlive the merger; the host releases them record by record.
  s.base.reset();
  // From here on h2 and the pointers in the map dangle, as does s.merger until it is set again
  // below.
  for (auto& e : messages) delete e.second;

  s.base.reset(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  s.merger = dynamic_cast<CMergeWhatsApp*>(s.base.get());
  s.merger->SetDestDBFilePath(s.dst);
  s.merger->SetSourceDBFilePath(s.src);
  EXPECT_EQ("chats: g2@g.us | messages: A2 H2 ", s.Lists());
  EXPECT_EQ(before, ReadFile(s.dst));
  // A store against itself lacks nothing.
  s.merger->SetSourceDBFilePath(s.dst);
  EXPECT_EQ("chats: | messages: ", s.Lists());
}

TEST(WhatsAppCandidateLists, EmptyWhenEitherSideCannotBeRead) {
  Stores s;
  ASSERT_NE(nullptr, s.merger);
  std::filesystem::create_directories(s.dir.file("folder"));
  // A valid SQLite database without the WhatsApp tables: it opens, but the queries have nothing to
  // read.
  ASSERT_TRUE(corvane_test::ExecSql(s.dir.file("other.sqlite"), "create table t(x)"));
  std::ofstream(s.dir.file("text.sqlite")) << "not a database at all, just text";
  const std::string unreadable[] = {s.dir.file("missing.sqlite"), s.dir.file("folder"),
                                    s.dir.file("text.sqlite"), s.dir.file("other.sqlite"), ""};
  for (const std::string& bad : unreadable) {
    SCOPED_TRACE(bad);
    s.merger->SetDestDBFilePath(bad);
    s.merger->SetSourceDBFilePath(s.src);
    // An unreadable destination taken for an empty one would list both chats and A1, A2 and H2.
    EXPECT_EQ("chats: | messages: ", s.Lists());  // not every source record
    s.merger->SetDestDBFilePath(s.dst);
    s.merger->SetSourceDBFilePath(bad);
    EXPECT_EQ("chats: | messages: ", s.Lists());
  }
  // SQLite's default open creates a missing file, so a failed listing could otherwise leave an
  // empty database behind.
  EXPECT_FALSE(FileExists(s.dir.file("missing.sqlite")));
}

}  // namespace
