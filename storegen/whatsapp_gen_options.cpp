#include "whatsapp_gen_options.h"

#include <cerrno>
#include <cstdlib>

namespace corvane_storegen {
namespace {

struct Option {
  const char* flag;
  const char* help;
  int64_t WhatsAppGenParams::*count;
  double WhatsAppGenParams::*share;
};

const Option kOptions[] = {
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

const Option* Find(const std::string& flag) {
  for (const Option& o : kOptions)
    if (flag == o.flag) return &o;
  return nullptr;
}

}  // namespace

bool IsWhatsAppGenOption(const std::string& flag) { return flag == "--seed" || Find(flag); }

std::string ApplyWhatsAppGenOption(WhatsAppGenParams& params, const std::string& flag,
                                   const std::string& value) {
  char* end = nullptr;
  errno = 0;
  if (flag == "--seed") {
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end || errno) return flag + " needs a whole number";
    params.seed = v;
    return {};
  }
  const Option* o = Find(flag);
  if (!o) return "unknown flag " + flag;
  if (o->count) {
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end || errno || v < 0) return flag + " needs a whole number";
    params.*(o->count) = v;
  } else {
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end || errno) return flag + " needs a number between 0 and 1";
    params.*(o->share) = v;
  }
  return {};
}

std::string WhatsAppGenOptionsHelp(const WhatsAppGenParams& d) {
  std::string out = "  --seed N                 seed of every random choice (" + std::to_string(d.seed) + ")\n";
  for (const Option& o : kOptions) {
    std::string line = std::string("  ") + o.flag + (o.count ? " N" : " F");
    line.resize(27, ' ');
    line += o.help;
    line += " (" + (o.count ? std::to_string(d.*(o.count)) : std::to_string(d.*(o.share))) + ")\n";
    out += line;
  }
  return out;
}

}  // namespace corvane_storegen
