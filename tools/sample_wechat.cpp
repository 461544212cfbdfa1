// Sample pair: WeChat's message and contact databases (MM.sqlite and
// WCDB_Contact.sqlite, the app's real schemas) of one phone, made by the
// store generator at a size that prints on one screen: a destination and a
// newer backup of it, whose manifest names the account so that the owner's
// own conversation is merged too. The newer backup holds every message of
// the older one, a few later ones and one new conversation with its contact;
// the merge adds exactly those.
#include <algorithm>
#include <map>

#include "added_items.h"
#include "read_only_db.h"
#include "sample.h"
#include "wechat_gen.h"

namespace corvane_host {

namespace {

corvane_storegen::WeChatGenParams SampleParams() {
  corvane_storegen::WeChatGenParams p = corvane_storegen::WeChatGenParams::Small();
  p.seed = 3;
  p.conversations = 4;  // the owner's and three contacts'
  p.messagesPerConversation = 4;
  p.extraContacts = 2;
  p.newConversations = 1;
  p.newContacts = 1;
  p.meanNewMessages = 2;
  p.strangerTables = 0;
  // Nothing deleted or damaged since the older backup, so the listing shows
  // the source as the destination plus what the merge adds.
  p.droppedMessageShare = 0;
  p.orphanShare = 0;
  p.nullDesShare = 0;
  return p;
}

std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One line per message of every conversation table of the file at path,
// grouped by conversation in time order: who it is with, when, who wrote it
// and what (media by its kind, long texts cut).
std::string MessageList(const std::map<std::string, std::string>& names, const std::string& path) {
  std::vector<std::string> tables;
  std::string error;
  ReadOnlyDatabase db(path);
  if (!db.Texts("select name from sqlite_master where type = 'table' order by name", nullptr, tables,
                error)) {
    return "select 'cannot list the conversations'";
  }
  std::string rows;
  for (const std::string& t : tables) {
    if (!IsConversationTable(t)) continue;
    const auto name = names.find(t);
    rows += (rows.empty() ? "" : " union all ") + std::string("select ") +
            Literal(name == names.end() ? t : name->second) +
            " as who, CreateTime, Des, Type, Message, MesLocalID from \"" + t + "\"";
  }
  if (rows.empty()) return "select 1 where 0";
  return "select who || '  ' || strftime('%Y-%m-%d %H:%M', CreateTime, 'unixepoch') || '  ' ||"
         " case Des when 0 then 'me' else 'them' end || ': ' ||"
         " case Type when 1 then"
         "   case when length(replace(Message, char(10), ' ')) > 60"
         "    then substr(replace(Message, char(10), ' '), 1, 57) || '...'"
         "    else replace(Message, char(10), ' ') end"
         "  when 3 then '[photo]' when 34 then '[voice message]' when 43 then '[video]'"
         "  when 47 then '[sticker]' when 49 then '[link]' when 10000 then '[notice] ' || Message"
         "  else '[message]' end"
         " from (" + rows + ") order by who, CreateTime, MesLocalID";
}

}  // namespace

bool MakeWeChatSample(const std::string& dir, SamplePair& pair, std::string& error) {
  const std::string folder = dir + "/wechat";
  const corvane_storegen::WeChatPairFiles files = corvane_storegen::WeChatPairLayout(folder);
  const corvane_storegen::WeChatGenParams params = SampleParams();
  error = corvane_storegen::GenerateWeChatPair(params, files);
  if (!error.empty()) return false;
  pair.kind = FindKind("wechat");
  pair.title = "WeChat messages and contacts";
  pair.destination = files.DestinationPair();
  pair.source = files.SourcePair();
  pair.listDestination = files.destMessages;
  pair.listSource = files.sourceMessages;
  pair.itemNoun = "messages";
  // Conversations by their contact's name: the tables are named by its MD5.
  std::map<std::string, std::string> names;
  names["Chat_" + corvane_storegen::Md5Hex(corvane_storegen::WeChatOwnerUserName(params.seed))] =
      "(my own notes)";
  std::vector<std::string> users;
  ReadOnlyDatabase contacts(files.sourceContacts);
  if (!contacts.Texts("select userName from Friend", nullptr, users, error)) return false;
  for (const std::string& u : users) names["Chat_" + corvane_storegen::Md5Hex(u)] = u;
  pair.listQueryFor = [names](const std::string& path) { return MessageList(names, path); };
  return true;
}

}  // namespace corvane_host
