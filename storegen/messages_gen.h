// Generator of realistic iOS Messages stores (sms.db) for benchmarks, tests
// and samples.
//
// A store is written in a real schema (messages_schema.h; iOS 13 by default,
// dates in nanoseconds, or an older release in seconds) with the shape of a
// real phone's data: one-to-one chats over iMessage or SMS (some contacts
// with a chat on each service, two chats and two handles for one number),
// a share of group chats with their members, chat activity skewed toward a
// few chats, received and sent messages (a group's sent ones without a
// handle), read and delivery dates, reactions, attachments (one or two per
// message, original_guid as the phone sets it), a few messages joined to two
// chats, every join table filled, the account ids of the two services on
// chats and messages, sqlite_sequence above the highest ROWID (deleted
// rows), the real indexes and triggers, WAL mode.
//
// The destination and the source of one parameter set are two backups of the
// same phone's history: the source (newer) holds the destination's chats and
// messages less a few deleted since, under its own ROWIDs (its handles in
// another order), the account ids of a newer set-up, new messages (most of
// them later, some back-dated into the old span), new chats with new handles,
// and new members of old groups. Everything is derived from the seed: the
// same parameters give the same files.
//
//   corvane_storegen::MessagesGenParams p = corvane_storegen::MessagesGenParams::Small();
//   std::string err = corvane_storegen::GenerateMessagesPair(p, "dst.db", "src.db");
//   if (!err.empty()) ...
#pragma once

#include <cstdint>
#include <string>

#include "messages_schema.h"

namespace corvane_storegen {

struct MessagesGenParams {
  uint64_t seed = 1;

  // The destination (the older backup).
  int64_t messages = 1000000;
  int64_t chats = 3000;
  double groupShare = 0.10;          // chats that are groups
  int64_t meanGroupMembers = 6;      // other members of a group
  double iMessageShare = 0.70;       // one-to-one chats over iMessage (the rest SMS)
  double twoServiceShare = 0.10;     // contacts with a chat on each service
  double attachmentShare = 0.08;     // messages with attachments
  double twoAttachmentShare = 0.10;  // of those, with two
  double twoChatShare = 0.002;       // messages of such a contact joined to both its chats
  double reactionShare = 0.02;       // tapbacks on an earlier message

  // What the source (the newer backup) adds and lacks.
  int64_t newMessages = 100000;
  int64_t newChats = 60;
  double newMemberGroupShare = 0.05;  // old groups that gained one to three members
  double droppedMessageShare = 0.01;  // destination messages deleted since
  double droppedChatShare = 0.002;    // destination chats deleted since (with their messages)
  double backdatedShare = 0.05;       // new messages dated inside the destination's time span

  SmsSchema destinationSchema = SmsSchema::kIos13;
  SmsSchema sourceSchema = SmsSchema::kIos13;

  // A smoke size: 2,000 messages over 40 chats, 300 new messages, 4 new chats.
  static MessagesGenParams Small();
  // Empty when the parameters make sense, else what is wrong.
  std::string Validate() const;
  // One line naming every parameter (to tell whether stores on disk match).
  std::string Describe() const;
};

enum class MessagesSide { kDestination, kSource };

// Writes one store of the pair to path, which must not exist yet. Returns an
// empty string on success, else what failed (a partial file is removed).
std::string GenerateMessagesStore(const MessagesGenParams& params, MessagesSide side,
                                  const std::string& path);

// Both stores of the pair.
std::string GenerateMessagesPair(const MessagesGenParams& params, const std::string& destination,
                                 const std::string& source);

}  // namespace corvane_storegen
