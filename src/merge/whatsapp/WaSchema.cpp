/*
 * Keeps the merge's knowledge of the schema as constant data: one array describes each table and
 * its natural key, the other lists the reference columns that link them. Callers look up a table
 * by its WaTable number, then scan the references for entries whose child or parent is that
 * number. Nothing here changes at run time or touches a database.
 */
#include "merge/whatsapp/WaSchema.h"

#include <string>
#include <strings.h>

namespace corvane {
namespace whatsapp {
namespace {

// Rows must stay in WaTable order, since Table() indexes by position and does not consult id. In
// one-part keys the second KeyPart is zero-filled, so its parent reads 0, which is kChatSession
// and not kNoTable: loops must stop at keyParts.
const TableSpec kTables[kTableCount] = {
    {kChatSession, "ZWACHATSESSION", "WAChatSession", false,
     {{"ZCONTACTJID", kNoTable, false}}, 1,
     {"ZLASTMESSAGE", "ZLASTMESSAGEDATE", nullptr}},
    {kGroupInfo, "ZWAGROUPINFO", "WAGroupInfo", false,
     {{"ZCHATSESSION", kChatSession, false}}, 1,
     {nullptr}},
    {kGroupMember, "ZWAGROUPMEMBER", "WAGroupMember", false,
     {{"ZCHATSESSION", kChatSession, false}, {"ZMEMBERJID", kNoTable, true}}, 2,
     {nullptr}},
    {kMessage, "ZWAMESSAGE", "WAMessage", false,
     {{"ZSTANZAID", kNoTable, false}}, 1,
     {"ZCHATSESSION", "ZMESSAGEDATE", "ZSORT", nullptr}},
    {kMediaItem, "ZWAMEDIAITEM", "WAMediaItem", false,
     {{"ZMESSAGE", kMessage, false}}, 1,
     {nullptr}},
    // A message can carry several data items (link previews...): ZINDEX tells them apart.
    {kDataItem, "ZWAMESSAGEDATAITEM", "WAMessageDataItem", true,
     {{"ZMESSAGE", kMessage, false}, {"ZINDEX", kNoTable, true}}, 2,
     {nullptr}},
    {kProfilePicture, "ZWAPROFILEPICTUREITEM", "WAProfilePictureItem", true,
     {{"ZJID", kNoTable, false}}, 1,
     {nullptr}},
    {kPushName, "ZWAPROFILEPUSHNAME", "WAProfilePushName", true,
     {{"ZJID", kNoTable, false}}, 1,
     {nullptr}},
    {kMessageInfo, "ZWAMESSAGEINFO", "WAMessageInfo", true,
     {{"ZMESSAGE", kMessage, false}}, 1,
     {nullptr}},
};

// Some links form cycles (ZGROUPINFO and ZCHATSESSION, or ZPARENTMESSAGE within one table), so no
// copying order can resolve every entry at insertion.
const Reference kReferences[] = {
    {kChatSession, "ZGROUPINFO", kGroupInfo, nullptr},
    {kChatSession, "ZLASTMESSAGE", kMessage, nullptr},
    {kChatSession, "ZPROPERTIES", kNoTable, nullptr},  // ZWACHATPROPERTIES is not merged
    {kGroupInfo, "ZCHATSESSION", kChatSession, "ZGROUPINFO"},
    {kGroupInfo, "ZLASTMESSAGEOWNER", kGroupMember, nullptr},
    {kGroupMember, "ZCHATSESSION", kChatSession, nullptr},
    {kGroupMember, "ZRECENTGROUPCHAT", kChatSession, nullptr},
    {kMessage, "ZCHATSESSION", kChatSession, nullptr},
    {kMessage, "ZGROUPMEMBER", kGroupMember, nullptr},
    {kMessage, "ZLASTSESSION", kChatSession, nullptr},
    {kMessage, "ZMEDIAITEM", kMediaItem, nullptr},
    {kMessage, "ZMESSAGEINFO", kMessageInfo, nullptr},
    {kMessage, "ZPARENTMESSAGE", kMessage, nullptr},
    {kMediaItem, "ZMESSAGE", kMessage, "ZMEDIAITEM"},
    {kDataItem, "ZMESSAGE", kMessage, nullptr},
    {kMessageInfo, "ZMESSAGE", kMessage, "ZMESSAGEINFO"},
};

}  // namespace

// The number is used unchecked as an index, so kNoTable must be ruled out before the call.
const TableSpec& Table(int table) { return kTables[table]; }

const Reference* References(size_t* count) {
  *count = sizeof kReferences / sizeof kReferences[0];
  return kReferences;
}

// The whole name must match, ignoring case: ZWAMESSAGE and ZMEDIAITEM accept
// "zwamessage_zmediaitem_index", but not a name with anything added.
bool LooksLikeRelationshipIndex(const char* table, const char* column, const char* indexName) {
  std::string expected = std::string(table) + "_" + column + "_INDEX";
  return strcasecmp(expected.c_str(), indexName) == 0;
}

}  // namespace whatsapp
}  // namespace corvane
