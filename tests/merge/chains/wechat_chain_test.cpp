// WeChat message and contact databases of several phones of one account
// merged into one another over the years, and the finer merges held against
// the whole merge.
#include <gtest/gtest.h>

#include <filesystem>

#include "merge/chains/chain_check.h"
#include "merge/wechat/wechat_stores.h"
#include "wechat_gen.h"

using chain_test::App;
using chain_test::KeyedQuery;
using chain_test::KeyedRows;
using chain_test::TextColumn;
using corvane_test::TempDir;

namespace {

struct Files {
  std::string messages, contacts;
};

Files Split(const std::string& pair) {
  const size_t at = pair.find("^#^#");
  return {pair.substr(0, at), pair.substr(at + 4)};
}

bool IsConversationTable(const std::string& name) {
  if (name.size() != 37 || name.compare(0, 5, "Chat_") != 0) return false;
  for (size_t i = 5; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
  return true;
}

// The account's folder md5 as the backup's Manifest.db beside the messages
// (two folders up) names it; empty for a side outside a backup.
std::string OwnerMd5(const std::string& messages) {
  const std::string manifest = std::filesystem::path(messages).parent_path().parent_path().string() + "/Manifest.db";
  if (!corvane_test::FileExists(manifest)) return "";
  for (const std::string& path : TextColumn(manifest, "select relativePath from Files"))
    if (path.size() == 10 + 32 + 23 && path.compare(0, 10, "Documents/") == 0 &&
        path.compare(42, 23, "/DB/WCDB_Contact.sqlite") == 0)
      return path.substr(10, 32);
  return "";
}

// The conversation tables that hold messages: all of them, or those a
// merge takes from this side as its source: those of a Friend row's user and
// the owner's own (docs/wechat.md), not a stranger's.
std::vector<std::string> Conversations(const Files& f, bool asSource = true) {
  std::set<std::string> names;
  for (const std::string& user : TextColumn(f.contacts, "select userName from Friend"))
    names.insert("Chat_" + corvane_storegen::Md5Hex(user));
  const std::string owner = OwnerMd5(f.messages);
  if (!owner.empty()) names.insert("Chat_" + owner);
  std::vector<std::string> out;
  for (const std::string& t : TextColumn(f.messages, "select name from sqlite_master where type = 'table'"))
    if (IsConversationTable(t) && (!asSource || names.count(t)) &&
        corvane_test::QueryInt(f.messages, "select count(*) from \"" + t + "\"") > 0)
      out.push_back(t);
  return out;
}

// Rows by natural key (docs/wechat.md): a message by its table, CreateTime,
// MesSvrID, Des and Type (each a 64-bit integer, NULL as 0), and its text's
// bytes where MesSvrID is 0; a contact by its user name. Every value but the
// message's local id is compared. As a source: only what a merge takes.
KeyedRows ReadWeChat(const std::string& pair, bool asSource) {
  const Files f = Split(pair);
  std::vector<KeyedQuery> messages;
  auto num = [&](const std::string& c) { return "cast(ifnull(t." + c + ", 0) as integer)"; };
  const std::vector<std::string> conversations = Conversations(f, asSource);
  for (const std::string& table : conversations) {
    std::string sql = "select '" + table + "' || '|' || " + num("CreateTime") + " || '|' || " + num("MesSvrID") +
                      " || '|' || " + num("Des") + " || '|' || " + num("Type") + " || case when " + num("MesSvrID") +
                      " = 0 then '|' || ifnull(hex(cast(t.Message as blob)), '') else '' end";
    for (const std::string& c : corvane_test::ColumnNames(f.messages, table))
      if (c != "MesLocalID") sql += ", t.\"" + c + "\"";
    messages.push_back({"messages", sql + " from \"" + table + "\" t"});
  }
  KeyedRows rows = chain_test::ReadKeyed(f.messages, messages);
  // The contacts of those conversations (a contact without one is not merged).
  std::set<std::string> tables(conversations.begin(), conversations.end());
  std::string friends = "select t.userName";
  for (const std::string& c : corvane_test::ColumnNames(f.contacts, "Friend")) friends += ", t.\"" + c + "\"";
  KeyedRows contacts = chain_test::ReadKeyed(f.contacts, {{"Friend", friends + " from Friend t"}});
  for (const std::string& user : TextColumn(f.contacts, "select userName from Friend"))
    if (!asSource || tables.count("Chat_" + corvane_storegen::Md5Hex(user))) {
      const std::string key = "'" + user + "'";
      rows["Friend"][key] = contacts["Friend"][key];
    }
  return rows;
}

// Every conversation table's AUTOINCREMENT counter at or above its keys.
std::map<std::string, int64_t> WeChatInvariants(const std::string& pair) {
  const Files f = Split(pair);
  int64_t low = 0;
  for (const std::string& table : Conversations(f, false))
    low += corvane_test::QueryInt(f.messages, "select count(*) from sqlite_sequence where name = '" + table +
                                                  "' and seq < (select ifnull(max(MesLocalID), 0) from \"" + table +
                                                  "\")");
  return {{"sqlite_sequence below the local ids", low}};
}

KeyedRows ReadAll(const std::string& pair) { return ReadWeChat(pair, false); }
KeyedRows ReadTaken(const std::string& pair) { return ReadWeChat(pair, true); }

std::string EveryRowOfBoth(const std::string& pair) {
  const Files f = Split(pair);
  return chain_test::EveryRow(f.messages) + chain_test::EveryRow(f.contacts);
}

App WeChat() { return {4, ReadAll, WeChatInvariants, ReadTaken, EveryRowOfBoth}; }

corvane_storegen::WeChatGenParams Params(uint64_t seed) {
  corvane_storegen::WeChatGenParams p = corvane_storegen::WeChatGenParams::Small();
  p.seed = seed;
  p.conversations = 8;
  p.messagesPerConversation = 30;
  return p;
}

// A side copied into an iOS backup of the account whose folder is ownerMd5,
// as the newer backups are: any side of a chain can then be a source whose
// owner's conversation is found.
std::string IntoBackup(const TempDir& dir, const std::string& name, const std::string& pair,
                       const std::string& ownerMd5) {
  const Files from = Split(pair);
  wechat_test::Side side = wechat_test::MakeBackupSide(dir, name, ownerMd5);
  std::filesystem::remove(side.messages);
  std::filesystem::remove(side.contacts);
  EXPECT_TRUE(chain_test::Snapshot(from.messages, side.messages));
  EXPECT_TRUE(chain_test::Snapshot(from.contacts, side.contacts));
  return side.Pair();
}

// The phones of one account: A, a newer backup of A (new messages, new
// conversations, a few deleted), B (the same conversations with other new
// messages) and C (other conversations). All in backups naming the account.
std::map<std::string, std::string> MakeStores(const TempDir& dir, uint64_t seed) {
  const std::string owner = corvane_storegen::Md5Hex(corvane_storegen::WeChatOwnerUserName(seed));
  const auto a = corvane_storegen::WeChatPairLayout(dir.file("gen-a"));
  EXPECT_EQ("", corvane_storegen::GenerateWeChatPair(Params(seed), a));
  corvane_storegen::WeChatGenParams other = Params(seed);
  other.meanNewMessages = 9;
  other.droppedMessageShare = 0.05;
  other.activeShare = 0.5;
  const auto b = corvane_storegen::WeChatPairLayout(dir.file("gen-b"));
  EXPECT_EQ("", corvane_storegen::GenerateWeChatPair(other, b));
  const auto c = corvane_storegen::WeChatPairLayout(dir.file("gen-c"));
  EXPECT_EQ("", corvane_storegen::GenerateWeChatPair(Params(seed + 1), c));
  return {{"A", IntoBackup(dir, "A", a.DestinationPair(), owner)},
          {"A2", a.SourcePair()},
          {"B", b.SourcePair()},
          {"C", IntoBackup(dir, "C", c.DestinationPair(), owner)}};
}

class WeChatChain : public testing::TestWithParam<uint64_t> {};

TEST_P(WeChatChain, EveryStepHoldsTheUnionAndTheStoresBookkeeping) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  chain_test::ExpectSoundStores(WeChat(), stores);
  chain_test::RunChain(WeChat(), stores);
}

TEST_P(WeChatChain, OrderOfMergingDoesNotChangeTheResult) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, GetParam());
  const std::string other = IntoBackup(dir, "C-other", stores["C"], OwnerMd5(Split(stores["C"]).messages));
  chain_test::ExpectOrderDoesNotMatter(WeChat(), stores["C"], other, stores["A2"], stores["B"]);
}

TEST_P(WeChatChain, MergingAMergedStoreBackChangesNothingTheSecondTime) {
  TempDir dir;
  chain_test::ExpectMergingBackSettles(WeChat(), MakeStores(dir, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, WeChatChain, testing::Values(uint64_t{11}, uint64_t{40}));

// The finer merges: every contact's conversation of the source with
// MergeChatSession gives the whole merge's rows but the owner's conversation
// (only the whole merge looks the owner up); every text of every
// conversation with MergeMessage gives a part of them (a message without a
// text cannot be chosen). A whole merge after them gives the whole merge's
// rows.
class WeChatFiner : public testing::TestWithParam<chain_test::FinerCase> {};

TEST_P(WeChatFiner, OneByOneGivesTheWholeMergesRows) {
  const chain_test::FinerCase& c = GetParam();
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, 11);
  // A fresh install: the contacts table, empty, and no conversation table.
  stores["empty"] = wechat_test::MakeSide(dir, "empty").Pair();
  // One that has synced the contacts, other values of them among them.
  stores["contacts"] = wechat_test::MakeSide(dir, "contacts").Pair();
  ASSERT_TRUE(corvane_test::ExecSql(Split(stores["contacts"]).contacts,
                                    "ATTACH '" + Split(stores[c.source]).contacts +
                                        "' AS s; INSERT INTO Friend SELECT * FROM s.Friend;"
                                        " UPDATE Friend SET type = type + 1 WHERE rowid % 2 = 0;"));
  // (Every store is the one account's; the empty one lies in its backup too.)
  const std::string ownerMd5 = OwnerMd5(Split(stores["A"]).messages);
  ASSERT_FALSE(ownerMd5.empty());
  const std::string whole = IntoBackup(dir, "whole", stores[c.dest], ownerMd5);
  const std::string finer = IntoBackup(dir, "finer", stores[c.dest], ownerMd5);
  const std::string& src = stores[c.source];
  const Files s = Split(src);
  auto m = chain_test::NewMerger(4);
  ASSERT_EQ(0, m->MergeAllData(whole, src));
  for (const std::string& user : TextColumn(s.contacts, "select userName from Friend")) {
    const std::string table = "Chat_" + corvane_storegen::Md5Hex(user);
    if (c.finer == chain_test::Finer::kEachChat) {
      int rc = m->MergeChatSession(finer, src, user, "");
      EXPECT_EQ(0, rc) << user << ": " << m->LastMergeError();
      continue;
    }
    if (corvane_test::QueryInt(s.messages, "select count(*) from sqlite_master where name = '" + table + "'") != 1)
      continue;
    for (const std::string& text :
         TextColumn(s.messages, "select distinct Message from \"" + table + "\" where Message is not null")) {
      int rc = m->MergeMessage(finer, src, user, text);
      EXPECT_EQ(0, rc) << user << ": " << m->LastMergeError();
    }
  }
  KeyedRows a = ReadAll(finer), b = ReadAll(whole);
  // The owner's conversation is the whole merge's alone (no Friend row names it).
  const std::string ownerTable = "'Chat_" + ownerMd5;
  for (KeyedRows* rows : {&a, &b})
    for (auto it = (*rows)["messages"].begin(); it != (*rows)["messages"].end();)
      it = it->first.compare(0, ownerTable.size(), ownerTable) == 0 ? (*rows)["messages"].erase(it) : std::next(it);
  EXPECT_TRUE(chain_test::SameByKey(a, b, {}, c.finer == chain_test::Finer::kEachMessage));

  chain_test::ExpectWholeMergeCompletes(WeChat(), finer, whole, src);
}

std::vector<chain_test::FinerCase> WeChatFinerCases() {
  std::vector<chain_test::FinerCase> out = chain_test::FinerCases();
  out.push_back({"EachChatIntoStoreWithTheContactsOnly", chain_test::Finer::kEachChat, "contacts", "A2"});
  out.push_back({"EachMessageIntoStoreWithTheContactsOnly", chain_test::Finer::kEachMessage, "contacts", "B"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, WeChatFiner, testing::ValuesIn(WeChatFinerCases()), chain_test::FinerCaseName);

// MergeMessageData makes no conversation: into a fresh install every
// message of the source is refused (10005) and the files stay as they were.
// Once MergeChatSession has brought the conversations, every message of
// theirs that never went through the server is there already and none is
// added again. A whole merge after either gives the whole merge's rows.
TEST(WeChatFinerIntoAFreshInstall, MergeMessageDataMakesNoConversationAndAddsNothingTwice) {
  TempDir dir;
  std::map<std::string, std::string> stores = MakeStores(dir, 11);
  const std::string ownerMd5 = OwnerMd5(Split(stores["A"]).messages);
  const std::string& src = stores["A2"];
  const Files s = Split(src);
  const std::string fresh = IntoBackup(dir, "fresh", wechat_test::MakeSide(dir, "empty").Pair(), ownerMd5);
  const std::string whole = IntoBackup(dir, "whole", fresh, ownerMd5);
  auto m = chain_test::NewMerger(4);
  ASSERT_EQ(0, m->MergeAllData(whole, src)) << m->LastMergeError();

  struct Described {
    std::string user, text, table;
    int64_t createTime;
    int32_t type, des;
    bool local;  // MesSvrID 0
  };
  std::vector<Described> described;
  for (const std::string& user : TextColumn(s.contacts, "select userName from Friend")) {
    const std::string table = "Chat_" + corvane_storegen::Md5Hex(user);
    if (corvane_test::QueryInt(s.messages, "select count(*) from sqlite_master where name = '" + table + "'") != 1)
      continue;
    const std::string from = " from \"" + table + "\" where ifnull(Message, '') != '' order by MesLocalID";
    const std::vector<std::string> texts = TextColumn(s.messages, "select Message" + from);
    const std::vector<std::string> rest = TextColumn(
        s.messages, "select ifnull(CreateTime, 0) || ' ' || ifnull(Type, 0) || ' ' || ifnull(Des, 0) || ' ' || "
                    "(ifnull(MesSvrID, 0) = 0)" + from);
    ASSERT_EQ(texts.size(), rest.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      Described d{user, texts[i], table, 0, 0, 0, false};
      std::istringstream in(rest[i]);
      int local = 0;
      in >> d.createTime >> d.type >> d.des >> local;
      d.local = local != 0;
      described.push_back(d);
    }
  }
  ASSERT_FALSE(described.empty());
  ASSERT_TRUE(std::any_of(described.begin(), described.end(), [](const Described& d) { return d.local; }));
  auto mergeData = [&](const std::string& dest, Described d) {
    MessageFieldMap fields = {{"usrName", &d.user[0]},     {"Message", &d.text[0]}, {"MD5", &d.table[0]},
                              {"CreateTime", &d.createTime}, {"Type", &d.type},     {"Des", &d.des}};
    return m->MergeMessageData(dest, src, fields);
  };

  const std::string refused = IntoBackup(dir, "refused", fresh, ownerMd5);
  const std::string folder = std::filesystem::path(Split(refused).messages).parent_path().parent_path().string();
  const auto before = wechat_test::FilesUnder(folder);
  for (const Described& d : described) EXPECT_EQ(10005, mergeData(refused, d)) << d.user << ": " << d.text;
  EXPECT_EQ(before, wechat_test::FilesUnder(folder));
  chain_test::ExpectWholeMergeCompletes(WeChat(), refused, whole, src);

  const std::string chats = IntoBackup(dir, "chats", fresh, ownerMd5);
  for (const std::string& user : TextColumn(s.contacts, "select userName from Friend"))
    EXPECT_EQ(0, m->MergeChatSession(chats, src, user, "")) << user << ": " << m->LastMergeError();
  const std::string once = EveryRowOfBoth(chats);
  for (const Described& d : described) {
    if (d.local) {
      EXPECT_EQ(0, mergeData(chats, d)) << d.user << ": " << d.text << " " << m->LastMergeError();
    }
  }
  EXPECT_EQ(once, EveryRowOfBoth(chats));
  chain_test::ExpectWholeMergeCompletes(WeChat(), chats, whole, src);
}

}  // namespace
