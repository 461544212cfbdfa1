// The WhatsApp chat store as the merge sees it: the nine tables it merges,
// the natural key that identifies a row of each in any store, and the
// references between them. The merge engine (WaEngine.h) is driven by these
// tables alone; nothing else in the merger knows which column points where.
//
// A natural key is made of parts. A part is either a column's own value (a
// message's ZSTANZAID) or a reference to a row of another table, standing for
// that row's natural key (a media item is known by the message it belongs to).
//
// A reference column of a row inserted by the merge is re-pointed to the row
// of the destination that has the referenced natural key, or set to NULL when
// there is none; a key taken from the source is never written. Some parents
// point back at their child (a message's ZMEDIAITEM at the media item whose
// ZMESSAGE is the message): when a child is inserted for a parent that was
// already there and does not point to a child yet, the parent is pointed at
// the new child.
#pragma once

#include <cstddef>

namespace corvane {
namespace whatsapp {

// In the order the merge processes them: a table comes after every table its
// natural key refers to.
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

constexpr int kNoTable = -1;

struct KeyPart {
  const char* column;
  int parent;       // kNoTable: the column's own value; else the table it refers to
  bool mayBeEmpty;  // a NULL or empty value still gives a key (e.g. a member's JID)
};

constexpr int kMaxKeyParts = 2;

struct TableSpec {
  WaTable id;
  const char* name;    // table, e.g. "ZWAMESSAGE"
  const char* entity;  // Core Data entity in Z_PRIMARYKEY, e.g. "WAMessage"
  // Older versions of the app lack the table; a source without it adds
  // nothing to it and the merge goes on.
  bool optional;
  KeyPart key[kMaxKeyParts];
  int keyParts;
  // Columns the merge itself reads or recomputes, beyond Z_PK and the key:
  // a table of a store that lacks one of them cannot be merged.
  const char* needed[4];
};

struct Reference {
  WaTable child;
  const char* column;
  int parent;              // a WaTable, or kNoTable for a table the merge does not copy
  const char* backColumn;  // the parent's column pointing back at the child, or null
};

const TableSpec& Table(int table);
// Every reference column of the merged tables.
const Reference* References(size_t* count);

// Core Data names the index of a to-one relationship column "<TABLE>_<COLUMN>_INDEX";
// a column of a newer schema that has such an index but no entry in
// References() is a reference the merge cannot follow and gets NULL.
bool LooksLikeRelationshipIndex(const char* table, const char* column, const char* indexName);

}  // namespace whatsapp
}  // namespace corvane
