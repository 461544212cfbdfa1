// One iOS Messages message that the host describes field by field
// (CMergeMessage::MergeMessageData): the keys read from its map and what
// each pointer must point to. The merger only reads the values during the
// call; the host keeps every buffer.
//
//   key                     points to                 column
//   "text", "subject"       NUL-terminated text       text, subject (null or "" -> NULL)
//   "service"               NUL-terminated text       service (null or "" -> "SMS")
//   "handle_id"             32-bit signed integer     handle_id, and the message's chat
//   "date"                  64-bit signed integer     date, in the destination's unit
//   "is_from_me", "is_read", "cache_has_attachments"
//                           one byte (unsigned char)  the column (missing -> 0)
//   "cache_roomnames"       NUL-terminated text       cache_roomnames; a group's chat
//
// "handle_id" and "date" are required; a missing text key is a null pointer;
// other keys are ignored.
#pragma once

#include <cstdint>

#include "corvane/Corvane.h"
#include "merge/db/SQLParam.h"

namespace corvane {
namespace messages {

struct HostMessage {
  SQLParam text, subject, roomName;  // NULL when absent or empty
  std::string service = "SMS";
  int32_t handleId = 0;
  int64_t date = 0;  // as the host gave it
  int isFromMe = 0, isRead = 0, hasAttachments = 0;
};

// MERGE_ERR_PARAM when fields is empty or "handle_id" or "date" is missing
// (or a null pointer); else MERGE_OK with out filled.
int ReadHostMessage(const MessageFieldMap& fields, HostMessage* out);

// The host's date in the destination's unit (ReadDateUnit), by the whole
// merge's rule: a value that shows its unit (|v| >= 10^10 cannot be seconds)
// is kept, seconds become nanoseconds in a nanosecond store and nanoseconds
// seconds in a seconds store.
int64_t HostDateIn(int64_t date, bool destNanoseconds);

}  // namespace messages
}  // namespace corvane
