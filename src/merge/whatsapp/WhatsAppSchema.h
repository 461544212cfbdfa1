// The WhatsApp chat store as the merge sees it: the nine tables it merges,
// the natural key that identifies a row of each in any store, and the
// references between them, as table descriptions for the copy engine
// (engine/TableDesc.h). Nothing else in the merger knows which column points
// where.
//
// Keys: chat sessions by ZCONTACTJID; group infos by their chat; group
// members by chat and ZMEMBERJID; messages by ZSTANZAID; media items and
// message infos by their message; data items by message and ZINDEX; profile
// pictures and push names by ZJID. Some parents point back at their child (a
// message's ZMEDIAITEM at the media item whose ZMESSAGE is the message).
#pragma once

#include <memory>

#include "merge/db/CSQLiteDB.h"
#include "merge/engine/CopyEngine.h"

namespace corvane {
namespace whatsapp {

// The tables' indexes in the engine, in the order the merge processes them:
// a table comes after every table its natural key refers to.
enum WaTable : int {
  kChatSession = 0,
  kGroupInfo,
  kGroupMember,
  kMessage,
  kMediaItem,
  kDataItem,
  kProfilePicture,
  kPushName,
  kMessageInfo,
  kTableCount
};

// The description of one of the nine tables.
const TableDesc& WhatsAppTable(int table);
// An engine on the two stores with the nine tables (indexes as WaTable) and
// the chat order as its after-merge hook.
std::unique_ptr<CopyEngine> NewWhatsAppEngine(CSQLiteDB dest, CSQLiteDB source);

}  // namespace whatsapp
}  // namespace corvane
