/*
 * Builds one side of a pair of synthetic WhatsApp stores as a fresh SQLite file, computing both
 * sides from the same parameters without either reading the other. Chats, messages and profiles
 * are drawn by index from random streams keyed by seed, purpose and index, and the side decides
 * which drawn rows are written and which primary keys they get. BuildChats must run first, because
 * it fixes membership and keys for the rest. WriteMessages then leaves counters and last-message
 * data in the chat models, which WriteChats stores. The writers also record their highest keys in
 * maxPk_, which WriteMetadata saves last.
 */
#include "whatsapp_gen.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "gen_random.h"
#include "store_sqlite.h"

namespace corvane_storegen {
namespace {

// Purpose tags for Rng, passed between the seed and an index. They give the text, media and
// receipt of one message streams of their own, so an extra draw in one does not shift the values
// of another.
enum Kind : uint64_t {
  kChatKind = 1,
  kMemberKind,
  kMemberAttrKind,
  kMessageKind,
  kTextKind,
  kMediaKind,
  kInfoKind,
  kDataItemKind,
  kContactKind,
  kGroupKind,
  kPictureKind,
};

// --- Realistic values ------------------------------------------------------

const char kSelfJid[] = "19195550100@s.whatsapp.net";
const double kStartDate = 567993600.0;           // 2019-01-01 in Core Data time
const double kDestinationSpan = 4 * 365.25 * 86400;  // four years of history

// Standard Base64 with padding. The loop tests i + 2 < size rather than subtracting from size, so
// an empty vector cannot wrap around and gives an empty string. One leftover byte gives two
// characters and "==", two give three and "="; 32 bytes thus become ten full groups plus a padded
// one, 44 characters.
std::string Base64(const std::vector<unsigned char>& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Takes two 64-bit draws as 32 hex digits and cuts them 8-4-4-4-12. The lower-casing shifts
// whatever sorts at or above 'A', so it relies on Hex giving upper-case letters; digits sort below
// 'A' and pass unchanged.
std::string Uuid(Rng& r) {
  std::string h = Hex(r.Next(), 16) + Hex(r.Next(), 16);
  for (auto& c : h) c = static_cast<char>(c >= 'A' ? c + ('a' - 'A') : c);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

// A contact's JID: one phone number per contact index (7919 is prime to
// 10^10, so numbers never repeat); a tenth of them in the newer "@lid" form.
std::string ContactJid(uint64_t seed, int64_t contact) {
  // A negative index stands for the phone's owner, as in ChatModel::members.
  if (contact < 0) return kSelfJid;
  Rng r(seed, kContactKind, static_cast<uint64_t>(contact));
  // Contact 1, for example, gives 7919 + 2025550000 = 2025557919. The result depends on seed and
  // index only, so a person has the same JID in both stores.
  uint64_t number = (static_cast<uint64_t>(contact) * 7919 + 2025550000ULL) % 10000000000ULL;
  // The second condition catches the contact whose number would equal the one in kSelfJid and
  // moves it to the "@lid" form, so that no contact shares the owner's JID.
  if (r.Chance(0.1) || number == 9195550100ULL)
    return Digits(100000000000000ULL + static_cast<uint64_t>(contact) * 104729, 15) + "@lid";
  return "1" + Digits(number, 10) + "@s.whatsapp.net";
}

// Same stepping as in ContactJid: 104729 is prime to 10^12, so chat indices below 10^12 give
// different numbers.
std::string GroupJid(int64_t chat) {
  return "120363" + Digits((static_cast<uint64_t>(chat) * 104729 + 23356659014ULL) % 1000000000000ULL, 12) +
         "@g.us";
}

// PersonName draws from 0 to 25, so this list must keep at least 26 entries. A first name must not
// contain a space, because WriteGroups cuts the full name at its first space to get ZFIRSTNAME.
const char* const kFirstNames[] = {"Anna",  "Ben",   "Chloé", "David", "Emma",  "Farid", "Grace",
                                   "Hugo",  "Ines",  "Jonas", "Kenji", "Lea",   "Marta", "Nikolai",
                                   "Olga",  "Pablo", "Quinn", "Rosa",  "Søren", "Tariq", "Uma",
                                   "Viktor", "Wei",  "Ximena", "Yusuf", "Zoë"};
// PersonName draws from 0 to 20, matching the 21 entries here; the bound does not follow the array
// by itself.
const char* const kLastNames[] = {"Andersen", "Becker", "Costa",  "Dubois", "Evans",   "Fischer",
                                  "García",   "Hansen", "Ivanova", "Jones", "Kowalski", "López",
                                  "Müller",   "Nakamura", "O'Brien", "Petrov", "Rossi", "Silva",
                                  "Tanaka",   "Weber",  "Zhang"};
// WriteChats draws from 0 to 11, matching these 12 entries, and appends the chat index to tell
// groups with the same name apart.
const char* const kGroupNames[] = {"Family",     "Book club",   "Climbing Thursdays", "Project Orion",
                                   "Flat 4B",    "Old friends", "Football ⚽",        "Parents 3rd grade",
                                   "Road trip",  "Work lunch",  "Choir",              "Garden allotment"};
// MessageText takes the length from sizeof, so words can be added without touching a bound, though
// that changes the texts a given seed produces.
const char* const kWords[] = {
    "ok",     "yes",   "no",     "maybe", "tomorrow", "today", "tonight", "call",    "me",     "later",
    "see",    "you",   "at",     "the",   "station",  "café",  "thanks",  "a",       "lot",    "😀",
    "👍",     "❤️",    "lol",    "sure",  "running",  "late",  "sorry",   "meeting", "moved",  "to",
    "three",  "pm",    "did",    "get",   "my",       "email", "photos",  "from",    "weekend", "are",
    "great",  "mañana", "über",  "привет", "你好",    "home",  "soon",    "dinner",  "ready",  "?",
    "!",      "where", "is",     "it",    "traffic",  "again", "happy",   "birthday", "🎉",    "send",
    "address", "please", "on",   "way",   "can't",    "wait",  "train",   "delayed", "10",     "minutes"};

// The stream is keyed by the message index, not the primary key, so a message has the same text in
// both stores even though its key differs. Seven in ten texts have 1 to 8 words, the others 9 to
// 40, and about one in fifty ends with a link on a line of its own.
std::string MessageText(uint64_t seed, int64_t i) {
  Rng r(seed, kTextKind, static_cast<uint64_t>(i));
  int64_t n = r.Chance(0.7) ? r.Range(1, 8) : r.Range(9, 40);
  std::string text;
  const int64_t words = static_cast<int64_t>(sizeof(kWords) / sizeof(kWords[0]));
  for (int64_t k = 0; k < n; ++k) {
    if (k) text += ' ';
    text += kWords[r.Range(0, words - 1)];
  }
  if (r.Chance(0.02)) text += "\nhttps://example.org/p/" + Hex(r.Next(), 8);
  return text;
}

std::string PersonName(Rng& r) {
  return std::string(kFirstNames[r.Range(0, 25)]) + " " + kLastNames[r.Range(0, 20)];
}

// Core Data dates: about a third whole seconds, the rest with microseconds.
double CoreDataDate(Rng& r, double t) {
  // Both branches round down, so the result is never later than t: 100.7654321 becomes 100 or
  // 100.765432.
  return r.Chance(0.3) ? std::floor(t) : std::floor(t * 1e6) / 1e6;
}

// Gives the month as "YYYY-MM". Adding 978307200 moves a Core Data date, counted from 2001, to the
// Unix epoch: kStartDate becomes 1546300800, hence "2019-01". Using gmtime_r keeps the result
// independent of the time zone of the machine.
std::string MonthSection(double date) {
  time_t unixTime = static_cast<time_t>(date + 978307200.0);
  struct tm tm {};
  gmtime_r(&unixTime, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

// --- The model -------------------------------------------------------------

struct ChatModel {
  // Filled by BuildChats for both sides alike, as are dropped, members and destinationMembers; the
  // remaining fields belong to the side being written.
  bool group = false;
  bool dropped = false;  // the source no longer has it
  // The cached answer of ChatInSide. A chat with false here keeps key 0 and gets no session, group
  // or member row.
  bool inSide = false;
  // In a group the owner is the first entry, which lets index 0 double as "no member" in
  // MessageDraw. The list stays empty for one-to-one chats.
  std::vector<int64_t> members;  // contact indices, -1 = the phone's owner
  size_t destinationMembers = 0;  // the first ones; the rest are new in the source
  // Primary keys in this side's store. Member m of a group has the key memberBase + m, so
  // WriteMessages can refer to a member without a lookup.
  int64_t pk = 0, groupInfoPk = 0, memberBase = 0;
  // Running state of the side being written.
  int64_t messageCount = 0, nextSort = 0, lastPk = 0, recentPk = 0;
  // Holds a real date only once lastPk is non-zero.
  double lastDate = 0;
};

// Writes a single store and is then done, since the chat models, keys and error text are not
// reset. It keeps a reference to the parameters, which must outlive it.
class Writer {
 public:
  Writer(const WhatsAppGenParams& p, WhatsAppSide side)
      : p_(p), source_(side == WhatsAppSide::kSource) {}
  std::string Write(const std::string& path);

 private:
  void BuildChats();
  bool WriteMessages();
  bool WriteChats();
  bool WriteGroups();
  bool WriteProfiles();
  bool WriteMetadata();
  // Keeps the first failure only, as later ones are usually its consequences, and reads the
  // connection's error text at the time of the call. The constant false lets callers write "return
  // Fail(...)" or "|| Fail(...)".
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + ": " + db_.error();
    return false;
  }
  // The destination holds each chat of the older history, including those the source has since
  // lost. New chats are never marked dropped, so the source test covers them too.
  bool ChatInSide(int64_t c) const { return source_ ? !chats_[c].dropped : c < p_.chats; }
  size_t SideMembers(const ChatModel& chat) const {
    return source_ ? chat.members.size() : chat.destinationMembers;
  }

  const WhatsAppGenParams& p_;
  const bool source_;
  Db db_;
  std::string error_;
  // Indexed by chat number, which is the same on both sides; only the keys inside differ.
  std::vector<ChatModel> chats_;
  // Contact indices run from 0 to contacts_ - 1. An index below the number of chats is also the
  // index of that one-to-one chat's partner.
  int64_t contacts_ = 0;
  // Slot 0 is unused, and entities without generated rows keep 0.
  int64_t maxPk_[16] = {};  // by Z_ENT
};

// These numbers are repeated as literals in the INSERT statements and as positions in kEntities
// (WAMessage is the ninth name), so the three places must change together.
enum Entity {  // Z_ENT values of the model, as Z_PRIMARYKEY lists them
  kChatSession = 4,
  kGroupInfo = 5,
  kGroupMember = 6,
  kMediaItem = 8,
  kMessage = 9,
  kMessageDataItem = 10,
  kMessageInfo = 11,
  kProfilePicture = 12,
  kProfilePushName = 13,
};

// Works in two passes. The first draws the chats of both sides, whichever one is being written, so
// the models agree; the second hands out keys to the chats this side holds.
void Writer::BuildChats() {
  const int64_t total = p_.chats + p_.newChats;
  // With 40 chats and 4 new ones there are 84 contacts: 0 to 43 are paired with chats by index,
  // and 44 to 83 can turn up only as group members.
  contacts_ = total + p_.chats;  // chat partners plus people met only in groups
  chats_.assign(static_cast<size_t>(total), ChatModel{});
  for (int64_t c = 0; c < total; ++c) {
    ChatModel& chat = chats_[c];
    Rng r(p_.seed, kChatKind, static_cast<uint64_t>(c));
    chat.group = r.Chance(p_.groupShare);
    chat.dropped = c < p_.chats && r.Chance(p_.droppedChatShare);
    if (chat.group) {
      Rng m(p_.seed, kMemberKind, static_cast<uint64_t>(c));
      // The count includes the owner. A mean of 6 gives 3 to 9 people, 6 on average; a mean of 2
      // would give an upper bound of 1, which the inner max lifts to 3.
      int64_t count = std::max<int64_t>(3, m.Range(3, std::max<int64_t>(3, 2 * p_.meanGroupMembers - 3)));
      // Only an old group can gain members, since a new group has no earlier state to grow from.
      int64_t added = c < p_.chats && m.Chance(p_.newMemberGroupShare) ? m.Range(1, 3) : 0;
      // The cap is all contacts plus the owner. The loop below refuses repeated people, so it
      // would never end if more were asked for than exist.
      count = std::min<int64_t>(count + added, contacts_ + 1);
      chat.members.push_back(-1);
      while (static_cast<int64_t>(chat.members.size()) < count) {
        int64_t who = m.Range(0, contacts_ - 1);
        if (std::find(chat.members.begin(), chat.members.end(), who) == chat.members.end())
          chat.members.push_back(who);
      }
      // The added people are the last ones drawn, so the destination's members are a prefix of the
      // list and a member index means the same person on both sides.
      chat.destinationMembers = c < p_.chats ? chat.members.size() - static_cast<size_t>(added) : 0;
    }
  }
  // Keys of this side: chats, group infos and members in chat order, each
  // table numbered from 1 without holes (a deleted chat shifts the keys of
  // every later one, as it would in a fresh backup).
  int64_t chatPk = 0, infoPk = 0, memberPk = 0;
  for (int64_t c = 0; c < total; ++c) {
    ChatModel& chat = chats_[c];
    chat.inSide = ChatInSide(c);
    if (!chat.inSide) continue;
    chat.pk = ++chatPk;
    if (chat.group) {
      chat.groupInfoPk = ++infoPk;
      // Reserves a run of keys for the group: if the first group has 5 members they take 1 to 5,
      // and the next group starts at 6. WriteGroups must insert exactly SideMembers rows for the
      // runs to fit.
      chat.memberBase = memberPk + 1;
      memberPk += static_cast<int64_t>(SideMembers(chat));
    }
  }
  maxPk_[kChatSession] = chatPk;
  maxPk_[kGroupInfo] = infoPk;
  maxPk_[kGroupMember] = memberPk;
}

// One message and everything hanging off it, drawn the same way on both sides.
struct MessageDraw {
  int64_t chat = 0;
  double date = 0;
  // lateMedia and lateInfo mark rows that only the source has: the message is in both stores, but
  // its media or receipt row is not in the destination.
  bool fromMe = false, media = false, info = false, lateMedia = false, lateInfo = false;
  bool reply = false, lastSession = false, dropped = false, starred = false;
  int64_t member = 0;  // index into the chat's members, 0 = none
  // As used below, 0 is text, 1 an image, 2 a video, 3 audio, 5 a location, 8 a document, and 6
  // and 10 are group events.
  int64_t type = 0, groupEvent = 0, dataItems = 0;
};

// Goes through old and new message indices on both sides, because a draw may depend on the message
// before it, and writes only the rows this side holds. It needs the keys from BuildChats and
// updates the running state that WriteChats reads.
bool Writer::WriteMessages() {
  Stmt msg, media, info, item;
  // Values are bound in the order of the question marks, while constants such as the entity number
  // stand in the SQL itself. A new column therefore needs its place in the list, in VALUES and
  // among the binds.
  if (!msg.Prepare(db_,
                   "INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZCHILDMESSAGESDELIVEREDCOUNT, "
                   "ZCHILDMESSAGESPLAYEDCOUNT, ZCHILDMESSAGESREADCOUNT, ZDATAITEMVERSION, ZDOCID, "
                   "ZENCRETRYCOUNT, ZFILTEREDRECIPIENTCOUNT, ZFLAGS, ZGROUPEVENTTYPE, ZISFROMME, "
                   "ZMESSAGEERRORSTATUS, ZMESSAGESTATUS, ZMESSAGETYPE, ZSORT, ZSPOTLIGHTSTATUS, "
                   "ZSTARRED, ZCHATSESSION, ZGROUPMEMBER, ZLASTSESSION, ZMEDIAITEM, ZMESSAGEINFO, "
                   "ZPARENTMESSAGE, ZMESSAGEDATE, ZSENTDATE, ZFROMJID, ZMEDIASECTIONID, ZPHASH, "
                   "ZPUSHNAME, ZSTANZAID, ZTEXT, ZTOJID) VALUES "
                   "(?,9,?,0,0,0,3,?,0,0,?,?,?,0,?,?,?,-32768,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)") ||
      !media.Prepare(db_,
                     "INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZCLOUDSTATUS, ZFILESIZE, "
                     "ZMEDIAORIGIN, ZMOVIEDURATION, ZMESSAGE, ZASPECTRATIO, ZHACCURACY, ZLATITUDE, "
                     "ZLONGITUDE, ZMEDIAURLDATE, ZAUTHORNAME, ZCOLLECTIONNAME, ZMEDIALOCALPATH, "
                     "ZMEDIAURL, ZTHUMBNAILLOCALPATH, ZTITLE, ZVCARDNAME, ZVCARDSTRING, "
                     "ZXMPPTHUMBPATH, ZMEDIAKEY, ZMETADATA) VALUES "
                     "(?,8,?,?,?,0,?,?,?,?,?,?,?,NULL,NULL,?,?,NULL,?,?,?,?,?,?)") ||
      !info.Prepare(db_,
                    "INSERT INTO ZWAMESSAGEINFO (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) "
                    "VALUES (?,11,?,?,?)") ||
      !item.Prepare(db_,
                    "INSERT INTO ZWAMESSAGEDATAITEM (Z_PK, Z_ENT, Z_OPT, ZINDEX, ZOWNSTHUMBNAIL, "
                    "ZTYPE, ZMESSAGE, ZDATE, ZCHATJID, ZCONTENT1, ZCONTENT2, ZMATCHEDTEXT, "
                    "ZSECTIONID, ZSENDERJID, ZSUMMARY, ZTHUMBNAILPATH, ZTITLE) VALUES "
                    "(?,10,1,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?)"))
    return Fail("prepare");

  const int64_t total = p_.messages + p_.newMessages;
  // Seconds between consecutive messages. With 2,000 messages, 126,230,400 s of history give about
  // 63,115 s, or 17.5 hours. The floor of 20 s takes over at very large counts, and the history
  // then runs past four years. The inner max avoids a division by zero when there are no messages.
  const double gap = std::max(20.0, kDestinationSpan / static_cast<double>(std::max<int64_t>(1, p_.messages)));
  // With 300 new messages and 4 new chats the stride is 75, so new messages 0, 75, 150 and 225
  // open the new chats. With fewer new messages than new chats the stride is 1, and the last chats
  // get no opening message.
  const int64_t newChatStride =
      p_.newChats > 0 ? std::max<int64_t>(1, p_.newMessages / p_.newChats) : 0;
  int64_t messagePk = 0, mediaPk = 0, infoPk = 0, itemPk = 0;
  int64_t prevChat = -1;
  double prevDate = 0;

  for (int64_t i = 0; i < total; ++i) {
    const bool isNew = i >= p_.messages;
    Rng r(p_.seed, kMessageKind, static_cast<uint64_t>(i));
    MessageDraw d;
    const int64_t j = i - p_.messages;
    // More than half of the messages stay in the chat of the one before, which gives runs of
    // conversation.
    const bool burst = prevChat >= 0 && r.Chance(0.55);
    if (isNew && newChatStride && j % newChatStride == 0 && j / newChatStride < p_.newChats) {
      d.chat = p_.chats + j / newChatStride;  // every new chat gets a first message
    } else if (burst) {
      d.chat = prevChat;
    } else {
      const int64_t range = isNew ? p_.chats + p_.newChats : p_.chats;
      double u = r.Uniform();
      // Cubing a uniform number skews activity toward low chat indices: u = 0.5 gives 0.125, so
      // with 40 chats half of these draws land in the first five. The min keeps the index in range
      // if rounding carries the product up to range.
      d.chat = std::min<int64_t>(range - 1, static_cast<int64_t>(range * u * u * u));
    }
    // A chat the newer backup deleted gets no new messages; with every chat
    // deleted, none is drawn.
    const int64_t allChats = p_.chats + p_.newChats;
    // Steps to the next chat, wrapping at the end, until it finds one the source still has. Old
    // messages are not moved, since the destination still holds their chats.
    for (int64_t tried = 0; isNew && chats_[d.chat].dropped && tried < allChats; ++tried)
      d.chat = (d.chat + 1) % allChats;
    if (isNew && chats_[d.chat].dropped) continue;
    const bool backdated = isNew && r.Chance(p_.backdatedShare);
    // Apart from back-dated ones, message i falls into slot i of the timeline. The jitter covers
    // at most 0.9 of a gap, so it cannot overtake message i + 1, and new messages start after the
    // slots of the old ones.
    double t = backdated ? kStartDate + r.Uniform() * kDestinationSpan
                         : kStartDate + static_cast<double>(i) * gap + r.Uniform() * gap * 0.9;
    d.date = CoreDataDate(r, t);
    if (d.chat == prevChat && r.Chance(0.05)) d.date = prevDate;  // same second as the one before
    prevChat = d.chat;
    prevDate = d.date;

    const ChatModel& chat = chats_[d.chat];
    d.fromMe = r.Chance(0.45);
    // An old message may come only from a member the destination knows; otherwise its ZGROUPMEMBER
    // would refer to a row that store does not have.
    const size_t knownMembers = isNew ? chat.members.size() : chat.destinationMembers;
    if (chat.group && !d.fromMe && knownMembers > 1)
      d.member = r.Range(1, static_cast<int64_t>(knownMembers) - 1);
    d.media = r.Chance(p_.mediaShare);
    if (d.media) {
      double u = r.Uniform();
      // The thresholds give 50% images, 15% videos, 20% audio, 3% locations and 12% documents.
      d.type = u < 0.5 ? 1 : u < 0.65 ? 2 : u < 0.85 ? 3 : u < 0.88 ? 5 : 8;
    } else if (chat.group && r.Chance(0.03)) {
      d.type = r.Chance(0.5) ? 6 : 10;
      d.groupEvent = r.Chance(0.5) ? 2 : 12;
      // A group event has no sending member, so one drawn above is discarded.
      d.member = 0;
    }
    d.info = r.Chance(p_.infoShare);
    d.lateMedia = !isNew && r.Chance(p_.lateItemShare);
    d.lateInfo = !isNew && r.Chance(p_.lateItemShare);
    d.dataItems = r.Chance(p_.dataItemShare) ? r.Range(1, 2) : 0;
    d.reply = r.Chance(p_.replyShare);
    d.lastSession = r.Chance(0.02);
    d.starred = r.Chance(0.01);
    // Deleting a chat takes all its old messages with it; in other chats each old message is
    // dropped by its own chance.
    d.dropped = !isNew && (chat.dropped || r.Chance(p_.droppedMessageShare));
    const int64_t zopt = r.Range(2, 7);
    const int64_t docId = r.Range(1, 9);
    const uint64_t flagBits = r.Next();
    const double sentDelay = r.Uniform() * 40;
    const std::vector<unsigned char> pushBytes = r.Bytes(d.fromMe ? 32 : 8);

    // The destination skips new messages, the source skips deleted ones. This has to come after
    // prevChat and prevDate are set, because the next message's draws use them; an earlier skip
    // would make the two sides disagree about every message that follows.
    if (isNew ? !source_ : (source_ && d.dropped)) continue;
    ChatModel& sideChat = chats_[d.chat];
    const int64_t pk = ++messagePk;
    // Only the row is held back on the destination. The type and the media section still come from
    // d.media, so a late item shows there as a media message with a NULL ZMEDIAITEM.
    const bool hasMedia = d.media && (source_ || !d.lateMedia);
    const bool hasInfo = d.info && (source_ || !d.lateInfo);
    // Built from the seed and the message index, never from the key, so the same message has the
    // same ZSTANZAID in both stores while its Z_PK may differ.
    const std::string stanza = "3A" + Hex(p_.seed & 0xFF, 2) + Hex(Mix(static_cast<uint64_t>(i) + 1), 16);
    const std::string chatJid = chat.group ? GroupJid(d.chat) : ContactJid(p_.seed, d.chat);
    const std::string memberJid = d.member ? ContactJid(p_.seed, chat.members[d.member]) : std::string();
    // Three of 256 values of the low byte leave a gap. In the source these numbers last only if no
    // messages are back-dated, because Write otherwise renumbers ZSORT by date.
    sideChat.nextSort += (flagBits & 0xFF) < 3 ? 2 : 1;  // the odd gap, as real stores have

    int k = 1;
    msg.BindInt(k++, pk);
    msg.BindInt(k++, zopt);
    msg.BindInt(k++, docId);
    msg.BindInt(k++, (flagBits >> 8) & 1 ? 18874368 : d.fromMe ? 16777280 : 16777216);
    msg.BindInt(k++, d.groupEvent);
    msg.BindInt(k++, d.fromMe ? 1 : 0);
    msg.BindInt(k++, d.fromMe ? 8 : 0);
    msg.BindInt(k++, d.type);
    msg.BindInt(k++, sideChat.nextSort);
    if (d.starred) msg.BindInt(k++, 1); else msg.BindNull(k++);
    msg.BindInt(k++, sideChat.pk);
    if (d.member) msg.BindInt(k++, sideChat.memberBase + d.member); else msg.BindNull(k++);
    if (d.lastSession) msg.BindInt(k++, sideChat.pk); else msg.BindNull(k++);
    // The media row is inserted after the message, so its key is predicted here: the block below
    // takes ++mediaPk under the same hasMedia test. The info key on the next line works the same
    // way, and the tests must stay in step or the reference would dangle.
    if (hasMedia) msg.BindInt(k++, mediaPk + 1); else msg.BindNull(k++);
    if (hasInfo) msg.BindInt(k++, infoPk + 1); else msg.BindNull(k++);
    // recentPk is updated only after this row is written, so a reply points at an earlier message
    // of the same chat on this side and never at itself. With none yet, the reply flag has no
    // effect.
    if (d.reply && sideChat.recentPk) msg.BindInt(k++, sideChat.recentPk); else msg.BindNull(k++);
    msg.BindDouble(k++, d.date);
    // Group events have no sent date; other messages get one up to 40 s after their date, cut to
    // whole microseconds.
    if (d.type == 6 || d.type == 10) msg.BindNull(k++); else msg.BindDouble(k++, std::floor((d.date + sentDelay) * 1e6) / 1e6);
    if (d.fromMe) msg.BindNull(k++); else msg.BindText(k++, chatJid);
    if (d.media) msg.BindText(k++, MonthSection(d.date)); else msg.BindNull(k++);
    msg.BindNull(k++);  // ZPHASH: only on some group messages in real stores
    msg.BindText(k++, Base64(pushBytes));
    msg.BindText(k++, stanza);
    if (d.type == 0) msg.BindText(k++, MessageText(p_.seed, i)); else msg.BindNull(k++);
    // Mirrors ZFROMJID: a sent message names the chat here and leaves the sender NULL, a received
    // one names the chat as sender and the owner here.
    msg.BindText(k++, d.fromMe ? chatJid : std::string(kSelfJid));
    if (!msg.Run()) return Fail("insert ZWAMESSAGE");

    if (hasMedia) {
      Rng m(p_.seed, kMediaKind, static_cast<uint64_t>(i));
      const std::string folder = "Media/" + chatJid + "/" + Hex(m.Next() & 15, 1) + "/" + Hex(m.Next() & 15, 1) + "/";
      const std::string name = Uuid(m);
      const bool location = d.type == 5;
      const char* ext = d.type == 1 ? ".jpg" : d.type == 2 ? ".mp4" : d.type == 3 ? ".opus" : ".pdf";
      int q = 1;
      media.BindInt(q++, ++mediaPk);
      media.BindInt(q++, m.Range(1, 6));
      // A location has no file behind it, so its cloud status, path, URL and media key stay NULL
      // and its size is 0.
      if (location) media.BindNull(q++); else media.BindInt(q++, 4);
      media.BindInt(q++, location ? 0 : m.Range(3000, d.type == 2 ? 60000000 : 4000000));
      media.BindInt(q++, d.type == 2 || d.type == 3 ? m.Range(1, 600) : 0);
      media.BindInt(q++, pk);
      media.BindDouble(q++, 0.0);
      media.BindDouble(q++, location ? static_cast<double>(static_cast<float>(m.Range(5, 65))) : 0.0);
      // Latitudes and longitudes are stored from 32-bit floats by the app.
      media.BindDouble(q++, location ? static_cast<double>(static_cast<float>(m.Uniform() * 120 - 60))
                                     : d.type == 1 ? m.Range(300, 1600) : 0.0);
      // The two coordinate columns serve images as well: type 1 stores whole numbers from 300 to
      // 1600 in both, and other types without a place store 0.
      media.BindDouble(q++, location ? static_cast<double>(static_cast<float>(m.Uniform() * 340 - 170))
                                     : d.type == 1 ? m.Range(300, 1600) : 0.0);
      media.BindDouble(q++, std::floor((d.date + 1 + m.Uniform() * 60) * 1e6) / 1e6);
      if (location) {
        media.BindNull(q++);
        media.BindNull(q++);
      } else {
        media.BindText(q++, folder + name + ext);
        media.BindText(q++, "https://mmg.whatsapp.net/v/t62.7118-24/" + Digits(m.Next() % 100000000, 8) + "_" +
                                Digits(m.Next(), 15) + "_n.enc?ccb=11-4&oh=01_" + Base64(m.Bytes(33)) +
                                "&oe=" + Hex(m.Next(), 8) + "&mms3=true");
      }
      if (d.type == 8) media.BindText(q++, "Scan " + Digits(m.Next() % 10000, 4) + ".pdf"); else media.BindNull(q++);
      // This value goes into ZVCARDNAME and the MIME type after it into ZVCARDSTRING, whatever the
      // column names suggest. The 32 bytes are drawn afresh and are not the media key bound
      // further down.
      if (location) media.BindNull(q++); else media.BindText(q++, Base64(m.Bytes(32)));
      media.BindText(q++, d.type == 1 ? "image/jpeg" : d.type == 2 ? "video/mp4" : d.type == 3 ? "audio/ogg" : d.type == 5 ? "location" : "application/pdf");
      media.BindText(q++, folder + name + ".thumb");
      // Named vectors keep the bytes alive until Run has executed the insert.
      std::vector<unsigned char> key = m.Bytes(32);
      std::vector<unsigned char> meta = m.Bytes(static_cast<size_t>(m.Range(60, 220)));
      if (location) media.BindNull(q++); else media.BindBlob(q++, key.data(), static_cast<int>(key.size()));
      media.BindBlob(q++, meta.data(), static_cast<int>(meta.size()));
      if (!media.Run()) return Fail("insert ZWAMEDIAITEM");
    }
    if (hasInfo) {
      Rng m(p_.seed, kInfoKind, static_cast<uint64_t>(i));
      std::vector<unsigned char> receipt = m.Bytes(static_cast<size_t>(m.Range(38, 44)));
      info.BindInt(1, ++infoPk);
      info.BindInt(2, m.Range(1, 4));
      info.BindInt(3, pk);
      // About one receipt row in twenty exists without a blob.
      if (m.Chance(0.05)) info.BindNull(4); else info.BindBlob(4, receipt.data(), static_cast<int>(receipt.size()));
      if (!info.Run()) return Fail("insert ZWAMESSAGEINFO");
    }
    for (int64_t n = 0; n < d.dataItems; ++n) {
      // Four stream indices are set aside per message: message 5 uses 20 and 21. More than four
      // items would run into the stream of the next message.
      Rng m(p_.seed, kDataItemKind, static_cast<uint64_t>(i) * 4 + static_cast<uint64_t>(n));
      const std::string url = "https://example.org/a/" + Hex(m.Next(), 10);
      int q = 1;
      item.BindInt(q++, ++itemPk);
      item.BindInt(q++, n);
      item.BindInt(q++, m.Range(0, 1));
      item.BindInt(q++, m.Range(0, 3));
      item.BindInt(q++, pk);
      item.BindDouble(q++, d.date);
      item.BindText(q++, chatJid);
      item.BindText(q++, url);
      item.BindText(q++, url);
      item.BindText(q++, MonthSection(d.date));
      // A received group event has no member, so the group's own JID stands as the sender.
      item.BindText(q++, d.fromMe ? std::string(kSelfJid) : d.member ? memberJid : chatJid);
      item.BindText(q++, "Read more about it on the page " + Hex(m.Next(), 4));
      item.BindText(q++, "Media/LinkPreview/" + Uuid(m) + ".jpg");
      item.BindText(q++, "Article " + Hex(m.Next(), 6));
      if (!item.Run()) return Fail("insert ZWAMESSAGEDATAITEM");
    }
    if (hasMedia) sideChat.recentPk = pk;  // replies most often quote media
    // The first message of a chat becomes quotable at once, later ones without media one time in
    // four. Bits 20 and 21 are used, apart from the bits that choose the sort gap and the flags.
    if (!sideChat.recentPk || (flagBits >> 20) % 4 == 0) sideChat.recentPk = pk;
    ++sideChat.messageCount;
    // The last message is the latest by date, not by key, so a back-dated message does not replace
    // it; on equal dates >= lets the later arrival win.
    if (!sideChat.lastPk || d.date >= sideChat.lastDate) {
      sideChat.lastPk = pk;
      sideChat.lastDate = d.date;
    }
  }
  // Keys are handed out from 1 without holes, so each counter is both the row count and the
  // highest key.
  maxPk_[kMessage] = messagePk;
  maxPk_[kMediaItem] = mediaPk;
  maxPk_[kMessageInfo] = infoPk;
  maxPk_[kMessageDataItem] = itemPk;
  return true;
}

// Has to follow WriteMessages: the message counter, last message and last date are read from the
// state it left in chats_.
bool Writer::WriteChats() {
  Stmt st;
  if (!st.Prepare(db_,
                  "INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZARCHIVED, ZCONTACTABID, ZFLAGS, "
                  "ZHIDDEN, ZIDENTITYVERIFICATIONEPOCH, ZIDENTITYVERIFICATIONSTATE, ZMESSAGECOUNTER, "
                  "ZREMOVED, ZSESSIONTYPE, ZSPOTLIGHTSTATUS, ZUNREADCOUNT, ZGROUPINFO, ZLASTMESSAGE, "
                  "ZPROPERTIES, ZLASTMESSAGEDATE, ZLOCATIONSHARINGENDDATE, ZCONTACTIDENTIFIER, "
                  "ZCONTACTJID, ZETAG, ZLASTMESSAGETEXT, ZPARTNERNAME, ZSAVEDINPUT) VALUES "
                  "(?,4,?,?,0,?,0,?,0,?,0,?,?,?,?,?,NULL,?,NULL,?,?,?,?,?,NULL)"))
    return Fail("prepare");
  for (size_t c = 0; c < chats_.size(); ++c) {
    const ChatModel& chat = chats_[c];
    if (!chat.inSide) continue;
    // The plain chat index is the stream here. WriteGroups adds 2^40 and WriteMetadata uses 2^50
    // under the same kind, which keeps their draws apart from these.
    Rng r(p_.seed, kGroupKind, c);
    int k = 1;
    st.BindInt(k++, chat.pk);
    st.BindInt(k++, r.Range(1, 90));
    st.BindInt(k++, r.Chance(0.05) ? 1 : 0);
    st.BindInt(k++, chat.group ? 256 : 272);
    st.BindInt(k++, chat.group ? 0 : 2147483647);
    st.BindInt(k++, chat.messageCount);
    st.BindInt(k++, chat.group ? 1 : 0);
    st.BindInt(k++, chat.group ? 1 : -5);
    st.BindInt(k++, r.Chance(0.2) ? r.Range(1, 9) : 0);
    if (chat.group) st.BindInt(k++, chat.groupInfoPk); else st.BindNull(k++);
    // A chat without messages on this side has NULL for both the last message and its date.
    if (chat.lastPk) st.BindInt(k++, chat.lastPk); else st.BindNull(k++);
    if (chat.lastPk) st.BindDouble(k++, chat.lastDate); else st.BindNull(k++);
    if (!chat.group && r.Chance(0.6)) st.BindText(k++, Uuid(r) + ":ABPerson"); else st.BindNull(k++);
    st.BindText(k++, chat.group ? GroupJid(static_cast<int64_t>(c)) : ContactJid(p_.seed, static_cast<int64_t>(c)));
    if (chat.group) st.BindText(k++, "pn"); else st.BindNull(k++);
    // ZLASTMESSAGETEXT receives random bytes in Base64, not the text of the last message, so the
    // two cannot be compared.
    st.BindText(k++, Base64(r.Bytes(chat.group ? 40 : static_cast<size_t>(r.Range(60, 220)))));
    st.BindText(k++, chat.group ? std::string(kGroupNames[r.Range(0, 11)]) + " " + std::to_string(c) : PersonName(r));
    if (!st.Run()) return Fail("insert ZWACHATSESSION");
  }
  return true;
}

// Depends only on what BuildChats prepared, so it can run before the messages whose ZGROUPMEMBER
// refers to its rows.
bool Writer::WriteGroups() {
  Stmt info, member;
  if (!info.Prepare(db_,
                    "INSERT INTO ZWAGROUPINFO (Z_PK, Z_ENT, Z_OPT, ZSTATE, ZCHATSESSION, "
                    "ZLASTMESSAGEOWNER, ZCREATIONDATE, ZSUBJECTTIMESTAMP, ZCREATORJID, ZOWNERJID, "
                    "ZPICTUREID, ZPICTUREPATH, ZSOURCEJID, ZSUBJECTOWNERJID) VALUES "
                    "(?,5,?,0,?,NULL,?,?,?,NULL,?,NULL,NULL,?)") ||
      !member.Prepare(db_,
                      "INSERT INTO ZWAGROUPMEMBER (Z_PK, Z_ENT, Z_OPT, ZCONTACTABID, ZISACTIVE, "
                      "ZISADMIN, ZSENDERKEYSENT, ZCHATSESSION, ZRECENTGROUPCHAT, "
                      "ZCONTACTIDENTIFIER, ZCONTACTNAME, ZFIRSTNAME, ZMEMBERJID) VALUES "
                      "(?,6,?,0,?,?,?,?,?,NULL,?,?,?)"))
    return Fail("prepare");
  for (size_t c = 0; c < chats_.size(); ++c) {
    const ChatModel& chat = chats_[c];
    if (!chat.inSide || !chat.group) continue;
    Rng r(p_.seed, kGroupKind, c + (1ULL << 40));
    // Up to 3e7 s, about 347 days, before the first possible message, so a group is always older
    // than its history.
    const double created = kStartDate - r.Uniform() * 3e7;
    // Picks from the full member list, not this side's part, so both stores name the same creator.
    // In the destination that may be a person who joins only later.
    const std::string creator = ContactJid(p_.seed, chat.members[static_cast<size_t>(r.Range(0, static_cast<int64_t>(chat.members.size()) - 1))]);
    int k = 1;
    info.BindInt(k++, chat.groupInfoPk);
    info.BindInt(k++, r.Range(1, 3));
    info.BindInt(k++, chat.pk);
    info.BindDouble(k++, std::floor(created));
    // Half the groups keep the subject they were created with; the others changed it up to 1e7 s,
    // about 116 days, afterwards.
    info.BindDouble(k++, r.Chance(0.5) ? std::floor(created) : std::floor((created + r.Uniform() * 1e7) * 1e6) / 1e6);
    if (r.Chance(0.5)) info.BindText(k++, creator); else info.BindNull(k++);
    info.BindText(k++, "+" + Base64(r.Bytes(44)));
    if (r.Chance(0.3)) info.BindText(k++, creator); else info.BindNull(k++);
    if (!info.Run()) return Fail("insert ZWAGROUPINFO");

    for (size_t m = 0; m < SideMembers(chat); ++m) {
      // Leaves 4096 stream indices per group: member 3 of chat 2 uses 8195. A larger group would
      // share streams with the next chat.
      Rng a(p_.seed, kMemberAttrKind, c * 4096 + m);
      const bool named = a.Chance(0.3);
      const std::string name = PersonName(a);
      int q = 1;
      member.BindInt(q++, chat.memberBase + static_cast<int64_t>(m));
      member.BindInt(q++, a.Range(1, 3));
      member.BindInt(q++, a.Chance(0.9) ? 1 : 0);
      // Member 0 is the owner and always an admin; the others are one time in ten.
      member.BindInt(q++, m == 0 || a.Chance(0.1) ? 1 : 0);
      if (a.Chance(0.5)) member.BindInt(q++, 1); else member.BindNull(q++);
      member.BindInt(q++, chat.pk);
      if (a.Chance(0.2)) member.BindInt(q++, chat.pk); else member.BindNull(q++);
      if (named) member.BindText(q++, name); else member.BindNull(q++);
      if (named) member.BindText(q++, name.substr(0, name.find(' '))); else member.BindNull(q++);
      member.BindText(q++, ContactJid(p_.seed, chat.members[m]));
      if (!member.Run()) return Fail("insert ZWAGROUPMEMBER");
    }
  }
  return true;
}

// Profile pictures (people and groups) and push names (people): the source
// has a few more, for new chat partners and for people who set one since.
bool Writer::WriteProfiles() {
  Stmt picture, push;
  if (!picture.Prepare(db_,
                       "INSERT INTO ZWAPROFILEPICTUREITEM (Z_PK, Z_ENT, Z_OPT, ZREQUESTDATE, ZJID, "
                       "ZPATH, ZPICTUREID) VALUES (?,12,?,?,?,?,?)") ||
      !push.Prepare(db_,
                    "INSERT INTO ZWAPROFILEPUSHNAME (Z_PK, Z_ENT, Z_OPT, ZJID, ZPUSHNAME) "
                    "VALUES (?,13,?,?,?)"))
    return Fail("prepare");
  int64_t picturePk = 0, pushPk = 0;
  // One index covers people first and then chats. With 84 contacts, index 87 is chat 3, which is
  // skipped unless it is a group.
  const int64_t total = contacts_ + static_cast<int64_t>(chats_.size());
  for (int64_t e = 0; e < total; ++e) {
    const bool person = e < contacts_;
    const int64_t c = person ? e : e - contacts_;
    if (!person && !chats_[c].group) continue;
    // Partners of new chats occupy the indices between the old chats and the people met only in
    // groups, so the destination leaves out just that middle range.
    const bool inDestination = person ? (c < p_.chats || c >= p_.chats + p_.newChats) : c < p_.chats;
    Rng r(p_.seed, kPictureKind, static_cast<uint64_t>(e));
    const bool hasPicture = r.Chance(0.4);
    const bool hasPush = person && r.Chance(0.5);
    const bool lateOnly = r.Chance(0.03);
    // The source takes everyone without looking at dropped, so the picture of a deleted group
    // stays. The destination also lacks the 3% marked lateOnly, who appear as additions in the
    // source.
    const bool inSide = source_ || (inDestination && !lateOnly);
    const std::string jid = person ? ContactJid(p_.seed, c) : GroupJid(c);
    const int64_t stamp = 1600000000 + r.Range(0, 90000000);
    const int64_t zopt = r.Range(1, 8);
    const std::string pushName = PersonName(r);
    if (!inSide) continue;
    if (hasPicture) {
      picture.BindInt(1, ++picturePk);
      picture.BindInt(2, zopt);
      // The stamp is in Unix seconds and also forms the picture id and path. The request date is
      // an hour later, moved to the Core Data epoch.
      picture.BindDouble(3, std::floor((static_cast<double>(stamp) - 978307200.0 + 3600) * 1e4) / 1e4);
      picture.BindText(4, jid);
      picture.BindText(5, "Media/Profile/" + jid.substr(0, jid.find('@')) + "-" + Digits(static_cast<uint64_t>(stamp), 10));
      picture.BindText(6, Digits(static_cast<uint64_t>(stamp), 10));
      if (!picture.Run()) return Fail("insert ZWAPROFILEPICTUREITEM");
    }
    if (hasPush) {
      push.BindInt(1, ++pushPk);
      push.BindInt(2, zopt);
      push.BindText(3, jid);
      push.BindText(4, pushName);
      if (!push.Run()) return Fail("insert ZWAPROFILEPUSHNAME");
    }
  }
  maxPk_[kProfilePicture] = picturePk;
  maxPk_[kProfilePushName] = pushPk;
  return true;
}

// Must run after the other writers, because Z_MAX has to be at least the highest key in each table
// for new rows to get free keys.
bool Writer::WriteMetadata() {
  static const char* const kEntities[] = {
      "WABlackListItem",      "WAChatProperties", "WAChatPushConfig",     "WAChatSession",
      "WAGroupInfo",          "WAGroupMember",    "WAGroupMembersChange", "WAMediaItem",
      "WAMessage",            "WAMessageDataItem", "WAMessageInfo",       "WAProfilePictureItem",
      "WAProfilePushName",    "WAVCardMention",   "WAZ1PaymentTransaction"};
  Stmt st;
  if (!st.Prepare(db_, "INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?,?,0,?)"))
    return Fail("prepare");
  // The position in kEntities is the entity number less one; the bound, the array and maxPk_ with
  // its 16 slots have to agree.
  for (int e = 1; e <= 15; ++e) {
    st.BindInt(1, e);
    st.BindText(2, kEntities[e - 1]);
    st.BindInt(3, maxPk_[e]);
    if (!st.Run()) return Fail("insert Z_PRIMARYKEY");
  }
  Rng r(p_.seed, kGroupKind, 1ULL << 50);
  std::string uuid = Uuid(r);
  // Uuid returns lower case, and this store-wide id is wanted in upper case; digits and hyphens
  // sort below 'a' and are left alone.
  for (auto& ch : uuid) ch = static_cast<char>(ch >= 'a' ? ch - ('a' - 'A') : ch);
  static const char kPlist[] = "bplist00\xd4\x01\x02\x03\x04\x05\x06\x07\x08";
  Stmt meta;
  if (!meta.Prepare(db_, "INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, ?)"))
    return Fail("prepare");
  meta.BindText(1, uuid);
  // Subtracting 1 leaves out the terminating zero byte of the literal.
  meta.BindBlob(2, kPlist, static_cast<int>(sizeof kPlist - 1));
  if (!meta.Run()) return Fail("insert Z_METADATA");
  return true;
}

// Loads all rows in one transaction, then builds the indexes and switches to WAL. Returns an empty
// string on success, else the first error, with the partial file removed.
std::string Writer::Write(const std::string& path) {
  struct stat st {};
  // lstat also reports a symbolic link whose target does not exist. Refusing anything already at
  // the path means that the clean-up at the end deletes only what this call made.
  if (lstat(path.c_str(), &st) == 0) return path + " already exists";
  if (!db_.Open(path, false)) return db_.error();
  // A fresh file that nobody else sees until it is complete: no journal
  // while loading, indexes built once at the end, then the app's WAL mode.
  bool ok = db_.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;") &&
            db_.Exec(WhatsAppSchemaTablesSql()) && db_.Exec("BEGIN");
  // ok is already false here, so the call serves only to record the text.
  if (!ok) Fail("schema");
  if (ok) {
    BuildChats();
    // The && chain stops at the first writer that fails, and that writer has already stored its
    // error through Fail.
    ok = WriteGroups() && WriteMessages() && WriteChats() && WriteProfiles() && WriteMetadata();
  }
  // The newer backup's ZSORT follows its dates (back-dated messages sit
  // among the older ones), ties in the order the messages arrived.
  if (ok && source_ && p_.backdatedShare > 0)
    ok = db_.Exec(
             "UPDATE ZWAMESSAGE SET ZSORT = o.rn FROM (SELECT Z_PK AS pk, ROW_NUMBER() OVER "
             "(PARTITION BY ZCHATSESSION ORDER BY ZMESSAGEDATE, Z_PK) AS rn FROM ZWAMESSAGE) AS o "
             "WHERE o.pk = ZWAMESSAGE.Z_PK AND ZWAMESSAGE.ZSORT IS NOT o.rn") ||
         Fail("renumber ZSORT");
  // The order matters: SQLite cannot switch to WAL inside a transaction, so COMMIT comes first,
  // and building the indexes after the load spares updating them for each inserted row.
  ok = ok && (db_.Exec("COMMIT") || Fail("commit")) &&
       (db_.Exec(WhatsAppSchemaIndexesSql()) || Fail("indexes")) &&
       (db_.Exec("PRAGMA journal_mode=WAL") || Fail("finish"));
  // Closes before any unlink, so no open connection holds the files. The error text was copied
  // into error_ earlier and does not depend on the connection.
  db_.Close();
  if (!ok) {
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    return error_;
  }
  return {};
}

}  // namespace

// The shares are set so that small counts still show the rarer cases: 0.03 of 40 old chats is
// about one deleted chat, and 0.25 of all 44 is about eleven groups. Fields not set here keep
// their defaults.
WhatsAppGenParams WhatsAppGenParams::Small() {
  WhatsAppGenParams p;
  p.messages = 2000;
  p.chats = 40;
  p.newMessages = 300;
  p.newChats = 4;
  p.groupShare = 0.25;
  p.newMemberGroupShare = 0.3;
  p.droppedChatShare = 0.03;
  p.lateItemShare = 0.02;
  p.dataItemShare = 0.03;
  return p;
}

std::string WhatsAppGenParams::Validate() const {
  const double shares[] = {groupShare,          mediaShare,          infoShare,
                           dataItemShare,       replyShare,          newMemberGroupShare,
                           droppedMessageShare, droppedChatShare,    lateItemShare,
                           backdatedShare};
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too.
  for (double s : shares)
    if (!(s >= 0 && s <= 1)) return "shares must lie between 0 and 1";
  if (messages < 0 || newMessages < 0 || chats < 0 || newChats < 0 || meanGroupMembers < 2)
    return "counts must not be negative (and groups need two members)";
  // Old messages need an old chat, while new messages can also go into new chats alone. With no
  // messages at all, zero chats are accepted and give a store without chats.
  if ((messages > 0 && chats == 0) || (newMessages > 0 && chats + newChats == 0))
    return "messages need chats";
  if (chats > 100000000 || messages > 2000000000 || newMessages > 2000000000) return "too large";
  return {};
}

// Checks the parameters before anything touches the disk. The temporary Writer refers to params
// only during this one expression, and the result is returned by value.
std::string GenerateWhatsAppStore(const WhatsAppGenParams& params, WhatsAppSide side,
                                  const std::string& path) {
  std::string invalid = params.Validate();
  if (!invalid.empty()) return invalid;
  return Writer(params, side).Write(path);
}

// The source is not attempted if the destination fails. If the source fails, the finished
// destination stays on disk and has to be removed before another try with the same path.
std::string GenerateWhatsAppPair(const WhatsAppGenParams& params, const std::string& destination,
                                 const std::string& source) {
  std::string err = GenerateWhatsAppStore(params, WhatsAppSide::kDestination, destination);
  if (err.empty()) err = GenerateWhatsAppStore(params, WhatsAppSide::kSource, source);
  return err;
}

}  // namespace corvane_storegen
