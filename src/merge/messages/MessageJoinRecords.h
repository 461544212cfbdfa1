// Rows of the three join tables of an iOS Messages store, each with the
// natural keys of the two rows it joins, so that a join row read from one
// store can be found again, or written, in another whatever ROWIDs the rows
// have there.
//
// A chat's natural key is its guid (service and identifier: the SMS and the
// iMessage chat of one number are two chats); a handle's is its id and
// service (RecordKeyText, CDBRecordData.h); a message's and an attachment's
// their guid. Records are made with new, filed in a join map under the
// JoinKey of their two natural keys and deleted with CMergeMessage::mapClean;
// they are never copied.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Two natural keys as one map key. Texts read from a store hold no zero
// byte, so a zero byte between them keeps every pair apart (with "&", the
// handle "a&b" in chat "c" and the handle "a" in chat "b&c" would collide).
inline std::string JoinKey(const std::string& first, const std::string& second) {
  std::string key = first;
  key.push_back('\0');
  return key + second;
}

struct STMessageJoinRecord {
  STMessageJoinRecord() = default;
  STMessageJoinRecord(const STMessageJoinRecord&) = delete;
  STMessageJoinRecord& operator=(const STMessageJoinRecord&) = delete;
};

// chat_handle_join; filed under JoinKey(handleIdText, chatIdentifier).
struct STMessageChatHandle : STMessageJoinRecord {
  std::string chatIdentifier;  // natural key of the chat
  std::string handleIdText;    // natural key of the handle
  int64_t chatRowId = 0;       // chat_id
  int64_t handleRowId = 0;     // handle_id
};

// chat_message_join; filed under JoinKey(messageGuid, chatIdentifier) (a
// message in several chats keeps every join).
struct STMessageChatSMS : STMessageJoinRecord {
  std::string chatIdentifier;  // natural key of the chat
  std::string messageGuid;
  int64_t chatRowId = 0;     // chat_id
  int64_t messageRowId = 0;  // message_id
};

// message_attachment_join; filed under JoinKey(messageGuid, attachmentGuid).
struct STMessageSMSAta : STMessageJoinRecord {
  std::string messageGuid;
  std::string attachmentGuid;
  int64_t messageRowId = 0;     // message_id
  int64_t attachmentRowId = 0;  // attachment_id
};

using ChatHandleJoinMap = std::map<std::string, STMessageChatHandle*>;
using ChatMessageJoinMap = std::map<std::string, STMessageChatSMS*>;
using MessageAttachmentJoinMap = std::map<std::string, STMessageSMSAta*>;
