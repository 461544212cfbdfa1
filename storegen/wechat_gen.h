// Generator of WeChat message and contact database pairs for benchmarks and
// samples.
//
// Each side is the app's two files in their real schemas (wechat_schema.h):
// MM.sqlite with one conversation table "Chat_<md5 of the user name>" per
// conversation, and WCDB_Contact.sqlite with the 14-column Friend. The data
// has a real phone's shape: one-to-one chats, group chats (whose received
// messages start with the sender), official accounts; texts in several
// scripts, images, voice, emoji and link cards as the app's XML; server ids
// as 64-bit numbers, and the odd message that never went through the server
// (MesSvrID 0), some of them in pairs at the same second with other texts.
//
// The destination is a folder holding both files; the source is a newer iOS
// backup of the same phone: its files lie under "<backup>/<xx>/<file id>"
// beside a Manifest.db that lists them, so the account owner's own
// conversation (which has no Friend row) can be found. The source holds the
// destination's messages less a few deleted since, new messages in most
// conversations, a few new conversations with their new contacts, new
// contacts without a conversation, and tables of strangers without a
// contact. A few destination conversations have lost their Friend row (the
// table stayed), and a few destination messages hold a NULL Des where the
// source has 0. Everything is derived from the seed: the same parameters
// give the same files.
//
//   corvane_storegen::WeChatPairFiles files = corvane_storegen::WeChatPairLayout("/tmp/wc");
//   std::string err = corvane_storegen::GenerateWeChatPair(WeChatGenParams::Small(), files);
#pragma once

#include <cstdint>
#include <string>

namespace corvane_storegen {

struct WeChatGenParams {
  uint64_t seed = 1;

  // The destination (the older side).
  int64_t conversations = 1000;           // the owner's own among them
  int64_t messagesPerConversation = 1000;
  int64_t extraContacts = 500;            // contacts with no conversation
  double groupShare = 0.15;               // conversations that are group chats
  double serverlessShare = 0.02;          // messages with MesSvrID 0
  double orphanShare = 0.01;              // conversations whose Friend row is gone, table kept
  double nullDesShare = 0.002;            // messages stored with Des NULL (the source has 0)

  // What the source (the newer backup) adds and lacks.
  double activeShare = 0.8;               // conversations with new messages
  int64_t meanNewMessages = 40;           // new messages of an active conversation, on average
  int64_t newConversations = 20;          // with new contacts
  int64_t newContacts = 10;               // further new contacts, with no conversation
  int64_t strangerTables = 2;             // conversation tables without a contact
  double droppedMessageShare = 0.002;     // destination messages deleted since

  // A smoke size: 20 conversations of 50 messages, 3 new conversations.
  static WeChatGenParams Small();
  // Empty when the parameters make sense, else what is wrong.
  std::string Validate() const;
};

// Where the files of a pair go under one folder.
struct WeChatPairFiles {
  std::string destMessages;    // <folder>/destination/MM.sqlite
  std::string destContacts;    // <folder>/destination/WCDB_Contact.sqlite
  std::string sourceMessages;  // <folder>/source/<xx>/<file id>
  std::string sourceContacts;
  std::string sourceManifest;  // <folder>/source/Manifest.db

  // As the merger takes them: "<messages>^#^#<contacts>".
  std::string DestinationPair() const;
  std::string SourcePair() const;
};
WeChatPairFiles WeChatPairLayout(const std::string& folder);

// Writes both sides (the folders are made; files already there are
// replaced). Empty on success, else what failed.
std::string GenerateWeChatPair(const WeChatGenParams& params, const WeChatPairFiles& files);

// The account owner's user name in a pair made with this seed.
std::string WeChatOwnerUserName(uint64_t seed);

// Lower-case hexadecimal MD5 of text (how the app names a conversation table).
std::string Md5Hex(const std::string& text);

}  // namespace corvane_storegen
