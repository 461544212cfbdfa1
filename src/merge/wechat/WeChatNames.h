// The names a WeChat merge works with: the path pair that names both files
// of one side, and the conversation tables of the message database.
//
// A side is two SQLite files, the message database (MM.sqlite) and the
// contact database (WCDB_Contact.sqlite), handed over as one argument:
// "<messages>^#^#<contacts>". The conversation with the contact whose user
// name is U lives in the table "Chat_" + CalculateMD5(U): 32 lower-case
// hexadecimal digits. Such a name comes from a file (a table list, a backup
// manifest) or from the host, so it reaches a statement only after it was
// checked against that rule, and then quoted (QuotedConversationTable).
#pragma once

#include <string>
#include <vector>

#include "merge/db/SQLParam.h"

// The MD5 of text's bytes as 32 lower-case hexadecimal digits; empty for an
// empty text (no contact has an empty name, so no table is named after one).
std::string CalculateMD5(const std::string& text);

namespace corvane {
namespace wechat {

// The four characters between the two paths of a pair.
constexpr char kPathPairSeparator[] = "^#^#";

// Splits a pair at its first separator: the message database before it, the
// contact database after it (which may itself hold the separator). False,
// outputs unchanged, when there is no separator or either half is empty.
bool SplitPathPair(const std::string& pair, std::string* messages, std::string* contacts);

// Whether text is 32 characters of 0-9 and a-f (upper case is not a name
// the app writes, so it is refused rather than folded).
bool IsConversationMd5(const std::string& text);
// Whether name is "Chat_" followed by such 32 digits, and nothing else.
bool IsConversationTableName(const std::string& name);
// "Chat_<md5>" quoted as an identifier ("\"Chat_<md5>\""), ready for a
// statement; empty when md5 fails IsConversationMd5.
std::string QuotedConversationTable(const std::string& md5);

// Friend's user name is a text, but its column keeps a blob as it is: the
// same bytes stored either way are the one user. The condition on userName
// for a list of names, and its parameters (each name as a text and as a
// blob); the text comes first, so an index on userName still serves.
std::string UserNameIn(size_t names);
void AddUserNameParams(const std::string& userName, std::vector<SQLParam>* params);

}  // namespace wechat
}  // namespace corvane
