// The yardstick of the WeChat benchmark: the same merge done with the least
// work SQLite needs, in one transaction on the destination's two files
// themselves (the message database opened, the contact database and both
// source files attached, the sources and the manifest read-only).
//
// The rules it follows are the merger's:
// - the source's conversations are its tables "Chat_<md5>" (32 lower-case
//   hexadecimal digits) that hold messages and whose md5 is that of a Friend
//   user name of the source (the first row of a name counts), or the owner's:
//   an account folder "Documents/<md5>/DB/WCDB_Contact.sqlite" listed in the
//   Manifest.db two folders above the source message database, whose table's
//   first row has a MesSvrID above 0;
// - a conversation's contact gets the source's Friend row (by column name)
//   when the destination has no row of that user name (the owner has none),
//   and a table the destination lacks is made with the app's CREATE text, as
//   the merger writes it; in the order of the source's Friend rows, the
//   owner's last;
// - a source message is new unless the destination's table of the same name
//   holds a message with the same CreateTime, MesSvrID, Des and Type, each
//   read as a 64-bit integer (NULL as 0), and, when MesSvrID is 0, the same
//   Message bytes (NULL as empty); messages of one source table are not
//   compared with each other. New messages are copied by column name (all
//   but MesLocalID, which AUTOINCREMENT gives), in the source's order, with
//   one INSERT ... SELECT ... WHERE NOT EXISTS per table against a key table
//   of the destination's messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane_bench {

// Seconds spent per step, in order.
using StepTimes = std::vector<std::pair<std::string, double>>;

// Empty on success, else what failed (the destination is then unchanged).
// cacheMb > 0 sets the page cache to that many MiB; 0 keeps SQLite's default.
std::string ReferenceMergeWeChat(const std::string& destMessages, const std::string& destContacts,
                                 const std::string& sourceMessages, const std::string& sourceContacts,
                                 StepTimes* steps = nullptr, int cacheMb = 0);

// The CREATE statement the merger writes for a conversation table it adds
// (the app's own text, tabs included), for the quoted name table.
std::string WeChatCreateConversationSql(const std::string& quotedTable);

// One message of one conversation (table "Chat_" + md5): what MergeMessage
// chose by its text (built false: the source's messages of that text the
// destination lacks) or what a host hands MergeMessageData (built true:
// stored with MesSvrID 0, ImgStatus 1, TableVer 1, Status 4 when Des is not
// 0, else 2, unless the table holds it by the duplicate rule).
struct WeChatOneMessage {
  std::string userName, md5, text;
  bool built = false;
  int64_t createTime = 0;
  int type = 0, des = 0;
};
// The least work SQLite needs for it in place, in one transaction on the
// destination's message database (its contact found in destContacts).
std::string ReferenceMergeWeChatOne(const std::string& destMessages, const std::string& destContacts,
                                    const std::string& sourceMessages, const WeChatOneMessage& one,
                                    StepTimes* steps, int cacheMb);

}  // namespace corvane_bench
