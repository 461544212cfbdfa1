// Generator of realistic WhatsApp chat stores for benchmarks and samples.
//
// A store is written in the app's real schema (iOS 15 Core Data model) with
// the shape of a real phone's data: chats whose activity is skewed (a few
// chats hold most messages, messages come in bursts), a share of group chats
// with a group info and members, media items, message infos and data items on
// a share of the messages, replies, dates as Core Data TIMESTAMP values
// (seconds since 2001, a mix of whole and fractional), ZSORT numbered per chat
// with the odd gap, ZLASTMESSAGE / ZLASTMESSAGEDATE / ZMESSAGECOUNTER of
// every chat, Z_PRIMARYKEY with the model's 15 entities and their Z_MAX.
//
// The destination and the source of one parameter set are two backups of the
// same phone: the source (newer) holds the destination's chats and messages
// less a few that were deleted since, under its own keys, plus new messages
// (most of them later, some back-dated), new chats (some of them groups),
// new members of existing groups, media items and infos that only the newer
// backup has, new profile pictures and push names. Everything is derived from
// the seed: the same parameters give the same files.
//
//   corvane_storegen::WhatsAppGenParams p = corvane_storegen::WhatsAppGenParams::Small();
//   std::string err = corvane_storegen::GenerateWhatsAppPair(p, "dst.sqlite", "src.sqlite");
//   if (!err.empty()) ...
#pragma once

#include <cstdint>
#include <string>

namespace corvane_storegen {

struct WhatsAppGenParams {
  uint64_t seed = 1;

  // The destination (the older backup).
  int64_t messages = 1000000;
  int64_t chats = 5000;
  double groupShare = 0.10;        // chats that are groups
  int64_t meanGroupMembers = 8;    // members of a group, the phone's owner included
  double mediaShare = 0.15;        // messages with a media item
  double infoShare = 0.40;         // messages with a message info (receipts)
  double dataItemShare = 0.01;     // messages with one or two data items (link previews)
  double replyShare = 0.03;        // messages that reply to an earlier one of their chat

  // What the source (the newer backup) adds and lacks.
  int64_t newMessages = 100000;
  int64_t newChats = 50;
  double newMemberGroupShare = 0.05;  // existing groups that gained one to three members
  double droppedMessageShare = 0.01;  // destination messages deleted since
  double droppedChatShare = 0.002;    // destination chats deleted since (with their messages)
  double lateItemShare = 0.002;       // shared messages whose media item or info only the source has
  double backdatedShare = 0.05;       // new messages dated inside the destination's time span

  // A smoke size: 2,000 messages over 40 chats, 300 new messages, 4 new chats.
  static WhatsAppGenParams Small();
  // Empty when the parameters make sense, else what is wrong.
  std::string Validate() const;
};

enum class WhatsAppSide { kDestination, kSource };

// Writes one store of the pair to path, which must not exist yet. Returns
// an empty string on success, else what failed (a partial file is removed).
std::string GenerateWhatsAppStore(const WhatsAppGenParams& params, WhatsAppSide side,
                                  const std::string& path);

// Both stores of the pair.
std::string GenerateWhatsAppPair(const WhatsAppGenParams& params, const std::string& destination,
                                 const std::string& source);

// The real schema: its CREATE TABLE statements, and its CREATE INDEX
// statements (run after the tables).
const char* WhatsAppSchemaTablesSql();
const char* WhatsAppSchemaIndexesSql();

}  // namespace corvane_storegen
