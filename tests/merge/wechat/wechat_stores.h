// WeChat test stores: real SQLite files in the app's real schemas (kept in
// the repository, wechat_schema.h), filled from short tables of rows.
//
//   wechat_test::Side dst = wechat_test::MakeSide(dir, "dst");
//   dst.AddContact("wxid_alice");
//   dst.AddMessages("wxid_alice", {{1001, 1700000000, "hi"}, {0, 1700000060, "draft"}});
//   merger->MergeAllData(dst.Pair(), src.Pair());
//   EXPECT_EQ(dst.Messages("wxid_alice"), "...");
//
// A side can also lie inside an iOS backup (MakeBackupSide): its files under
// "<backup>/<xx>/<file id>" and a Manifest.db at "<backup>/" that lists the
// account's contact database, which is how the owner's conversation is found.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "merge/wechat/WeChatNames.h"
#include "support/test_support.h"
#include "wechat_schema.h"

namespace wechat_test {

using corvane_test::Row;
using corvane_test::Value;

// One message of a conversation table, in the order a test writes them.
struct Msg {
  Value svrId;           // MesSvrID
  Value createTime;      // CreateTime
  Value text;            // Message
  Value type = int64_t{1};
  Value des = int64_t{0};
  Value status = int64_t{2};
  Value imgStatus = int64_t{1};
  Value tableVer = int64_t{1};
};

inline const std::vector<std::string>& MessageColumns() {
  static const std::vector<std::string> columns = {"MesSvrID", "CreateTime", "Message", "Type",
                                                   "Des",      "Status",     "ImgStatus", "TableVer"};
  return columns;
}

// The 14 columns of the 2021 Friend, and a later app's 16: the same and two
// more, in another order. (The later layout's own column names are not known
// here; what the merge must survive is its shape.)
const char kFriend16Sql[] =
    "CREATE TABLE Friend (dbContactChatRoom blob, userName text primary key on conflict replace,"
    " dbContactRemark blob, type integer default 0, extFlags integer default 0,"
    " encodeUserName text, dbContactLocal blob, dbContactOther blob, certificationFlag integer"
    " default 0, dbContactHeadImage blob, dbContactProfile blob, imgStatus integer default 0,"
    " dbContactSocial blob, dbContactBrand blob, _packed_DBContactTable blob, dbContactExtra"
    " blob);\n";

// One line of Side::Table()'s dump.
inline std::string Line(int64_t tableVer, const std::string& svr, int64_t time,
                        const std::string& text, int64_t status, int64_t img, int64_t type,
                        const std::string& des) {
  return "TableVer=" + std::to_string(tableVer) + "|MesSvrID=" + svr + "|CreateTime=" +
         std::to_string(time) + "|Message=" + text + "|Status=" + std::to_string(status) +
         "|ImgStatus=" + std::to_string(img) + "|Type=" + std::to_string(type) + "|Des=" + des + "\n";
}

// Every file under dir with its bytes: a merge that must change nothing is
// held to this.
inline std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    files[std::filesystem::relative(e.path(), dir).string()] =
        e.is_regular_file() ? corvane_test::ReadFile(e.path().string()) : "<folder>";
  }
  return files;
}

inline std::string TableOf(const std::string& userName) { return "Chat_" + CalculateMD5(userName); }

struct Side {
  std::string messages;  // MM.sqlite
  std::string contacts;  // WCDB_Contact.sqlite

  std::string Pair() const { return messages + "^#^#" + contacts; }

  // A Friend row: the user name and a few values of every storage class.
  void AddContact(const std::string& userName, const std::string& remark = "remark") const {
    corvane_test::Blob blob{{0x0a, 0x00, 0xff}};
    blob.bytes.insert(blob.bytes.end(), remark.begin(), remark.end());
    corvane_test::InsertRows(contacts, "Friend",
                             {"userName", "type", "encodeUserName", "dbContactRemark",
                              "dbContactChatRoom"},
                             {{userName, int64_t{3}, nullptr, blob, corvane_test::Blob{}}});
  }

  // Creates table (the MM.sqlite layout, or the newer alphabetical one) when
  // it is missing, then appends the messages in order.
  void AddTable(const std::string& table, const std::vector<Msg>& messages,
                bool alphabetical = false) const {
    corvane_test::ExecSql(this->messages,
                          (alphabetical
                                             ? corvane_storegen::WeChatAlphabeticalConversationTableSql(
                                                   "if not exists \"" + table + "\"")
                                             : corvane_storegen::WeChatConversationTableSql(
                                                   "if not exists \"" + table + "\"")));
    std::vector<Row> rows;
    for (const Msg& m : messages) {
      rows.push_back({m.svrId, m.createTime, m.text, m.type, m.des, m.status, m.imgStatus,
                      m.tableVer});
    }
    if (!rows.empty()) corvane_test::InsertRows(this->messages, table, MessageColumns(), rows);
  }
  void AddMessages(const std::string& userName, const std::vector<Msg>& messages,
                   bool alphabetical = false) const {
    AddTable(TableOf(userName), messages, alphabetical);
  }

  // A conversation's messages without their local ids, in table order.
  std::string Table(const std::string& table) const {
    return corvane_test::DumpQuery(
        messages, "select TableVer, MesSvrID, CreateTime, Message, Status, ImgStatus, Type, Des "
                  "from \"" + table + "\" order by MesLocalID");
  }
  std::string Messages(const std::string& userName) const { return Table(TableOf(userName)); }
  // Every Friend row, by user name.
  std::string Friends() const {
    return corvane_test::DumpTable(contacts, "Friend", "userName");
  }
  // The names of the conversation tables, one a line.
  std::string ConversationTables() const {
    return corvane_test::DumpQuery(messages,
                                   "select name from sqlite_master where type = 'table' and "
                                   "name like 'Chat\\_%' escape '\\' order by name");
  }
};

// Both files of a side in their real schemas (the contact database's Friend
// in friendSql when given), in dir/<name>/.
// (Both files in text encoding when given, e.g. "UTF-16le".)
inline Side MakeSideAt(const std::string& folder, const std::string& messagesName,
                       const std::string& contactsName, const char* friendSql = nullptr,
                       const char* encoding = nullptr) {
  Side side{folder + "/" + messagesName, folder + "/" + contactsName};
  const std::string pragma = encoding ? std::string("PRAGMA encoding = '") + encoding + "';\n" : "";
  corvane_test::CreateDb(side.messages, pragma + corvane_storegen::WeChatMessageSchemaSql());
  std::string contactSchema = corvane_storegen::WeChatContactSchemaSql();
  if (friendSql != nullptr) {
    contactSchema = contactSchema.substr(contactSchema.find('\n') + 1) + friendSql;
  }
  corvane_test::CreateDb(side.contacts, pragma + contactSchema);
  return side;
}

inline Side MakeSide(const corvane_test::TempDir& dir, const std::string& name,
                     const char* friendSql = nullptr, const char* encoding = nullptr) {
  const std::string folder = dir.file(name);
  std::filesystem::create_directories(folder);
  return MakeSideAt(folder, "MM.sqlite", "WCDB_Contact.sqlite", friendSql, encoding);
}

// A source side inside an iOS backup at dir/<name>/: MM.sqlite and
// WCDB_Contact.sqlite stored under their file ids, and Manifest.db listing
// the account's contact database "Documents/<accountMd5>/DB/WCDB_Contact.sqlite"
// (no row when accountMd5 is empty).
inline Side MakeBackupSide(const corvane_test::TempDir& dir, const std::string& name,
                           const std::string& accountMd5) {
  const std::string backup = dir.file(name);
  const std::string messagesId = "3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b";
  const std::string contactsId = "8f6e4d2c0b9a8f6e4d2c0b9a8f6e4d2c0b9a8f6e";
  std::filesystem::create_directories(backup + "/3a");
  std::filesystem::create_directories(backup + "/8f");
  Side side = MakeSideAt(backup, "3a/" + messagesId, "8f/" + contactsId);
  const std::string manifest = backup + "/Manifest.db";
  corvane_test::CreateDb(manifest, corvane_storegen::BackupManifestSchemaSql());
  if (!accountMd5.empty()) {
    const std::string documents = "Documents/" + accountMd5;
    corvane_test::InsertRows(
        manifest, "Files", {"fileID", "domain", "relativePath", "flags"},
        {{messagesId, std::string(corvane_storegen::kWeChatBackupDomain), documents + "/DB/MM.sqlite",
          int64_t{1}},
         {contactsId, std::string(corvane_storegen::kWeChatBackupDomain),
          documents + "/DB/WCDB_Contact.sqlite", int64_t{1}}});
  }
  return side;
}

}  // namespace wechat_test
