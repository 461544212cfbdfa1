#include "support/conformance_stores.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "messages_gen.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"

namespace fs = std::filesystem;
using corvane_test::DumpDatabase;
using corvane_test::DumpQuery;
using corvane_test::DumpTable;
using corvane_test::ExecSql;
using corvane_test::QueryInt;

namespace conformance {

namespace {

// The first column of every row of sql on path, with other attached as "s".
std::vector<std::string> Column(const std::string& path, const std::string& other,
                                const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (!other.empty()) {
    sqlite3_prepare_v2(db, "attach database ? as s", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, other.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "cannot attach " << other;
    sqlite3_finalize(st);
    st = nullptr;
  }
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string First(const std::string& path, const std::string& other, const std::string& sql) {
  std::vector<std::string> all = Column(path, other, sql);
  if (all.empty()) ADD_FAILURE() << "no row: " << sql;
  return all.empty() ? std::string() : all.front();
}

std::string Lit(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Where each app's files lie inside a case's folder.
struct Layout {
  std::vector<std::string> destFiles, sourceFiles;
  std::string dest, source;  // the arguments, relative
};

Layout LayoutOf(int type) {
  switch (type) {
    case MERGE_TYPE_WHATSAPP:
      return {{"dst/ChatStorage.sqlite"}, {"src/ChatStorage.sqlite"}, "dst/ChatStorage.sqlite",
              "src/ChatStorage.sqlite"};
    case MERGE_TYPE_MESSAGES:
      return {{"dst/sms.db"}, {"src/sms.db"}, "dst/sms.db", "src/sms.db"};
    case MERGE_TYPE_WECHAT: {
      corvane_storegen::WeChatPairFiles f = corvane_storegen::WeChatPairLayout("");
      auto rel = [](const std::string& p) { return p.substr(p.find_first_not_of('/')); };
      return {{rel(f.destMessages), rel(f.destContacts)},
              {rel(f.sourceMessages), rel(f.sourceContacts)},
              rel(f.destMessages) + "^#^#" + rel(f.destContacts),
              rel(f.sourceMessages) + "^#^#" + rel(f.sourceContacts)};
    }
    default:
      return {{"dst/session.db"}, {"src/session.db"}, "dst/session.db", "src/session.db"};
  }
}

std::string Under(const std::string& folder, const std::string& arg) {
  const size_t sep = arg.find("^#^#");
  if (sep == std::string::npos) return folder + "/" + arg;
  return folder + "/" + arg.substr(0, sep) + "^#^#" + folder + "/" + arg.substr(sep + 4);
}

using corvane_test::kSessionTable;

void MakeSessionPair(const std::string& dest, const std::string& source) {
  const std::vector<std::string> columns = {"UsrName",    "CreateTime", "unreadcount", "ConIntRes1",
                                            "ConIntRes2", "ConStrRes1", "ConStrRes2"};
  auto rows = [](int from, int to) {
    std::vector<corvane_test::Row> out;
    for (int i = from; i < to; ++i) {
      corvane_test::Blob blob{{0x0a, static_cast<unsigned char>(i), 0xff, 0x00}};
      out.push_back({"wxid_" + std::to_string(i), int64_t{1700000000} + i * 61, int64_t{i % 3},
                     int64_t{i % 2}, int64_t{0}, "session " + std::to_string(i), blob});
    }
    return out;
  };
  corvane_test::CreateDb(dest, kSessionTable);
  corvane_test::InsertRows(dest, "SessionAbstract", columns, rows(0, 30));
  corvane_test::CreateDb(source, kSessionTable);
  corvane_test::InsertRows(source, "SessionAbstract", columns, rows(10, 45));
}

// What a finer merge of each app is asked for, chosen from the generated pair.
struct Choice {
  std::string message, chat;  // WhatsApp stanza id and chat JID, iOS Messages guid and chat identifier
  int32_t chatKey = 0, memberKey = 0, handle = 0;
  std::string user, text;     // WeChat: a conversation with a new message, and its text
  std::string newUser;        // WeChat: a conversation only the source has
};

void Choose(int type, const std::string& folder, Choice& c) {
  const Layout l = LayoutOf(type);
  const std::string dst = folder + "/" + l.destFiles.front(), src = folder + "/" + l.sourceFiles.front();
  if (type == MERGE_TYPE_WHATSAPP) {
    // A group chat only the source has (it brings its members and group
    // info), and a message of it sent by a member.
    c.chat = First(dst, src,
                   "select ZCONTACTJID from s.ZWACHATSESSION where ZCONTACTJID not in (select "
                   "ZCONTACTJID from main.ZWACHATSESSION where ZCONTACTJID is not null) order by "
                   "ZGROUPINFO is null, Z_PK limit 1");
    c.chatKey = std::atoi(First(dst, src, "select Z_PK from s.ZWACHATSESSION where ZCONTACTJID = " +
                                              Lit(c.chat)).c_str());
    const std::string chatKey = std::to_string(c.chatKey);
    c.message = First(dst, src,
                      "select ZSTANZAID from s.ZWAMESSAGE where ZCHATSESSION = " + chatKey +
                          " and ZSTANZAID is not null order by ZGROUPMEMBER is null, Z_PK limit 1");
    std::vector<std::string> member = Column(
        dst, src, "select Z_PK from s.ZWAGROUPMEMBER where ZCHATSESSION = " + chatKey + " limit 1");
    c.memberKey = member.empty() ? 0 : std::atoi(member.front().c_str());
  } else if (type == MERGE_TYPE_MESSAGES) {
    c.chat = First(dst, src,
                   "select chat_identifier from s.chat where guid not in (select guid from main.chat) "
                   "order by ROWID limit 1");
    c.message = First(dst, src,
                      "select m.guid from s.message m join s.chat_message_join j on j.message_id = "
                      "m.ROWID join s.chat c on c.ROWID = j.chat_id where c.chat_identifier = " +
                          Lit(c.chat) + " and m.guid not in (select guid from main.message) limit 1");
    c.handle = std::atoi(First(dst, src,
                               "select ROWID from s.handle where id not in (select id from "
                               "main.handle) order by ROWID limit 1").c_str());
  } else if (type == MERGE_TYPE_WECHAT) {
    const std::string dstContacts = folder + "/" + l.destFiles.back();
    const std::string srcContacts = folder + "/" + l.sourceFiles.back();
    for (const std::string& user :
         Column(srcContacts, "", "select userName from Friend order by userName")) {
      const std::string table = "Chat_" + corvane_storegen::Md5Hex(user);
      auto has = [&](const std::string& schema) {
        return !Column(dst, src, "select name from " + schema + ".sqlite_master where name = " +
                                     Lit(table)).empty();
      };
      const bool inDest = has("main"), inSource = has("s");
      if (inDest && inSource && c.user.empty()) {
        std::vector<std::string> text =
            Column(dst, src,
                   "select Message from s.\"" + table + "\" where Type = 1 and Message is not null "
                   "and Message <> '' and Message not in (select Message from main.\"" + table +
                       "\" where Message is not null) order by MesLocalID limit 1");
        if (!text.empty()) {
          c.user = user;
          c.text = text.front();
        }
      }
      if (!inDest && inSource && c.newUser.empty() &&
          Column(dstContacts, "", "select userName from Friend where userName = " + Lit(user)).empty()) {
        c.newUser = user;
      }
    }
    if (c.user.empty() || c.newUser.empty()) ADD_FAILURE() << "the WeChat pair offers no choice";
  }
}

struct Generated {
  std::unique_ptr<corvane_test::TempDir> dir;
  Choice choice;
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

// The pair of an app, generated once per program.
const Generated& GeneratedPair(int type) {
  static std::map<int, Generated> cache;
  std::lock_guard<std::mutex> lock(CacheMutex());
  Generated& g = cache[type];
  if (g.dir) return g;
  g.dir = std::make_unique<corvane_test::TempDir>();
  const std::string folder = g.dir->path();
  const Layout l = LayoutOf(type);
  std::string err;
  if (type == MERGE_TYPE_WECHAT) {
    err = corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(),
                                               corvane_storegen::WeChatPairLayout(folder));
  } else {
    for (const std::string& f : {l.destFiles.front(), l.sourceFiles.front()}) {
      fs::create_directories(fs::path(folder + "/" + f).parent_path());
    }
    const std::string dst = folder + "/" + l.destFiles.front(), src = folder + "/" + l.sourceFiles.front();
    if (type == MERGE_TYPE_WHATSAPP) {
      err = corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(), dst, src);
    } else if (type == MERGE_TYPE_MESSAGES) {
      err = corvane_storegen::GenerateMessagesPair(corvane_storegen::MessagesGenParams::Small(), dst, src);
    } else {
      MakeSessionPair(dst, src);
    }
  }
  if (!err.empty()) ADD_FAILURE() << "generating the pair of type " << type << ": " << err;
  // Every file alone, in rollback mode: a case sets the mode it runs in.
  for (const auto& list : {l.destFiles, l.sourceFiles}) {
    for (const std::string& f : list) ExecSql(folder + "/" + f, "pragma journal_mode=delete");
  }
  Choose(type, folder, g.choice);
  return g;
}

}  // namespace

const char* OpName(Op op) {
  switch (op) {
    case Op::kWhole: return "MergeAllData";
    case Op::kMessage: return "MergeMessage";
    case Op::kChat: return "MergeChatSession";
    case Op::kData: return "MergeMessageData";
  }
  return "?";
}

const char* JournalName(Journal journal) { return journal == Journal::kWal ? "Wal" : "Rollback"; }

std::string CaseName(const OpCase& c) {
  const char* app = c.type == MERGE_TYPE_WHATSAPP  ? "WhatsApp"
                    : c.type == MERGE_TYPE_MESSAGES ? "Messages"
                    : c.type == MERGE_TYPE_WECHAT   ? "WeChat"
                                                    : "WeChatSession";
  return std::string(app) + "_" + OpName(c.op);
}

void PrintTo(const OpCase& c, std::ostream* os) { *os << CaseName(c); }
void PrintTo(Journal journal, std::ostream* os) { *os << JournalName(journal); }

const std::vector<OpCase>& AllOperations() {
  static const std::vector<int> wechat = {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                                          55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
  static const std::vector<OpCase> all = {
      {MERGE_TYPE_WHATSAPP, Op::kWhole,
       {3, 6, 9, 12, 18, 21, 24, 27, 30, 35, 40, 45, 50, 55, 60, 65, 67, 70, 75, 80, 85, 90, 95, 100},
       {{75, {80}}},
       100},
      {MERGE_TYPE_WHATSAPP, Op::kMessage,
       {5, 10, 15, 20, 25, 30, 60, 75, 80, 85, 90, 95, 97, 100},
       {{10, {15}}, {60, {80}}, {75, {80}}},
       100},
      {MERGE_TYPE_WHATSAPP, Op::kChat,
       {5, 10, 15, 40, 75, 80, 85, 90, 95, 97, 100},
       {{5, {10}}, {40, {80}}, {75, {80}}},
       100},
      {MERGE_TYPE_WHATSAPP, Op::kData,
       {5, 10, 15, 20, 25, 30, 60, 75, 80, 85, 90, 95, 97, 100},
       {{10, {15}}, {60, {80}}, {75, {80}}},
       100},
      {MERGE_TYPE_MESSAGES, Op::kWhole, {6, 9, 12, 15, 18, 25, 30, 35, 40, 80, 100}, {{40, {80}}}, 100},
      {MERGE_TYPE_MESSAGES, Op::kMessage, {15}, {}, 101},
      {MERGE_TYPE_MESSAGES, Op::kChat, {5, 10, 15, 40, 75, 100}, {{10, {15}}}, 100},
      {MERGE_TYPE_MESSAGES, Op::kData, {5, 15}, {}, 101},
      {MERGE_TYPE_WECHAT, Op::kWhole, wechat, {}, 95},
      {MERGE_TYPE_WECHAT, Op::kMessage, wechat, {}, 95},
      {MERGE_TYPE_WECHAT, Op::kChat,
       {5, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90},
       {},
       101},
      {MERGE_TYPE_WECHAT, Op::kData, wechat, {}, 95},
      {MERGE_TYPE_WECHAT_SESSION, Op::kWhole, {}, {}, 101},
  };
  return all;
}

std::vector<OpCase> SteppedOperations() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations())
    if (!c.progress.empty()) out.push_back(c);
  return out;
}

std::vector<OpCase> RepeatableOperations() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations())
    if (!(c.type == MERGE_TYPE_MESSAGES && c.op == Op::kData)) out.push_back(c);
  return out;
}

std::vector<OpCase> WholeMerges() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations())
    if (c.op == Op::kWhole) out.push_back(c);
  return out;
}

std::vector<OpCase> WholeAndOneFinerMerges() {
  std::vector<OpCase> out;
  for (const OpCase& c : AllOperations()) {
    const bool finer = c.type == MERGE_TYPE_WECHAT ? c.op == Op::kMessage : c.op == Op::kChat;
    if (c.op == Op::kWhole || finer) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ChosenTexts(int type) {
  const Choice& c = GeneratedPair(type).choice;
  std::vector<std::string> out;
  for (const std::string* t : {&c.message, &c.chat, &c.user, &c.text, &c.newUser})
    if (!t->empty()) out.push_back(*t);
  return out;
}

std::unique_ptr<CMergeBase> NewMerger(int type) {
  return std::unique_ptr<CMergeBase>(CMergeBase::MergeFactory(type));
}

Stores::Stores(int type, Journal journal) : type_(type) {
  const Generated& g = GeneratedPair(type);
  fs::copy(g.dir->path(), dir_.path(), fs::copy_options::recursive);
  const Layout l = LayoutOf(type);
  dest_ = Under(dir_.path(), l.dest);
  source_ = Under(dir_.path(), l.source);
  for (const std::string& f : l.destFiles) destFiles_.push_back(dir_.file(f));
  const char* mode = journal == Journal::kWal ? "pragma journal_mode=wal" : "pragma journal_mode=delete";
  for (const auto& list : {l.destFiles, l.sourceFiles}) {
    for (const std::string& f : list) ExecSql(dir_.file(f), mode);
  }
}

std::string Stores::destFolder() const { return fs::path(destFiles_.front()).parent_path().string(); }

int Stores::Run(CMergeBase& merger, Op op) const { return Run(merger, op, dest_, source_); }

int Stores::Run(CMergeBase& merger, Op op, const std::string& dest, const std::string& source) const {
  const Choice& c = GeneratedPair(type_).choice;
  if (op == Op::kWhole) return merger.MergeAllData(dest, source);
  switch (type_) {
    case MERGE_TYPE_WHATSAPP: {
      if (op == Op::kMessage) return merger.MergeMessage(dest, source, "ZSTANZAID", c.message);
      if (op == Op::kChat) return merger.MergeChatSession(dest, source, "ZCONTACTJID", c.chat);
      int32_t fromMe = 0, date = 700000000, chat = c.chatKey, member = c.memberKey;
      char* stanza = strdup("conformance.host.1");
      char* text = strdup("sent from the host");
      MessageFieldMap fields = {{"ZISFROMME", &fromMe}, {"ZMESSAGEDATE", &date}, {"ZCHATSESSION", &chat},
                                {"ZGROUPMEMBER", &member}, {"ZSTANZAID", stanza}, {"ZTEXT", text}};
      const int rc = merger.MergeMessageData(dest, source, fields);
      // The texts pass to the merge, which frees them, once its paths are
      // not empty; before that they are still the host's.
      if (dest.empty() || source.empty()) {
        std::free(stanza);
        std::free(text);
      }
      return rc;
    }
    case MERGE_TYPE_MESSAGES: {
      if (op == Op::kMessage) return merger.MergeMessage(dest, source, "guid", c.message);
      if (op == Op::kChat) return merger.MergeChatSession(dest, source, "chat_identifier", c.chat);
      int32_t handle = c.handle;
      int64_t date = 600000000;
      unsigned char fromMe = 1, read = 1;
      std::string text = "sent from the host";
      MessageFieldMap fields = {{"handle_id", &handle}, {"date", &date}, {"is_from_me", &fromMe},
                                {"is_read", &read}, {"text", &text[0]}};
      return merger.MergeMessageData(dest, source, fields);
    }
    case MERGE_TYPE_WECHAT: {
      if (op == Op::kMessage) return merger.MergeMessage(dest, source, c.user, c.text);
      if (op == Op::kChat) return merger.MergeChatSession(dest, source, c.newUser, "");
      std::string user = c.user, text = "sent from the host";
      std::string table = "Chat_" + corvane_storegen::Md5Hex(c.user);
      int64_t createTime = 1800000000;
      int32_t type = 1, des = 0;
      MessageFieldMap fields = {{"usrName", &user[0]}, {"Message", &text[0]}, {"MD5", &table[0]},
                                {"CreateTime", &createTime}, {"Type", &type}, {"Des", &des}};
      return merger.MergeMessageData(dest, source, fields);
    }
    default:
      ADD_FAILURE() << "type " << type_ << " has no " << OpName(op);
      return -99999;
  }
}

namespace {

bool IsUuidAt(const std::string& text, size_t at) {
  if (at + 36 > text.size()) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[at + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[at + 14] == '4';
}

std::string MaskUuids(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (IsUuidAt(text, i)) {
      out += "<uuid>";
      i += 36;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Stores::RenderFiles(Op op) const { return RenderPaths(destFiles_, op); }

std::vector<std::string> Stores::RenderPaths(const std::vector<std::string>& files, Op op) const {
  std::vector<std::string> out;
  for (const std::string& f : files) {
    if (!fs::exists(f)) {
      out.push_back("<missing>");
      continue;
    }
    std::string text =
        DumpQuery(f, "select type, name, tbl_name, sql from sqlite_master order by type, name");
    text += DumpDatabase(f);
    if (QueryInt(f, "select count(*) from sqlite_master where name = 'sqlite_sequence'") == 1) {
      text += "== sqlite_sequence\n" + DumpTable(f, "sqlite_sequence", "name");
    }
    out.push_back(type_ == MERGE_TYPE_MESSAGES && op == Op::kData ? MaskUuids(text) : text);
  }
  return out;
}

std::string Stores::Render(Op op) const {
  std::string out;
  const std::vector<std::string> files = RenderFiles(op);
  for (size_t i = 0; i < files.size(); ++i) {
    out += "### " + fs::relative(destFiles_[i], dir_.path()).string() + "\n" + files[i];
  }
  return out;
}

std::string Stores::Integrity() const {
  std::string out;
  for (const std::string& f : destFiles_) {
    const std::string said = DumpQuery(f, "pragma integrity_check");
    if (said != "integrity_check='ok'\n") out += f + ": " + said;
  }
  return out.empty() ? "ok" : out;
}

std::set<std::string> Stores::Listing() const {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir_.path()).string());
  }
  return out;
}

std::vector<std::string> Stores::LeftBeyond(const std::set<std::string>& before) const {
  std::vector<std::string> out;
  for (const std::string& e : Listing()) {
    if (before.count(e)) continue;
    bool sideFile = false;
    for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
      const size_t base = e.size() - std::min(e.size(), suffix.size());
      sideFile = sideFile ||
                 (e.compare(base, std::string::npos, suffix) == 0 && before.count(e.substr(0, base)));
    }
    if (!sideFile) out.push_back(e);
  }
  return out;
}

std::string Stores::WriterSql() const {
  switch (type_) {
    case MERGE_TYPE_WHATSAPP:
      return "insert into ZWAPROFILEPUSHNAME (Z_ENT, Z_OPT, ZJID, ZPUSHNAME) values ((select Z_ENT "
             "from Z_PRIMARYKEY where Z_NAME = 'WAProfilePushName'), 1, 'writer@s.whatsapp.net', "
             "'another writer')";
    case MERGE_TYPE_MESSAGES:
      return "insert into handle (id, country, service) values ('writer@example.com', 'us', 'iMessage')";
    case MERGE_TYPE_WECHAT:
      return "insert into Friend (userName, type) values ('wxid_another_writer', 3)";
    default:
      return "insert into SessionAbstract (UsrName, CreateTime) values ('wxid_another_writer', 1)";
  }
}

std::string Stores::WriterRowCount() const {
  switch (type_) {
    case MERGE_TYPE_WHATSAPP:
      return "select count(*) from ZWAPROFILEPUSHNAME where ZJID = 'writer@s.whatsapp.net'";
    case MERGE_TYPE_MESSAGES:
      return "select count(*) from handle where id = 'writer@example.com'";
    case MERGE_TYPE_WECHAT:
      return "select count(*) from Friend where userName = 'wxid_another_writer'";
    default:
      return "select count(*) from SessionAbstract where UsrName = 'wxid_another_writer'";
  }
}

std::string Stores::writerFile() const { return destFiles_.back(); }

std::string Stores::CopyDestination(const std::string& prefix) const {
  std::vector<std::string> copies;
  for (const std::string& f : destFiles_) {
    const fs::path p(f);
    const std::string copy = (p.parent_path() / (prefix + p.filename().string())).string();
    fs::copy_file(f, copy);
    copies.push_back(copy);
  }
  return copies.size() == 1 ? copies.front() : copies.front() + "^#^#" + copies.back();
}

std::string Stores::CopySource(const std::string& suffix) const {
  const fs::path first = fs::relative(source_.substr(0, source_.find("^#^#")), dir_.path());
  const std::string top = first.begin()->string();
  fs::copy(dir_.file(top), dir_.file(top + suffix), fs::copy_options::recursive);
  std::string arg = source_;
  const std::string from = dir_.file(top) + "/", to = dir_.file(top + suffix) + "/";
  for (size_t at = arg.find(from); at != std::string::npos; at = arg.find(from, at + to.size())) {
    arg.replace(at, from.size(), to);
  }
  return arg;
}

std::vector<std::string> Stores::FilesOf(const std::string& destArg) const {
  const size_t sep = destArg.find("^#^#");
  if (sep == std::string::npos) return {destArg};
  return {destArg.substr(0, sep), destArg.substr(sep + 4)};
}

const Outcome& ExpectedOutcome(int type, Op op, Journal journal) {
  static std::map<std::tuple<int, Op, Journal>, Outcome> cache;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = cache.find({type, op, journal});
    if (it != cache.end()) return it->second;
  }
  Outcome o;
  Stores s(type, journal);
  o.firstResult = s.Run(*NewMerger(type), op);
  o.merged = s.Render(op);
  o.mergedFiles = s.RenderFiles(op);
  o.againResult = s.Run(*NewMerger(type), op);
  std::lock_guard<std::mutex> lock(CacheMutex());
  return cache.emplace(std::make_tuple(type, op, journal), o).first->second;
}

testing::AssertionResult SameRendering(const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  // The lines only one side has, each under its table's heading.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    std::string table;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("== ", 0) == 0 || l.rfind("### ", 0) == 0) table = l;
      out.insert(table + ": " + l.substr(0, 240));
    }
    return out;
  };
  const std::multiset<std::string> a = lines(expected), b = lines(actual);
  std::vector<std::string> missing, extra;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
  testing::AssertionResult r = testing::AssertionFailure();
  r << "the renderings differ: " << missing.size() << " lines missing, " << extra.size()
    << " lines more\n";
  for (size_t i = 0; i < missing.size() && i < 4; ++i) r << "  missing: " << missing[i] << "\n";
  for (size_t i = 0; i < extra.size() && i < 4; ++i) r << "  more:    " << extra[i] << "\n";
  if (missing.empty() && extra.empty()) r << "  (the same lines in another order)\n";
  return r;
}

testing::AssertionResult SameRenderings(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& actual) {
  if (expected.size() != actual.size()) {
    return testing::AssertionFailure() << expected.size() << " files expected, " << actual.size()
                                       << " rendered";
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    testing::AssertionResult r = SameRendering(expected[i], actual[i]);
    if (!r) return testing::AssertionFailure() << "file " << i << ": " << r.message();
  }
  return testing::AssertionSuccess();
}

std::map<std::string, std::string> FilesUnder(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
    out[fs::relative(it->path(), folder).string()] =
        it->is_regular_file() ? corvane_test::ReadFile(it->path().string()) : "<folder>";
  }
  return out;
}

std::vector<std::string> ChangedFiles(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) out.push_back(name + " removed");
    else if (it->second != bytes) out.push_back(name + " changed");
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) out.push_back(name + " created");
  return out;
}

int ExecOther(const std::string& path, const std::string& sql, int waitMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, waitMs);
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return rc;
}

}  // namespace conformance
