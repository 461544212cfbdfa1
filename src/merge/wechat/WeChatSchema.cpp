#include "merge/wechat/WeChatSchema.h"

namespace corvane {
namespace wechat {

namespace {

// A column read as SQLite reads it into a 64-bit integer, NULL as 0.
std::string AsInteger(const char* column) {
  return std::string("ifnull(cast(") + column + " as integer), 0)";
}

}  // namespace

std::string MessageBytes() {
  return "case when typeof(Message) = 'blob' then Message else cast(ifnull(Message, '') as text) end";
}

TableDesc ConversationTable(const std::string& name) {
  TableDesc t;
  t.name = name;
  t.keyRule = KeyRule::kRowid;  // MesLocalID, from the table's AUTOINCREMENT
  t.key = {KeyPart::Integer("CreateTime"), KeyPart::Integer("MesSvrID"), KeyPart::Integer("Des"),
           KeyPart::Integer("Type"),
           // The bytes of the text (NULL as the empty text), for a message
           // without a server id only; no part otherwise. A text stays a
           // text, read as UTF-8 whatever the file's encoding, so that the
           // same text in a UTF-8 and a UTF-16 file is the same key.
           KeyPart::Expr("Message",
                         "case when " + AsInteger("MesSvrID") + " = 0 then " + MessageBytes() + " end",
                         /*mayBeEmpty=*/true)};
  t.needed = {"CreateTime", "MesSvrID", "Des", "Type", "Message"};
  t.copyRepeats = true;
  return t;
}

std::vector<SQLParam> ConversationKey(int64_t createTime, int64_t svrId, int64_t des,
                                      int64_t type, const std::string& message) {
  return {SQLParam(createTime), SQLParam(svrId), SQLParam(des), SQLParam(type),
          svrId == 0 ? SQLParam::Blob(message.data(), message.size()) : SQLParam()};
}

TableDesc FriendTable() {
  TableDesc t;
  t.name = "Friend";
  t.keyRule = KeyRule::kRowid;
  t.key = {KeyPart("userName")};
  return t;
}

std::string CreateConversationSql(const std::string& quotedName) {
  const std::string separator = std::string(20, '\t') + " ";
  return "Create Table  " + quotedName + " ( TableVer INTEGER DEFAULT 0, " + separator +
         "MesLocalID INTEGER PRIMARY KEY AUTOINCREMENT, " + separator +
         "MesSvrID INTEGER DEFAULT 0 ," + separator + "CreateTime INTEGER  DEFAULT 0, " +
         separator + "Message TEXT, " + separator + "Status INTEGER DEFAULT 0, " + separator +
         "ImgStatus INTEGER DEFAULT 0, " + separator + "Type INTEGER DEFAULT 0, " + separator +
         "Des INTEGER ); ";
}

}  // namespace wechat
}  // namespace corvane
