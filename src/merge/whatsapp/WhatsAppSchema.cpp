#include "merge/whatsapp/WhatsAppSchema.h"

#include <memory>
#include <utility>
#include <vector>

#include "merge/whatsapp/ChatOrderHook.h"

namespace corvane {
namespace whatsapp {
namespace {

const char* const kChats = "ZWACHATSESSION";
const char* const kGroups = "ZWAGROUPINFO";
const char* const kMembers = "ZWAGROUPMEMBER";
const char* const kMessages = "ZWAMESSAGE";
const char* const kMedia = "ZWAMEDIAITEM";
const char* const kInfos = "ZWAMESSAGEINFO";

TableDesc Table(const char* name, const char* entity, bool optional, std::vector<KeyPart> key,
                std::vector<Reference> references, std::vector<std::string> needed = {}) {
  TableDesc t;
  t.name = name;
  t.keyRule = KeyRule::kCoreData;
  t.entity = entity;
  t.optional = optional;
  t.key = std::move(key);
  t.references = std::move(references);
  t.needed = std::move(needed);
  return t;
}

Reference Ref(const char* column, const char* parent) { return {column, parent}; }

// A part of its parent: copying the parent brings it.
Reference PartOf(const char* column, const char* parent, const char* backColumn = "") {
  // backColumn names the parent's column that points back at this row, such as ZMEDIAITEM for a
  // media item; it stays empty where none is declared, as for group members.
  Reference r{column, parent};
  r.backColumn = backColumn;
  r.belongs = Belongs::kPart;
  return r;
}

// A key part with a second name refers to a row of that table: a group member is identified by its
// chat plus ZMEMBERJID, so kChats must come earlier. Only keys bind the order; other references
// may point forward, as ZLASTMESSAGE in entry 0 does to the messages in entry 3.
std::vector<TableDesc> MakeTables() {
  Reference chatOfMessage = Ref("ZCHATSESSION", kChats);
  chatOfMessage.belongs = Belongs::kContent;  // a chosen chat brings its messages
  chatOfMessage.bringsParent = true;          // a message brings its chat
  // A message brings its sender's member row, but belongs keeps its default here, unlike in
  // chatOfMessage.
  Reference senderOfMessage = Ref("ZGROUPMEMBER", kMembers);
  senderOfMessage.bringsParent = true;
  // In WaTable order. ZWACHATPROPERTIES is not merged: ZPROPERTIES becomes NULL.
  return {
      Table(kChats, "WAChatSession", false, {{"ZCONTACTJID"}},
            {Ref("ZGROUPINFO", kGroups), Ref("ZLASTMESSAGE", kMessages), Ref("ZPROPERTIES", "")},
            {"ZLASTMESSAGE", "ZLASTMESSAGEDATE"}),
      Table(kGroups, "WAGroupInfo", false, {{"ZCHATSESSION", kChats}},
            {PartOf("ZCHATSESSION", kChats, "ZGROUPINFO"), Ref("ZLASTMESSAGEOWNER", kMembers)}),
      Table(kMembers, "WAGroupMember", false,
            {{"ZCHATSESSION", kChats}, {"ZMEMBERJID", "", /*mayBeEmpty=*/true}},
            {PartOf("ZCHATSESSION", kChats), Ref("ZRECENTGROUPCHAT", kChats)}),
      Table(kMessages, "WAMessage", false, {{"ZSTANZAID"}},
            {chatOfMessage, senderOfMessage, Ref("ZLASTSESSION", kChats), Ref("ZMEDIAITEM", kMedia),
             Ref("ZMESSAGEINFO", kInfos), Ref("ZPARENTMESSAGE", kMessages)},
            {"ZCHATSESSION", "ZMESSAGEDATE", "ZSORT"}),
      Table(kMedia, "WAMediaItem", false, {{"ZMESSAGE", kMessages}},
            {PartOf("ZMESSAGE", kMessages, "ZMEDIAITEM")}),
      // A message can carry several data items (link previews...): ZINDEX tells them apart.
      Table("ZWAMESSAGEDATAITEM", "WAMessageDataItem", true,
            {{"ZMESSAGE", kMessages}, {"ZINDEX", "", /*mayBeEmpty=*/true}},
            {PartOf("ZMESSAGE", kMessages)}),
      Table("ZWAPROFILEPICTUREITEM", "WAProfilePictureItem", true, {{"ZJID"}}, {}),
      Table("ZWAPROFILEPUSHNAME", "WAProfilePushName", true, {{"ZJID"}}, {}),
      Table(kInfos, "WAMessageInfo", true, {{"ZMESSAGE", kMessages}},
            {PartOf("ZMESSAGE", kMessages, "ZMESSAGEINFO")}),
  };
}

const std::vector<TableDesc>& Tables() {
  static const std::vector<TableDesc> tables = MakeTables();
  return tables;
}

}  // namespace

// The index is not checked: it must lie between 0 and kTableCount - 1, which is 8.
const TableDesc& WhatsAppTable(int table) { return Tables()[table]; }

std::unique_ptr<CopyEngine> NewWhatsAppEngine(CSQLiteDB dest, CSQLiteDB source) {
  auto engine = std::make_unique<CopyEngine>(dest, source);
  // A whole merge inserts its new messages with the ZSORT the chat order
  // gives them (ChatOrderHook.h).
  std::shared_ptr<OrderForecast> forecast = NewOrderForecast();
  for (const TableDesc& t : Tables()) {
    if (&t != &Tables()[kMessage]) {
      engine->AddTable(t);
      continue;
    }
    TableDesc messages = t;
    messages.beforeInsert = [forecast](CopyEngine& e, const std::vector<int64_t>& keys, bool whole) {
      return ForecastChatOrder(*forecast, e, keys, whole);
    };
    engine->AddTable(std::move(messages));
  }
  engine->SetRowTransform(kMessage, "ZSORT", "ZSTANZAID", [forecast](const SQLParam& sort, const SQLParam& stanza) {
    return ForecastSort(*forecast, sort, stanza);
  });
  engine->AddAfterMergeHook([forecast](CopyEngine& e) { return RecomputeChatOrder(e, forecast.get()); });
  return engine;
}

}  // namespace whatsapp
}  // namespace corvane
