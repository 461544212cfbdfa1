/*
 * Ties the command-line flags to the fields of WhatsAppGenParams through one table. Testing a
 * flag, setting its field and printing the help all pass that same table to the generic helpers of
 * gen_options.h, so a new row reaches the three together.
 */
#include "whatsapp_gen_options.h"

#include "gen_options.h"

namespace corvane_storegen {
namespace {

// A row fills one of its two member pointers and leaves the other null: the first for int64_t
// fields such as messages, the second for double fields such as groupShare. The seed has no row,
// so no flag here sets it.
const GenOption<WhatsAppGenParams> kOptions[] = {
    {"--messages", "destination messages", &WhatsAppGenParams::messages, nullptr},
    {"--chats", "destination chats", &WhatsAppGenParams::chats, nullptr},
    {"--group-share", "share of chats that are groups", nullptr, &WhatsAppGenParams::groupShare},
    {"--members", "mean members of a group", &WhatsAppGenParams::meanGroupMembers, nullptr},
    {"--media-share", "share of messages with a media item", nullptr, &WhatsAppGenParams::mediaShare},
    {"--info-share", "share of messages with a message info", nullptr, &WhatsAppGenParams::infoShare},
    {"--data-item-share", "share of messages with data items", nullptr, &WhatsAppGenParams::dataItemShare},
    {"--reply-share", "share of messages replying to an earlier one", nullptr, &WhatsAppGenParams::replyShare},
    {"--new-messages", "messages only the source has", &WhatsAppGenParams::newMessages, nullptr},
    {"--new-chats", "chats only the source has", &WhatsAppGenParams::newChats, nullptr},
    {"--new-member-share", "share of groups that gained members in the source", nullptr,
     &WhatsAppGenParams::newMemberGroupShare},
    {"--dropped-message-share", "share of destination messages the source lacks", nullptr,
     &WhatsAppGenParams::droppedMessageShare},
    {"--dropped-chat-share", "share of destination chats the source lacks", nullptr,
     &WhatsAppGenParams::droppedChatShare},
    {"--late-item-share", "share of shared messages whose media item or info only the source has",
     nullptr, &WhatsAppGenParams::lateItemShare},
    {"--backdated-share", "share of new messages dated among the old ones", nullptr,
     &WhatsAppGenParams::backdatedShare},
};

}  // namespace

bool IsWhatsAppGenOption(const std::string& flag) { return IsGenOption(kOptions, flag); }

// Changes params in place, one field per call. Checks on the whole set are left to Validate, which
// whatsapp-gen runs after the last flag, so the order of flags doesn't matter to them.
std::string ApplyWhatsAppGenOption(WhatsAppGenParams& params, const std::string& flag,
                                   const std::string& value) {
  return ApplyGenOption(kOptions, params, flag, value);
}

std::string WhatsAppGenOptionsHelp(const WhatsAppGenParams& d) { return GenOptionsHelp(kOptions, d); }

}  // namespace corvane_storegen
