// The WeChat databases as the merge sees them, as table descriptions for the
// copy engine (engine/TableDesc.h): a conversation table of the message
// database (one per conversation, known only by listing the file), and the
// contact table Friend.
//
// A message is known by its CreateTime, MesSvrID, Des and Type, each read as
// a 64-bit integer (NULL as 0, so a NULL where the other side has 0, or a
// number stored as text, does not make a message new), and, when MesSvrID is
// 0 (a message that never went through the server, which has no id to tell
// it by), by its Message text too. Messages of one source table that repeat
// a key are each a message of their own. A contact is known by its userName.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/engine/TableDesc.h"

namespace corvane {
namespace wechat {

// The description of conversation table name ("Chat_" and 32 lower-case
// hexadecimal digits, checked by the caller).
TableDesc ConversationTable(const std::string& name);
// The natural key of a message with these values, in the parts'
// order of ConversationTable (for CopyEngine::DestKeyOfNaturalKey).
std::vector<SQLParam> ConversationKey(int64_t createTime, int64_t svrId, int64_t des,
                                      int64_t type, const std::string& message);
// A message's Message as its key reads it: a blob's bytes, else the text
// (a number as its text, NULL as the empty text). Compare it with the bytes
// bound both as a text and as a blob ("in (?, ?)").
std::string MessageBytes();
// The description of Friend.
TableDesc FriendTable();

// The CREATE statement the app's tools write for a conversation table, for
// quotedName (tabs included: they become part of the table's definition).
std::string CreateConversationSql(const std::string& quotedName);

}  // namespace wechat
}  // namespace corvane
