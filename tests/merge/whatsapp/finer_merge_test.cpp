// The WhatsApp finer merges through the host interface: MergeMessage,
// MergeChatSession and MergeMessageData on small stores in the real schema and
// on the real iOS 15 store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <sqlite3.h>

#include "corvane/Corvane.h"
#include "merge/whatsapp/finer_fixture.h"

using namespace wafine_test;
using corvane_test::DumpDatabase;
using corvane_test::FileExists;
using corvane_test::ProgressRecorder;
using corvane_test::QueryInt;
using corvane_test::ReadFile;
using corvane_test::TempDir;

namespace {

// Destination: a one-to-one chat with two messages and a group (info, two
// members) with one. Source: the same chats under other keys with new
// messages, a new member, a second group and a second one-to-one chat.
void BuildPair(const TempDir& dir, const std::string& dst, const std::string& src) {
  // ASSERT_TRUE returns from BuildPair alone: the Pair constructor and the test that made it go on
  // with half-filled stores, so after a failure in here the later ones of that test mean little.
  // The rows go in through the paths dst and src, which must name the same files as the two names
  // given to MakeEmptyStore.
  wa_test::MakeEmptyStore(dir, "dst/ChatStorage.sqlite");
  ASSERT_TRUE(AddSession(dst, 1, "111@s.whatsapp.net", 0, "Ann"));
  // The group's chat and its ZWAGROUPINFO row point at each other (ZGROUPINFO here, ZCHATSESSION
  // there). ChatView shows a groupowner only when both links agree, so a merge that translates
  // just one of them is noticed.
  ASSERT_TRUE(AddSession(dst, 2, "g1@g.us", 1, "Group One", I(1)));
  ASSERT_TRUE(AddGroupInfo(dst, 1, 2, "alice@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(dst, 1, 2, "alice@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(dst, 2, 2, "bob@s.whatsapp.net"));
  ASSERT_TRUE(AddMessage(dst, 1, 1, Null(), "A1", 100, 0, "hi"));
  ASSERT_TRUE(AddMessage(dst, 2, 1, Null(), "A2", 200, 0, "yo"));
  ASSERT_TRUE(AddMessage(dst, 3, 2, I(1), "G1", 150, 0, "group hi"));
  // Finish must come after the last row. AddMessage puts the key into ZSORT, and Finish replaces
  // it by the place within the chat: G1 has key 3 but is the only message of its chat, so its
  // ZSORT becomes 1. It also sets Z_MAX of WAMessage to 3, from which the tests work out the next
  // key.
  ASSERT_TRUE(Finish(dst));

  // The source's keys start above 100, so none equals a key of the destination. g1 is chat 2 there
  // and 101 here, and a reference copied without translation points at nothing, which
  // DanglingReferences is there to report.
  wa_test::MakeEmptyStore(dir, "src/ChatStorage.sqlite");
  ASSERT_TRUE(AddSession(src, 101, "g1@g.us", 1, "Group One", I(101)));
  ASSERT_TRUE(AddSession(src, 102, "111@s.whatsapp.net", 0, "Ann"));
  ASSERT_TRUE(AddSession(src, 103, "g2@g.us", 1, "Group Two", I(102)));
  ASSERT_TRUE(AddSession(src, 104, "222@s.whatsapp.net", 0, "Ben"));
  ASSERT_TRUE(AddGroupInfo(src, 101, 101, "alice@s.whatsapp.net"));
  ASSERT_TRUE(AddGroupInfo(src, 102, 103, "dave@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(src, 101, 101, "alice@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(src, 102, 101, "bob@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(src, 103, 101, "carol@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(src, 104, 103, "dave@s.whatsapp.net"));
  ASSERT_TRUE(AddMember(src, 105, 103, "erin@s.whatsapp.net"));
  ASSERT_TRUE(AddMessage(src, 201, 102, Null(), "A1", 100, 0, "hi"));
  ASSERT_TRUE(AddMessage(src, 202, 102, Null(), "A2", 200, 0, "yo"));
  ASSERT_TRUE(AddMessage(src, 203, 102, Null(), "A3", 300, 0, "new text"));
  // A4 has a higher key than A3 but an earlier date, so Finish numbers this chat A1=1, A2=2, A4=3,
  // A3=4. The empty text is stored as NULL. Media 301 and info 401 are added further down and
  // point back at message 204; MessageView shows them only if both directions match.
  ASSERT_TRUE(AddMessage(src, 204, 102, Null(), "A4", 250.5, 1, "", I(301), I(401)));
  ASSERT_TRUE(AddMessage(src, 205, 101, I(101), "G1", 150, 0, "group hi"));
  ASSERT_TRUE(AddMessage(src, 206, 101, I(103), "G2", 400, 0, "carol says"));
  ASSERT_TRUE(AddMessage(src, 207, 103, I(104), "H1", 500, 0, "h one"));
  ASSERT_TRUE(AddMessage(src, 208, 103, I(105), "H2", 600.25, 1, "", I(302), I(402)));
  ASSERT_TRUE(AddMessage(src, 209, 104, Null(), "B1", 700, 0, "b one"));
  // B2 has the same text as A2, so a selection by ZTEXT "yo" finds one message that the
  // destination has and one that it lacks.
  ASSERT_TRUE(AddMessage(src, 210, 104, Null(), "B2", 800, 0, "yo"));
  ASSERT_TRUE(AddMedia(src, 301, 204, "a4.jpg"));
  ASSERT_TRUE(AddMedia(src, 302, 208, "h2.jpg"));
  ASSERT_TRUE(AddInfo(src, 401, 204));
  ASSERT_TRUE(AddInfo(src, 402, 208));
  ASSERT_TRUE(AddDataItem(src, 501, 204, 0, "link"));
  ASSERT_TRUE(Finish(src));
}

// The order of the members matters: dst and src are built from dir, so dir has to be initialized
// first. Members are destroyed in reverse, so the merger is gone before the folder object that
// holds its stores. MergeFactory's result is kept as it comes, which is why tests check merger
// against null before using it.
struct Pair {
  TempDir dir;
  std::string dst = dir.file("dst/ChatStorage.sqlite");
  std::string src = dir.file("src/ChatStorage.sqlite");
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP)};
  Pair() {
    // SQLite creates a missing database file but not a missing folder, so both folders are made
    // before BuildPair opens stores in them.
    std::filesystem::create_directories(dir.file("dst"));
    std::filesystem::create_directories(dir.file("src"));
    BuildPair(dir, dst, src);
  }
  // Looks for "temp" beside the destination store. It tells nothing about a merge into a store in
  // another folder, such as the "empty" one used further down.
  bool NoWorkingCopy() const { return !FileExists(dir.file("dst/temp")); }
};

// The exact sequence of reported percentages, compared as a whole: one that is missing, repeated
// or out of order fails the test. MergeMessage and MergeMessageData share this list,
// MergeChatSession has its own, and the stop test below takes its stopping points from both. A
// change to the merger's steps therefore means a change here.
const std::vector<int> kFullMessageProgress = {5, 10, 15, 20, 25, 30, 60, 75, 80, 85, 90, 95, 97, 100};
const std::vector<int> kFullSessionProgress = {5, 10, 15, 40, 75, 80, 85, 90, 95, 97, 100};

// The whole view of the untouched destination pair.
const char* const kDstMessages =
    "id='A1'|chat='111@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=1|date=100|text='hi'\n"
    "id='A2'|chat='111@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=2|date=200|text='yo'\n"
    "id='G1'|chat='g1@g.us'|member='alice@s.whatsapp.net'|media=NULL|info=0|items=NULL|sort=1|date=150|text='group hi'\n";

// The destination's view with lines added, in the view's order (by stanza id).
std::string WithLines(const std::string& view, const std::vector<std::string>& lines) {
  // Each added line must end in a newline of its own, while getline strips it from the lines of
  // the view, so it is put back there. Sorting whole lines gives the query's order because each
  // begins with its stanza id: "id='A3'" lands between A2 and G1. The closing quote sorts before
  // digits and letters, so an id that is the start of another also comes first, as in SQLite's
  // byte order.
  std::vector<std::string> all = lines;
  std::istringstream in(view);
  for (std::string l; std::getline(in, l);) all.push_back(l + "\n");
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& l : all) out += l;
  return out;
}

// Returns the first line from the prefix up to and including its newline, so results can be joined
// and compared with a whole view. The prefix is searched for anywhere in the text, not just at
// line starts; callers include the closing quote, so "id='A3'" cannot match an id such as A30.
std::string Line(const std::string& view, const std::string& prefix) {
  size_t at = view.find(prefix);
  if (at == std::string::npos) return "<no " + prefix + ">";
  return view.substr(at, view.find('\n', at) + 1 - at);
}

// A merge that must not change anything: same bytes, no working copy left.
struct Unchanged {
  // Holds a reference, so the Pair must outlive it. The bytes are read when the object is made:
  // create it after the last change to the destination by the test itself and before the merge.
  // Bytes are stricter than a dump of the rows, since a committed write that leaves the rows equal
  // still moves the change counter in SQLite's file header.
  const Pair& p;
  std::string before = ReadFile(p.dst);
  explicit Unchanged(const Pair& pair) : p(pair) {}
  void Check() const {
    EXPECT_EQ(before, ReadFile(p.dst)) << "destination changed";
    EXPECT_TRUE(p.NoWorkingCopy());
  }
};

TEST(WhatsAppMergeMessage, MessageOfAChatTheDestinationHas) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  ProgressRecorder progress;
  progress.Attach(p.merger.get());
  // Selects A3 alone, so A4, which lies before it in the source, stays behind. A3 has ZSORT 4 in
  // the source and must become 3 here, right after A1=1 and A2=2: the number is worked out for the
  // destination and not copied.
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "ZSTANZAID", "A3"));
  EXPECT_EQ(kFullMessageProgress, progress.values);
  EXPECT_EQ(WithLines(kDstMessages, {"id='A3'|chat='111@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=3|date=300|text='new text'\n"}),
            MessageView(p.dst));
  // Ann's chat now ends in A3, so its ZLASTMESSAGE must have moved on from A2, while the group's
  // line stays as it was.
  EXPECT_EQ(
      "chat='111@s.whatsapp.net'|type=0|groupowner=NULL|members=NULL|last='A3'\n"
      "chat='g1@g.us'|type=1|groupowner='alice@s.whatsapp.net'|members='alice@s.whatsapp.net,bob@s.whatsapp.net'|last='G1'\n",
      ChatView(p.dst));
  EXPECT_EQ("", DanglingReferences(p.dst));
  // The app's own entity number and a real key above the counter.
  EXPECT_EQ(9, QueryInt(p.dst, "select Z_ENT from ZWAMESSAGE where ZSTANZAID='A3'"));
  // The destination's messages had keys 1 to 3, so the new row takes 4 and not its source key 203,
  // and the counter follows it.
  EXPECT_EQ(4, QueryInt(p.dst, "select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'"));
  EXPECT_TRUE(p.NoWorkingCopy());
}

// H2 is the second message of g2 in the source, but H1 is not selected and does not come along, so
// H2 gets ZSORT 1. The chat itself comes complete: dave is brought as a member although only erin
// wrote the message. The two ChatView lines can be equal because H2 is the chat's last message in
// both stores.
TEST(WhatsAppMergeMessage, MessageOfAGroupTheDestinationLacksBringsItsChat) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "ZSTANZAID", "H2"));
  EXPECT_EQ(WithLines(kDstMessages, {"id='H2'|chat='g2@g.us'|member='erin@s.whatsapp.net'|media='h2.jpg'|info=1|items=NULL|sort=1|date=600.25r|text=NULL\n"}),
            MessageView(p.dst));
  EXPECT_EQ(Line(ChatView(p.src), "chat='g2@g.us'"), Line(ChatView(p.dst), "chat='g2@g.us'"));
  EXPECT_EQ("", DanglingReferences(p.dst));
  // The media item arrives whole (reals at full precision, blob bytes).
  const char* media = "select Z_ENT,Z_OPT,ZLATITUDE,ZMEDIAKEY,ZMEDIALOCALPATH from ZWAMEDIAITEM";
  // The destination had no media items, so its query needs no key: a second copy of the item would
  // add a row and break the equality. Z_PK is left out of the columns because it differs between
  // the stores.
  EXPECT_EQ(corvane_test::DumpQuery(p.src, std::string(media) + " where Z_PK=302"),
            corvane_test::DumpQuery(p.dst, media));
  EXPECT_EQ(1, QueryInt(p.dst, "select count(*) from ZWAMESSAGEINFO where ZRECEIPTINFO=x'090807'"));
}

TEST(WhatsAppMergeMessage, SelectionByAnyColumnMergesOnlyWhatIsNew) {
  {  // G1 is there already; G2's sender carol is brought into the existing group.
    Pair p;
    ASSERT_NE(nullptr, p.merger);
    // The value is a key of the source, given as text: 101 is g1 there, while the same chat is 2
    // in the destination. Finding G1 already present does not make the call fail, as G2 is new.
    ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "ZCHATSESSION", "101"));
    EXPECT_EQ(WithLines(kDstMessages, {"id='G2'|chat='g1@g.us'|member='carol@s.whatsapp.net'|media=NULL|info=0|items=NULL|sort=2|date=400|text='carol says'\n"}),
              MessageView(p.dst));
    EXPECT_EQ(
        "chat='g1@g.us'|type=1|groupowner='alice@s.whatsapp.net'|members='alice@s.whatsapp.net,bob@s.whatsapp.net,carol@s.whatsapp.net'|last='G2'\n",
        Line(ChatView(p.dst), "chat='g1@g.us'"));
    // Still two chats: g1 was recognized under its other key and not added a second time.
    EXPECT_EQ(2, QueryInt(p.dst, "select count(*) from ZWACHATSESSION"));
    EXPECT_EQ("", DanglingReferences(p.dst));
  }
  {  // "yo" is A2 (there) and B2 (new, of a chat the destination lacks).
    Pair p;
    // The column is given in lower case and must still be found, as SQLite does not distinguish
    // case in column names.
    ASSERT_EQ(MERGE_OK, p.merger->MergeMessage(p.dst, p.src, "ztext", "yo"));
    EXPECT_EQ(1, QueryInt(p.dst, "select count(*) from ZWAMESSAGE where ZSTANZAID='A2'"));
    // ZSORT is 1 although B2 is second in the source: B1, of the same chat, has another text and
    // is not brought.
    EXPECT_EQ("id='B2'|chat='222@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=1|date=800|text='yo'\n",
              Line(MessageView(p.dst), "id='B2'"));
    EXPECT_EQ("", DanglingReferences(p.dst));
  }
}

// The progress list shows how far each call got. It is empty when the column or the value is
// refused before the first report. Messages that exist or are not found end after 10; a chat that
// exists ends after 5, but one not found after 10. Bad arguments give MERGE_ERR_ABORTED from
// MergeMessage and MERGE_ERR_PARAM from MergeChatSession.
TEST(WhatsAppFinerMerges, NothingNewOrBadSelectionChangesNothing) {
  struct Case {
    bool session;  // MergeChatSession, else MergeMessage
    const char* column;
    const char* value;
    int result;
    std::vector<int> progress;
  };
  // A value can be bound to a statement, so quotes in it are plain text that matches no row;
  // pasted into the SQL, the same value would select every row and the merge would go through. A
  // column name cannot be bound, so one that is not a column of the table has to be refused before
  // a query uses it.
  const Case cases[] = {
      {false, "ZTEXT", "hi", MERGE_ERR_MESSAGE_EXISTS, {5, 10}},  // only A1, which is there
      {false, "ZSTANZAID", "A1", MERGE_ERR_MESSAGE_EXISTS, {5, 10}},
      {false, "ZSTANZAID", "nope", MERGE_ERR_NOT_IN_SOURCE, {5, 10}},
      {false, "ZSTANZAID", "A3' OR '1'='1", MERGE_ERR_NOT_IN_SOURCE, {5, 10}},  // bound, not pasted
      {false, "ZNOSUCHCOLUMN", "A3", MERGE_ERR_ABORTED, {}},
      {false, "ZSTANZAID='A3' OR 1=1 --", "x", MERGE_ERR_ABORTED, {}},
      {false, "ZSTANZAID\" OR \"1", "x", MERGE_ERR_ABORTED, {}},
      {false, "", "A3", MERGE_ERR_ABORTED, {}},
      {false, "ZSTANZAID", "", MERGE_ERR_ABORTED, {}},
      {true, "ZCONTACTJID", "g1@g.us", MERGE_ERR_SESSION_EXISTS, {5}},
      {true, "ZPARTNERNAME", "Ann", MERGE_ERR_SESSION_EXISTS, {5}},
      {true, "ZCONTACTJID", "nobody@g.us", MERGE_ERR_NOT_IN_SOURCE, {5, 10}},
      {true, "ZCONTACTJID", "g2@g.us' OR '1'='1", MERGE_ERR_NOT_IN_SOURCE, {5, 10}},
      {true, "ZNOSUCHCOLUMN", "g2@g.us", MERGE_ERR_PARAM, {}},
      {true, "ZCONTACTJID=ZCONTACTJID --", "x", MERGE_ERR_PARAM, {}},
      {true, "", "g2@g.us", MERGE_ERR_PARAM, {}},
      {true, "ZCONTACTJID", "", MERGE_ERR_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session ? "session " : "message ") + c.column + " = " + c.value);
    // A new pair for each case, so one that does change its destination cannot alter the outcome
    // of the next.
    Pair p;
    ASSERT_NE(nullptr, p.merger);
    Unchanged unchanged(p);
    ProgressRecorder progress;
    progress.Attach(p.merger.get());
    EXPECT_EQ(c.result, c.session ? p.merger->MergeChatSession(p.dst, p.src, c.column, c.value)
                                  : p.merger->MergeMessage(p.dst, p.src, c.column, c.value));
    EXPECT_EQ(c.progress, progress.values);
    unchanged.Check();
  }
  Pair p;
  // The calls below share one pair, which works because each of them has to leave the destination
  // alone; the single check at the end covers them all.
  Unchanged unchanged(p);
  EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessage("", p.src, "ZSTANZAID", "A3"));
  EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessage(p.dst, "", "ZSTANZAID", "A3"));
  // An empty path gives MERGE_ERR_ABORTED, but a path to a destination that is not there gives
  // MERGE_ERR_PARAM. The two codes are not interchangeable for a host that tests for them.
  EXPECT_EQ(MERGE_ERR_PARAM, p.merger->MergeMessage(p.dir.file("none/x.sqlite"), p.src, "ZSTANZAID", "A3"));
  EXPECT_EQ(MERGE_ERR_PARAM, p.merger->MergeChatSession(p.dst, "", "ZCONTACTJID", "g2@g.us"));
  // 14 is SQLITE_CANTOPEN, passed on as it is. The next line matters as much: opening with
  // SQLite's create flag would leave an empty store at the mistyped path.
  EXPECT_EQ(14, p.merger->MergeChatSession(p.dst, p.dir.file("src/none.sqlite"), "ZCONTACTJID", "g2@g.us"));
  EXPECT_FALSE(FileExists(p.dir.file("src/none.sqlite")));
  unchanged.Check();
}

// A source table whose columns cannot be read (here a view left over a
// dropped table) is a failure with SQLite's code and reason, not a table
// without the host's column, which would answer as a bad column name.
TEST(WhatsAppFinerMerges, AColumnCheckThatCannotReadTheSchemaFailsWithItsReason) {
  for (bool session : {false, true}) {
    const char* table = session ? "ZWACHATSESSION" : "ZWAMESSAGE";
    SCOPED_TRACE(table);
    Pair p;
    ASSERT_TRUE(corvane_test::ExecSql(p.src, std::string("alter table ") + table + " rename to Z_GONE;" +
                                                 "create view " + table + " as select * from Z_GONE;" +
                                                 "drop table Z_GONE;"));
    Unchanged unchanged(p);
    EXPECT_EQ(SQLITE_ERROR, session ? p.merger->MergeChatSession(p.dst, p.src, "ZCONTACTJID", "g2@g.us")
                                    : p.merger->MergeMessage(p.dst, p.src, "ZSTANZAID", "A3"));
    const std::string& why = p.merger->LastMergeError();
    EXPECT_NE(std::string::npos, why.find(std::string("reading the columns of ") + table)) << why;
    EXPECT_NE(std::string::npos, why.find("no such table")) << why;
    EXPECT_NE(std::string::npos, why.find(p.src)) << why;
    unchanged.Check();
  }
}

// Unlike MergeMessage with H2, this brings both messages of g2, so they keep the numbers 1 and 2
// that they have in the source.
TEST(WhatsAppMergeChatSession, GroupArrivesWithMembersInfoAndMessages) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  ProgressRecorder progress;
  progress.Attach(p.merger.get());
  ASSERT_EQ(MERGE_OK, p.merger->MergeChatSession(p.dst, p.src, "ZCONTACTJID", "g2@g.us"));
  EXPECT_EQ(kFullSessionProgress, progress.values);
  EXPECT_EQ(WithLines(kDstMessages,
                      {"id='H1'|chat='g2@g.us'|member='dave@s.whatsapp.net'|media=NULL|info=0|items=NULL|sort=1|date=500|text='h one'\n",
                       "id='H2'|chat='g2@g.us'|member='erin@s.whatsapp.net'|media='h2.jpg'|info=1|items=NULL|sort=2|date=600.25r|text=NULL\n"}),
            MessageView(p.dst));
  EXPECT_EQ(Line(ChatView(p.src), "chat='g2@g.us'"), Line(ChatView(p.dst), "chat='g2@g.us'"));
  EXPECT_EQ("", DanglingReferences(p.dst));
  // The destination had chats 1 and 2, so the new one gets key 3 and not 103.
  EXPECT_EQ(3, QueryInt(p.dst, "select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAChatSession'"));
  EXPECT_TRUE(p.NoWorkingCopy());
}

TEST(WhatsAppMergeChatSession, OneToOneChatArrivesWithItsMessages) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  // Selects by the name shown for the chat and not by its JID. Both messages of the chat come, so
  // the last one is B2, as in the source.
  ASSERT_EQ(MERGE_OK, p.merger->MergeChatSession(p.dst, p.src, "ZPARTNERNAME", "Ben"));
  EXPECT_EQ(WithLines(kDstMessages, {"id='B1'|chat='222@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=1|date=700|text='b one'\n",
                 "id='B2'|chat='222@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=2|date=800|text='yo'\n"}),
            MessageView(p.dst));
  EXPECT_EQ("chat='222@s.whatsapp.net'|type=0|groupowner=NULL|members=NULL|last='B2'\n",
            Line(ChatView(p.dst), "chat='222@s.whatsapp.net'"));
  EXPECT_EQ("", DanglingReferences(p.dst));
}

TEST(WhatsAppMergeChatSession, SelectionByAnyColumnMergesOnlyNewChats) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  // g1 (there) and g2 (new) are the source's groups.
  ASSERT_EQ(MERGE_OK, p.merger->MergeChatSession(p.dst, p.src, "ZSESSIONTYPE", "1"));
  // Two chats were there and only g2 is new, which makes three.
  EXPECT_EQ(3, QueryInt(p.dst, "select count(*) from ZWACHATSESSION"));
  EXPECT_EQ(1, QueryInt(p.dst, "select count(*) from ZWACHATSESSION where ZCONTACTJID='g1@g.us'"));
  // g1 keeps its two members: a chat that exists is passed over whole, so carol is not added.
  // Compare MergeMessage with G2, which does bring her into the same group because she is its
  // sender.
  EXPECT_EQ(2, QueryInt(p.dst, "select count(*) from ZWAGROUPMEMBER m join ZWACHATSESSION c on "
                               "c.Z_PK=m.ZCHATSESSION where c.ZCONTACTJID='g1@g.us'"));
  // Three messages before, plus H1 and H2. G2 stays out, as its chat was passed over.
  EXPECT_EQ(5, QueryInt(p.dst, "select count(*) from ZWAMESSAGE"));
  EXPECT_EQ("", DanglingReferences(p.dst));

  // Into an empty store both groups arrive, each with its own members, info
  // and messages, nothing twice.
  std::filesystem::create_directories(p.dir.file("empty"));
  const std::string empty = wa_test::MakeEmptyStore(p.dir, "empty/ChatStorage.sqlite");
  // The same merger now works on another destination, so nothing it keeps from the first merge,
  // such as which chats or keys it has seen, may reach into this one.
  ASSERT_EQ(MERGE_OK, p.merger->MergeChatSession(empty, p.src, "ZSESSIONTYPE", "1"));
  const std::string chats = ChatView(p.src), messages = MessageView(p.src);
  EXPECT_EQ(Line(chats, "chat='g1@g.us'") + Line(chats, "chat='g2@g.us'"), ChatView(empty));
  // Even ZSORT can be compared here, because whole chats arrive in an empty store and keep the
  // numbers 1 and 2 that Finish gave them.
  EXPECT_EQ(Line(messages, "id='G1'") + Line(messages, "id='G2'") + Line(messages, "id='H1'") +
                Line(messages, "id='H2'"),
            MessageView(empty));
  // Alice, bob and carol of g1, dave and erin of g2.
  EXPECT_EQ(5, QueryInt(empty, "select count(*) from ZWAGROUPMEMBER"));
  EXPECT_EQ("", DanglingReferences(empty));
}

// Many chats whose messages interleave (as on a phone), chosen at once, arrive
// exactly as the whole merge brings them.
TEST(WhatsAppMergeChatSession, ManyChatsArriveAsTheWholeMergeBringsThem) {
  TempDir dir;
  const std::string src = wa_test::MakeEmptyStore(dir, "src.sqlite");
  const std::string whole = wa_test::MakeEmptyStore(dir, "whole.sqlite");
  const std::string chosen = wa_test::MakeEmptyStore(dir, "chosen.sqlite");
  // 15000 messages over 300 chats make 50 for each chat.
  const int kChats = 300, kMessages = 15000;
  // Message i goes to chat i%300+1: message 1 to chat 2, 299 to chat 300, 300 to chat 1 and 301 to
  // chat 2 again. Neighbouring keys are thus always in different chats, and the rows of one chat
  // are spread over the whole table. The date is i, so it rises within each chat.
  ASSERT_TRUE(corvane_test::ExecSql(
      src, "with recursive n(i) as (select 1 union all select i+1 from n where i<" + std::to_string(kChats) +
               ") insert into ZWACHATSESSION(Z_PK,Z_ENT,Z_OPT,ZSESSIONTYPE,ZCONTACTJID) "
               "select i,4,1,0,i||'@s.whatsapp.net' from n;"
               "with recursive n(i) as (select 1 union all select i+1 from n where i<" + std::to_string(kMessages) +
               ") insert into ZWAMESSAGE(Z_PK,Z_ENT,Z_OPT,ZCHATSESSION,ZMESSAGETYPE,ZMESSAGEDATE,ZSTANZAID,ZTEXT,ZSORT) "
               "select i,9,1,i%" + std::to_string(kChats) + "+1,0,i,'S'||i,'text of '||i,i from n;"));
  // Replaces the running ZSORT by a number from 1 to 50 in each chat: messages 1, 301, 601 and so
  // on of chat 2 become 1, 2, 3.
  ASSERT_TRUE(Finish(src));
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  ASSERT_NE(nullptr, merger);
  ASSERT_EQ(MERGE_OK, merger->MergeAllData(whole, src));
  // All chats were made with type 0, so this selects every one of them and the result can be held
  // against MergeAllData.
  ASSERT_EQ(MERGE_OK, merger->MergeChatSession(chosen, src, "ZSESSIONTYPE", "0"));
  // Checked apart from the comparison below, which would also pass if both merges lost the same
  // messages.
  EXPECT_EQ(kMessages, QueryInt(chosen, "select count(*) from ZWAMESSAGE"));
  EXPECT_EQ(MessageView(whole), MessageView(chosen));
}

// A message built by the host. The texts are malloc'ed: the merger frees them.
struct HostMessageInput {
  // The map points at these members, so a test can still set in.chat or in.member after
  // construction and the merger sees the new value. For the same reason the object must not be
  // copied: the copy's map would point into the first one. 102 is the source's key of Ann's chat,
  // and a member of 0 ends up as no sender.
  int fromMe = 1, date = 1000, chat = 102, member = 0;
  MessageFieldMap fields;
  explicit HostMessageInput(const char* stanza) {
    // Only the entries made with strdup pass to the merger; the integers stay part of this object
    // and must not be freed. ZFROMJID shows that an optional text may be present and null.
    fields = {{"ZISFROMME", &fromMe}, {"ZMESSAGEDATE", &date}, {"ZCHATSESSION", &chat},
              {"ZGROUPMEMBER", &member}, {"ZSTANZAID", strdup(stanza)}, {"ZTEXT", strdup("from host")},
              {"ZFROMJID", nullptr}, {"ZTOJID", strdup("111@s.whatsapp.net")}};
  }
};

// An insert that fails for another reason than a constraint (here a trigger
// writing to a table that is not there) ends each merge with SQLite's code.
TEST(WhatsAppFinerMerges, AFailedInsertEndsTheMergeWithItsCode) {
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    Pair p;
    ASSERT_NE(nullptr, p.merger);
    // SQLite accepts a trigger that names a table which does not exist and reports the error only
    // when an insert fires it. It is created before the snapshot is taken, so it counts as part of
    // the unchanged destination. H2, the messages of Ben's chat and N9 all go into ZWAMESSAGE and
    // so run into it.
    ASSERT_TRUE(corvane_test::ExecSql(
        p.dst, "create trigger broken after insert on ZWAMESSAGE begin insert into nowhere values(1); end;"));
    Unchanged unchanged(p);
    int rc;
    if (op == 0) {
      rc = p.merger->MergeMessage(p.dst, p.src, "ZSTANZAID", "H2");
    } else if (op == 1) {
      rc = p.merger->MergeChatSession(p.dst, p.src, "ZCONTACTJID", "222@s.whatsapp.net");
    } else {
      HostMessageInput in("N9");
      rc = p.merger->MergeMessageData(p.dst, p.src, in.fields);
    }
    EXPECT_EQ(SQLITE_ERROR, rc);
    unchanged.Check();
  }
}

// Breaks the chain of overflow pages that a row's long text runs into: every
// page of the file filled with `fill` gets an impossible next-page number, so
// reading the columns after that text fails with SQLITE_CORRUPT while every
// other row still reads.
void BreakOverflowChain(const std::string& path, char fill) {
  // An overflow page in SQLite starts with the number of the next page in four bytes, followed by
  // content. Hence a page counts as filled when all its bytes from the fifth on equal the fill
  // character. The last page of the chain is usually filled only in part and is then left alone,
  // so the text must be long enough to fill at least one page.
  std::string bytes = ReadFile(path);
  // Must be the page size of the store. The check below only shows that the file's length is a
  // multiple of it.
  const size_t page = 4096;
  ASSERT_EQ(0u, bytes.size() % page);
  int broken = 0;
  // Starts at the second page, as the first holds the file header and the root of the schema
  // table.
  for (size_t at = page; at < bytes.size(); at += page) {
    // When no other character follows at all, find_first_not_of gives npos, which is larger than
    // any offset, so the page is rightly taken as filled.
    if (bytes.find_first_not_of(fill, at + 4) < at + page) continue;
    bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
    ++broken;
  }
  // Without a broken page the lookup would succeed, and the test would no longer be about a failed
  // read.
  ASSERT_GT(broken, 0);
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // out before the merge opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A reply chosen alone: its parent is looked up in the source when the reply
// is linked. A lookup that fails (here a corrupt page under the parent's row)
// ends the merge with SQLite's code; the reply is not merged without it.
TEST(WhatsAppFinerMerges, AFailedLookupOfAReferencedRowEndsTheMergeWithItsCode) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  // P0 is not selected by the merge below; it is read only because R1 refers to it.
  ASSERT_TRUE(AddMessage(p.src, 150, 102, Null(), "P0", 90, 0, "parent"));
  ASSERT_TRUE(corvane_test::ExecSql(
      p.src, "update ZWAMESSAGE set ZPUSHNAME = replace(hex(zeroblob(15000)), '0', 'Q') where Z_PK = 150;"));
  ASSERT_TRUE(AddMessage(p.src, 211, 102, Null(), "R1", 950, 0, "reply"));
  ASSERT_TRUE(corvane_test::ExecSql(p.src, "update ZWAMESSAGE set ZPARENTMESSAGE = 150 where Z_PK = 211;"));
  // Comes after all the writes to the source: the long text must already lie in its pages, 30000
  // characters of it, or about seven pages. R1 is short and still reads, so the error can only
  // come from the row it refers to.
  BreakOverflowChain(p.src, 'Q');
  Unchanged unchanged(p);
  EXPECT_EQ(SQLITE_CORRUPT, p.merger->MergeMessage(p.dst, p.src, "ZSTANZAID", "R1"));
  unchanged.Check();
}

TEST(WhatsAppMergeMessageData, MessageOfAChatTheDestinationHas) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  HostMessageInput in("N1");
  ProgressRecorder progress;
  progress.Attach(p.merger.get());
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  EXPECT_EQ(kFullMessageProgress, progress.values);
  // The date of 1000 puts the message after A2, so it gets ZSORT 3. The host named chat 102, and
  // the row must hang on the destination's own chat with the same JID.
  EXPECT_EQ("id='N1'|chat='111@s.whatsapp.net'|member=NULL|media=NULL|info=0|items=NULL|sort=3|date=1000|text='from host'\n",
            Line(MessageView(p.dst), "id='N1'"));
  // The data item version, both status columns and the message type are not among the host's
  // fields, yet the new row must have these values. The null ZFROMJID arrives as NULL and not as
  // an empty text.
  EXPECT_EQ(
      "Z_ENT=9|ZISFROMME=1|ZDATAITEMVERSION=2|ZMESSAGESTATUS=8|ZSPOTLIGHTSTATUS=1|ZMESSAGETYPE=0|"
      "ZFROMJID=NULL|ZTOJID='111@s.whatsapp.net'\n",
      corvane_test::DumpQuery(p.dst, "select Z_ENT,ZISFROMME,ZDATAITEMVERSION,ZMESSAGESTATUS,ZSPOTLIGHTSTATUS,"
                                     "ZMESSAGETYPE,ZFROMJID,ZTOJID from ZWAMESSAGE where ZSTANZAID='N1'"));
  EXPECT_EQ("last='N1'\n", corvane_test::DumpQuery(p.dst, "select m.ZSTANZAID last from ZWACHATSESSION c join "
                                                          "ZWAMESSAGE m on m.Z_PK=c.ZLASTMESSAGE where c.Z_PK=1"));
  EXPECT_EQ("", DanglingReferences(p.dst));
}

TEST(WhatsAppMergeMessageData, MessageOfAGroupTheDestinationLacksBringsItsChat) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  HostMessageInput in("N2");
  // Both are keys of the source, as everywhere in the host's fields; the destination has neither
  // chat 103 nor member 105.
  in.chat = 103;    // g2 in the source
  in.member = 105;  // erin
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  EXPECT_EQ("id='N2'|chat='g2@g.us'|member='erin@s.whatsapp.net'|media=NULL|info=0|items=NULL|sort=1|date=1000|text='from host'\n",
            Line(MessageView(p.dst), "id='N2'"));
  // The chat comes with its info and both members, but without H1 and H2, so N2 is its first and
  // last message.
  EXPECT_EQ("chat='g2@g.us'|type=1|groupowner='dave@s.whatsapp.net'|members='dave@s.whatsapp.net,erin@s.whatsapp.net'|last='N2'\n",
            Line(ChatView(p.dst), "chat='g2@g.us'"));
  EXPECT_EQ("", DanglingReferences(p.dst));
}

TEST(WhatsAppMergeMessageData, SenderTheDestinationLacksIsBrought) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  HostMessageInput in("N8");
  in.chat = 101;    // g1, which the destination has
  in.member = 103;  // carol, whom it lacks
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  EXPECT_EQ("id='N8'|chat='g1@g.us'|member='carol@s.whatsapp.net'|media=NULL|info=0|items=NULL|sort=2|date=1000|text='from host'\n",
            Line(MessageView(p.dst), "id='N8'"));
  // Only the member is new: the group is found by its JID, and its members go from two to three.
  EXPECT_EQ(2, QueryInt(p.dst, "select count(*) from ZWACHATSESSION"));
  EXPECT_EQ(3, QueryInt(p.dst, "select count(*) from ZWAGROUPMEMBER"));
  EXPECT_EQ("", DanglingReferences(p.dst));
}

TEST(WhatsAppMergeMessageData, UnknownChatGivesNoChat) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  HostMessageInput in("N3");
  in.chat = 999;
  // The merger frees what it finds in the map, so a text taken out of it has to be freed here
  // first.
  free(in.fields["ZTEXT"]);
  in.fields.erase("ZTEXT");  // a missing text is a null text
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  // A chat key that the source does not know is no error: the message is stored without a chat,
  // and with no chat to be ordered in, its ZSORT is 0.
  EXPECT_EQ("id='N3'|chat=NULL|member=NULL|media=NULL|info=0|items=NULL|sort=0|date=1000|text=NULL\n",
            Line(MessageView(p.dst), "id='N3'"));
  EXPECT_EQ(2, QueryInt(p.dst, "select count(*) from ZWACHATSESSION"));
}

TEST(WhatsAppMergeMessageData, SameBufferTwiceIsFreedOnce) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  HostMessageInput in("N4");
  // Releases the text that the next line drops from the map. Afterwards three fields hold one
  // pointer, and freeing field by field would release the same memory three times.
  free(in.fields["ZTOJID"]);
  in.fields["ZTOJID"] = in.fields["ZTEXT"];
  in.fields["ZFROMJID"] = in.fields["ZTEXT"];
  ASSERT_EQ(MERGE_OK, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  EXPECT_EQ("ZFROMJID='from host'|ZTEXT='from host'|ZTOJID='from host'\n",
            corvane_test::DumpQuery(p.dst, "select ZFROMJID,ZTEXT,ZTOJID from ZWAMESSAGE where ZSTANZAID='N4'"));
}

TEST(WhatsAppMergeMessageData, DuplicateStanzaIdIsRefusedAndBuffersFreed) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  Unchanged unchanged(p);
  HostMessageInput in("A1");  // the destination has A1
  // Refused only for what the destination holds, not for a bad field, so the texts already belong
  // to the merger and the test must not free them.
  EXPECT_EQ(MERGE_ERR_MESSAGE_EXISTS, p.merger->MergeMessageData(p.dst, p.src, in.fields));
  unchanged.Check();  // and AddressSanitizer finds no leak of the three texts
}

TEST(WhatsAppMergeMessageData, MissingRequiredFieldLeavesBuffersToHost) {
  // These five are required. ZTEXT, ZFROMJID and ZTOJID are not in the list: a message may go
  // without them.
  for (const char* key : {"ZISFROMME", "ZMESSAGEDATE", "ZCHATSESSION", "ZGROUPMEMBER", "ZSTANZAID"}) {
    for (bool erase : {true, false}) {
      SCOPED_TRACE(std::string(key) + (erase ? " missing" : " null"));
      Pair p;
      ASSERT_NE(nullptr, p.merger);
      Unchanged unchanged(p);
      HostMessageInput in("N5");
      // Of the required fields only the stanza id is malloc'ed; the others point at members of in
      // and must not reach free.
      if (!strcmp(key, "ZSTANZAID")) free(in.fields[key]);
      if (erase)
        in.fields.erase(key);
      else
        in.fields[key] = nullptr;
      ProgressRecorder progress;
      progress.Attach(p.merger.get());
      // MERGE_ERR_ABORTED alone does not tell who owns the texts. Here the call is refused before
      // its first report and they stay with the host; a merge stopped midway returns the same code
      // after taking them over.
      EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessageData(p.dst, p.src, in.fields));
      EXPECT_TRUE(progress.values.empty());
      unchanged.Check();
      // The test with count keeps the [] operator from adding an entry for an erased key. A null
      // entry does no harm, as free ignores it.
      for (const char* text : {"ZSTANZAID", "ZTEXT", "ZFROMJID", "ZTOJID"})
        if (in.fields.count(text)) free(in.fields[text]);  // still the host's
    }
  }
  Pair p;
  EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessageData(p.dst, p.src, MessageFieldMap()));
  HostMessageInput in("N6");
  // The two refused calls leave the texts alone, which is why one input serves both and is freed
  // by the test afterwards.
  EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessageData("", p.src, in.fields));
  EXPECT_EQ(MERGE_ERR_ABORTED, p.merger->MergeMessageData(p.dst, "", in.fields));
  for (const char* text : {"ZSTANZAID", "ZTEXT", "ZTOJID"}) free(in.fields[text]);
}

TEST(WhatsAppMergeMessageData, UnreadableSourceGivesItsCodeAndFreesBuffers) {
  Pair p;
  ASSERT_NE(nullptr, p.merger);
  Unchanged unchanged(p);
  // Nothing is freed in this test: the fields are complete, so the texts pass to the merger even
  // though the source then cannot be opened.
  HostMessageInput in("N7");
  std::string missing = p.dir.file("src/missing.sqlite");
  EXPECT_EQ(14, p.merger->MergeMessageData(p.dst, missing, in.fields));  // SQLITE_CANTOPEN
  EXPECT_FALSE(FileExists(missing));
  unchanged.Check();
}

// The real store as an older backup: one group chat (with its members, info
// and messages) and the last four messages of the one-to-one chat (with media
// and infos) are missing. Three finer merges bring back exactly those.
TEST(WhatsAppFinerMergesRealStore, BringBackWhatAnOlderBackupLacks) {
  CORVANE_REQUIRE_SHARED();
  TempDir srcDir, dstDir;
  std::string src = corvane_test::CopyFixture("whatsapp/ChatStorage-ios15.sqlite", srcDir, "ChatStorage.sqlite");
  std::string dst = corvane_test::CopyFixture("whatsapp/ChatStorage-ios15.sqlite", dstDir, "ChatStorage.sqlite");
  // Both files start as copies of one store, so what is deleted here is exactly what the merges
  // must restore. Chat 5 gets message 29 as its last one, because the message it pointed to would
  // otherwise be gone.
  ASSERT_TRUE(corvane_test::ExecSql(
      dst,
      "delete from ZWAMEDIAITEM where ZMESSAGE between 30 and 33;"
      "delete from ZWAMESSAGEINFO where ZMESSAGE between 30 and 33;"
      "delete from ZWAMESSAGE where Z_PK between 30 and 33 or ZCHATSESSION=3;"
      "update ZWACHATSESSION set ZLASTMESSAGE=29 where Z_PK=5;"
      "delete from ZWAGROUPMEMBER where ZCHATSESSION=3; delete from ZWAGROUPINFO where ZCHATSESSION=3;"
      "delete from ZWACHATSESSION where Z_PK=3;"));
  const std::string group = "120363043672417929@g.us";
  ASSERT_EQ(4, QueryInt(dst, "select count(*) from ZWACHATSESSION"));
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP));
  ASSERT_NE(nullptr, merger);

  // The last message, with its media item and message info.
  ASSERT_EQ(MERGE_OK, merger->MergeMessage(dst, src, "ZSTANZAID", "3AF4D1015CAD89E4E7A1"));
  const std::string last = "id='3AF4D1015CAD89E4E7A1'";
  // Compared without ZSORT: the three messages before this one are still missing, so its number
  // cannot match the source's yet.
  EXPECT_EQ(Line(MessageView(src, false), last), Line(MessageView(dst, false), last));
  // Its chat's old messages keep their numbers, the gap at 18 included; it follows the last (19) as 20.
  EXPECT_EQ(20, QueryInt(dst, "select ZSORT from ZWAMESSAGE where ZSTANZAID='3AF4D1015CAD89E4E7A1'"));
  // Counts the old messages whose number is no longer Z_PK - 10. Key 29, for example, must still
  // have 19, the number that the new message follows.
  EXPECT_EQ(0, QueryInt(dst, "select count(*) from ZWAMESSAGE where ZCHATSESSION = 5 and Z_PK < 30 and ZSORT <> "
                             "Z_PK - 10"));
  EXPECT_EQ(4, QueryInt(dst, "select count(*) from ZWAMEDIAITEM"));
  // The group, by a column that is not its key.
  ASSERT_EQ(MERGE_OK, merger->MergeChatSession(dst, src, "ZPARTNERNAME", "Med Report 2"));
  EXPECT_EQ(Line(ChatView(src), "chat='" + group + "'"), Line(ChatView(dst), "chat='" + group + "'"));
  // The other three of the one-to-one chat: type 5 also matches the message
  // already brought back, which is not inserted twice.
  ASSERT_EQ(MERGE_OK, merger->MergeMessage(dst, src, "ZMESSAGETYPE", "5"));

  // Every row of every merged table, each column and reference by natural key.
  EXPECT_EQ(wa_test::NaturalDump(src, false), wa_test::NaturalDump(dst, false));
  EXPECT_EQ("", DanglingReferences(dst));
  // Beyond the rows, this checks the structure of the file and that its indexes agree with the
  // tables.
  EXPECT_EQ("integrity_check='ok'\n", corvane_test::DumpQuery(dst, "pragma integrity_check"));
  // Merging again finds nothing new.
  EXPECT_EQ(MERGE_ERR_MESSAGE_EXISTS, merger->MergeMessage(dst, src, "ZMESSAGETYPE", "5"));
  // The same call succeeded above while something was new. The "exists" codes mean that the
  // selection matched, but that nothing in it was left to merge.
  EXPECT_EQ(MERGE_ERR_SESSION_EXISTS, merger->MergeChatSession(dst, src, "ZCONTACTJID", group));
}

}  // namespace
