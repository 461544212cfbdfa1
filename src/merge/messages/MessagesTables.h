// The iOS Messages store as the copy engine sees it: the seven tables a
// merge copies, described at run time for one pair of stores, since what is
// written depends on both sides' schema generations (MessagesSchema.h).
//
//   handle      by id and service (id alone when a side lacks service)
//   chat        by guid (service and identifier: the SMS and the iMessage
//               chat of one number are two chats)
//   attachment  by guid; original_guid from guid where the source has none
//   message     by guid; handle_id and other_handle point at the handle
//               with the same id and service, 0 for none (as the phone
//               stores a missing handle); dates in the destination's unit
//   chat_handle_join, chat_message_join, message_attachment_join
//               by their two rows; a join row arrives only when both rows
//               are in the destination, with the destination's columns
//               (message_date converted, or the message's date where the
//               source has none)
//
// In every row table the columns both sides have are written by name, but
// those the generation rules leave out, which keep their default.
#pragma once

#include "merge/engine/CopyEngine.h"

namespace corvane {
namespace messages {

// The tables' indexes in the engine, in the order a whole merge copies them.
enum SmsTable : int {
  kHandle = 0,
  kChat,
  kAttachment,
  kMessage,
  kChatHandleJoin,
  kChatMessageJoin,
  kMessageAttachmentJoin,
  kSmsTableCount
};

// The generations of both sides (MessageGeneration), from their message
// tables, and the unit of each side's dates (ReadDateUnit).
struct Generations {
  int dest = 0, source = 0;
  bool destNs = false, sourceNs = false;
};

// Adds the seven tables to engine, whose connections must be open, with the
// column rules and date transforms for its two stores. message is required
// on both sides; a store without one of the others adds nothing to it (a
// destination without one fails only when the source has rows for it).
Status AddMessagesTables(CopyEngine& engine, Generations* generations = nullptr);

}  // namespace messages
}  // namespace corvane
