// A whole merge of two small WeChat pairs made by the generator (messages and
// contacts; the source in an iOS backup with its manifest), each file first
// changed by edits from the input (fuzz_edits.h).
#include <filesystem>
#include <set>

#include "corvane/MergeResult.h"
#include "fuzz_merge_util.h"
#include "wechat_gen.h"

namespace {

// A message's key as the merge reads it: CreateTime, MesSvrID, Des, Type as
// 64-bit integers (NULL as 0), and the text's bytes when MesSvrID is 0.
std::set<std::string> Keys(sqlite3* db, const std::string& schema, const std::string& table) {
  std::set<std::string> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      "select CreateTime, MesSvrID, Des, Type, Message from " + schema + "." + fuzz::Quote(table);
  // A table that cannot be read this way gives no keys. On the source side nothing is then asked
  // for; on the destination side all the source's keys count as missing.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string k;
    // sqlite3_column_int64 reads NULL and non-numeric text as 0, and the commas keep 1,23 apart
    // from 12,3.
    for (int i = 0; i < 4; ++i) k += std::to_string(sqlite3_column_int64(st, i)) + ",";
    // Without a server id, two messages of the same second may differ only in their text, so the
    // text joins the key.
    if (sqlite3_column_int64(st, 1) == 0) {
      const unsigned char* m = sqlite3_column_text(st, 4);
      k += m ? std::string(reinterpret_cast<const char*>(m), static_cast<size_t>(sqlite3_column_bytes(st, 4))) : "";
    }
    out.insert(k);
  }
  sqlite3_finalize(st);
  return out;
}

// The functions stored in t hold this, so a Setup must not be copied or moved once built. The
// merges are given the live paths; the template paths are only handed to t beside them.
struct Setup {
  fuzz::Target t;
  std::unique_ptr<CMergeBase> merger{CMergeBase::MergeFactory(MERGE_TYPE_WECHAT)};
  corvane_storegen::WeChatPairFiles live;
  std::string owner;
  Setup() {
    const std::string dir = fuzz::MakeFolder("wechat");
    const corvane_storegen::WeChatPairFiles tmpl = corvane_storegen::WeChatPairLayout(dir + "/template");
    live = corvane_storegen::WeChatPairLayout(dir + "/live");
    corvane_storegen::WeChatGenParams p = corvane_storegen::WeChatGenParams::Small();
    p.conversations = 5;
    p.messagesPerConversation = 8;
    p.extraContacts = 2;
    p.newConversations = 2;
    p.newContacts = 1;
    p.meanNewMessages = 3;
    p.strangerTables = 1;
    p.serverlessShare = 0.2;
    p.nullDesShare = 0.1;
    p.droppedMessageShare = 0.05;
    // The generator returns an error text, empty on success. A failed set-up aborts, since no
    // input could be judged on it.
    if (!corvane_storegen::GenerateWeChatPair(p, tmpl).empty()) std::abort();
    owner = corvane_storegen::WeChatOwnerUserName(p.seed);
    // The live folders must exist before files are copied into them, as the manifest is just
    // below.
    for (const std::string* f : {&live.destMessages, &live.destContacts, &live.sourceMessages, &live.sourceContacts,
                                  &live.sourceManifest})
      std::filesystem::create_directories(std::filesystem::path(*f).parent_path());
    std::filesystem::copy_file(tmpl.sourceManifest, live.sourceManifest);
    t.dest = {{live.destMessages, live.destContacts}, {tmpl.destMessages, tmpl.destContacts}};
    t.source = {{live.sourceMessages, live.sourceContacts}, {tmpl.sourceMessages, tmpl.sourceContacts}};
    t.extraSourceFiles = {live.sourceManifest};
    t.focus = [](const std::string& table) { return table == "Friend" || table.rfind("Chat_", 0) == 0; };
    t.merge = [this] { return merger->MergeAllData(live.DestinationPair(), live.SourcePair()); };
    // A finer merge: a source contact's conversation, the messages of one
    // with a source message's text (or an odd one), or a host-built message.
    t.finer = [this](uint8_t pick, bool*) -> std::function<int()> {
      std::vector<std::string> users;
      // A user counts only when the name is stored as text and the source has its Chat_ table, so
      // the picks below reach real conversations.
      for (const std::string& user : fuzz::Query(live.sourceContacts, "select UsrName from Friend where typeof(UsrName) = 'text'"))
        if (!fuzz::Query(live.sourceMessages, "select 1 from sqlite_master where name = 'Chat_" +
                                                  corvane_storegen::Md5Hex(user) + "'").empty())
          users.push_back(user);
      if (pick % 3 == 0) {
        if (users.empty()) return [] { return 0; };
        // users is captured by value, as the local vector is gone by the time the function runs.
        return [this, users] { return merger->MergeChatSession(live.DestinationPair(), live.SourcePair(), users[0], ""); };
      }
      // The chosen user: a source contact with a conversation, the owner, or an odd name.
      std::string user = pick & 0x80 ? fuzz::OddTexts()[(pick / 3) % fuzz::OddTexts().size()]
                                     : pick & 0x40 || users.empty() ? owner : fuzz::Nth(users, pick / 3);
      const std::string table = "Chat_" + corvane_storegen::Md5Hex(user);
      const std::vector<std::string> texts =
          fuzz::Query(live.sourceMessages, "select cast(Message as text) from " + fuzz::Quote(table) + " order by rowid");
      // The bits are read without regard to pick % 3: 0xA0 is 160, and 160 % 3 is 1, so it gives
      // MergeMessage an odd user (0x80) and an odd text (0x20).
      std::string text = pick & 0x20 ? fuzz::OddTexts()[(pick / 3) % fuzz::OddTexts().size()] : fuzz::Nth(texts, pick / 3);
      if (pick % 3 == 1)
        return [this, user, text] { return merger->MergeMessage(live.DestinationPair(), live.SourcePair(), user, text); };
      int64_t time = fuzz::OddInts()[(pick / 3) % fuzz::OddInts().size()];
      // The cast keeps the low 32 bits, so a wide odd value turns into another one. pick / 6 lets
      // the type differ from the time.
      int32_t type = static_cast<int32_t>(fuzz::OddInts()[(pick / 6) % fuzz::OddInts().size()]);
      int32_t des = pick & 0x10 ? 1 : 0;
      // Without bit 0x08 the table named is the owner's, whatever usrName says, so the two fields
      // may disagree.
      std::string md5 = pick & 0x08 ? table : "Chat_" + corvane_storegen::Md5Hex(owner);
      return [this, user, text, md5, time, type, des]() mutable {
        // fields holds pointers into the lambda's own copies, which is why it is mutable; they are
        // good only during this call.
        MessageFieldMap fields = {{"usrName", user.data()}, {"Message", text.data()}, {"MD5", md5.data()},
                                  {"CreateTime", &time},    {"Type", &type},        {"Des", &des}};
        return merger->MergeMessageData(live.DestinationPair(), live.SourcePair(), fields);
      };
    };
    t.refused = [this] { return !merger->LastRefusedRows().empty(); };
    // Every message of a source conversation the destination has (or now has) is there.
    t.missingKeys = [this] {
      std::vector<std::string> out;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(live.destMessages.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        std::abort();
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "attach ? as s", -1, &st, nullptr);
      // The file: form works because db was opened with SQLITE_OPEN_URI, and mode=ro keeps the
      // source from being written. SQLITE_TRANSIENT makes SQLite copy the path, whose temporary
      // string ends with this statement.
      sqlite3_bind_text(st, 1, ("file:" + live.sourceMessages + "?mode=ro").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
      // The conversations the merge takes: a source contact's, and the owner's.
      // The owner's counts only while its first message has a server id.
      std::set<std::string> taken;
      const std::string own = "Chat_" + corvane_storegen::Md5Hex(owner);
      // A missing or empty table gives no row, so the comparison with "1" fails and the owner's
      // conversation is not asked for.
      if (fuzz::Query(live.sourceMessages, "select ifnull(cast(MesSvrID as integer), 0) > 0 from " + own +
                                               " order by rowid limit 1") == std::vector<std::string>{"1"})
        taken.insert(own);
      {
        sqlite3* c = nullptr;
        if (sqlite3_open_v2(live.sourceContacts.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(c, "select UsrName from Friend", -1, &q, nullptr) == SQLITE_OK)
          while (sqlite3_step(q) == SQLITE_ROW) {
            // Names are taken as raw bytes; NULL becomes the empty name, and its digest is still
            // counted.
            const void* b = sqlite3_column_blob(q, 0);
            const std::string name = b ? std::string(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(q, 0))) : "";
            taken.insert("Chat_" + corvane_storegen::Md5Hex(name));
          }
        sqlite3_finalize(q);
        sqlite3_close(c);
      }
      // A bare _ in like matches any character, so it is escaped. Tables the destination lacks are
      // left out.
      for (const std::string& table :
           fuzz::Strings(db, "select name from s.sqlite_master where type = 'table' and name like 'Chat\\_%' escape '\\'"
                             " and name in (select name from main.sqlite_master where type = 'table')")) {
        if (!taken.count(table)) continue;
        const std::set<std::string> have = Keys(db, "main", table);
        for (const std::string& k : Keys(db, "s", table))
          if (!have.count(k)) out.push_back(table + " " + k.substr(0, 80));
      }
      sqlite3_close(db);
      return out;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and shared by the later ones, merger included, so any state it keeps
  // carries over.
  static Setup s;
  fuzz::Run(s.t, data, size);
  return 0;
}
