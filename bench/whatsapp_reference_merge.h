// The yardstick of the WhatsApp benchmark: the same merge done with the
// least work SQLite needs, in one transaction on the destination itself.
// The source is attached read-only; each table's new rows are copied with
// one INSERT ... SELECT ... WHERE NOT EXISTS by natural key, their
// references resolved by natural key in the same statement where the parent
// table is already merged and by one set-based UPDATE afterwards where it is
// not; existing rows that gained a media item, an info or a group info point
// to it; in the chats that received messages the old messages keep their
// order and ZSORT values, each new message goes after the last old one dated
// at or before it (several there by date, then the ZSORT they bring) with
// the lowest value above the message before it, old ones moving up only
// where no value fits; their ZLASTMESSAGE (and, when it changed,
// ZLASTMESSAGEDATE) is recomputed; Z_PRIMARYKEY.Z_MAX is raised to the
// highest key. New keys start above both the highest key and Z_MAX.
//
// It assumes what a consistent store gives: natural keys are unique on each
// side (where they are not, a merger keeps the first row; this copies all).
#pragma once

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

namespace corvane_bench {

// Seconds spent per step, in order.
using StepTimes = std::vector<std::pair<std::string, double>>;

// Empty on success, else what failed (the destination is then unchanged).
// cacheMb > 0 sets the connection's page cache to that many MiB; 0 keeps
// SQLite's default (2 MiB), as a connection that tunes nothing has.
std::string ReferenceMergeWhatsApp(const std::string& destination, const std::string& source,
                                   StepTimes* steps = nullptr, int cacheMb = 0);

// One message a host hands over field by field (MergeMessageData): the
// chat and the sender as their keys in the source (0: none), the date in
// whole seconds; a text that is absent is has* false.
struct WhatsAppHostFields {
  int isFromMe = 0, date = 0, chat = 0, member = 0;
  std::string stanza, text, from, to;
  bool hasText = false, hasFrom = false, hasTo = false;
};

// The least work SQLite needs to merge one message in place, in one
// transaction: chosenPk > 0 is the source message MergeMessage chose (with
// its chat, group info and members when the destination lacks the chat, its
// sender, media item, info and data items); otherwise built is the message a
// host describes (its chat and sender brought the same way), stored with
// the merger's fixed values. Then, as in the whole merge, references by
// natural key, the chat's order and last message, Z_MAX.
std::string ReferenceMergeWhatsAppOne(const std::string& destination, const std::string& source,
                                      int64_t chosenPk, const WhatsAppHostFields* built, StepTimes* steps,
                                      int cacheMb);

}  // namespace corvane_bench
