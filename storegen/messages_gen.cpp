/*
 * Writes a synthetic SQLite message store for one side of a pair: the destination phone or the
 * newer source backup. One seed and parameter set define a single history, which both sides replay
 * in full; they differ in which rows they store, in account ids, schema and row numbering. Writer
 * builds the chats in memory, numbers handles and chats, inserts the rows in one transaction, then
 * adds indexes and triggers. Values come from streams keyed by seed, kind and index, so the order
 * of draws within a stream shapes the output. Errors travel as text, with an empty string meaning
 * success.
 */
#include "messages_gen.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "gen_random.h"
#include "store_sqlite.h"

namespace corvane_storegen {
namespace {

// The numbers feed the Rng constructor, so they are part of the output: renumbering them gives the
// same seed a different store. WriteChats also uses kChatKind + 1000, which is 1101 and lies clear
// of these values.
enum Kind : uint64_t {
  kChatKind = 101,
  kMemberKind,
  kMessageKind,
  kMessageGuidKind,
  kTextKind,
  kAttachmentKind,
  kContactKind,
  kAccountKind,
  kOrderKind,
};

constexpr int64_t kStartSeconds = 441763200;           // 2015-01-01, in seconds since 2001
// Comes to 142,009,200 seconds. WriteMessages spreads the old messages over it and drops backdated
// new ones anywhere inside it.
constexpr double kSpanSeconds = 4.5 * 365.25 * 86400;  // the destination's history
constexpr int64_t kNanos = 1000000000;
const char kOwnerEmail[] = "owner@example.com";
const char kOwnerNumber[] = "+15550000000";

// The values must stay 0 and 1: HandleKey packs them into the lowest bit, BuildChats flips them
// with 1 - service, and AccountId adds them to an offset.
enum Service { kSms = 0, kIMessage = 1 };
const char* ServiceName(int service) { return service == kSms ? "SMS" : "iMessage"; }

// ContactId draws an index from 0 to 20, so adding or removing a name here needs the same change
// of bound there.
const char* const kFirstNames[] = {"anna", "ben",   "chloe", "david", "emma",  "farid", "grace",
                                   "hugo", "ines",  "jonas", "kenji", "lea",   "marta", "nikolai",
                                   "olga", "pablo", "quinn", "rosa",  "soren", "tariq", "uma"};
// WriteChats picks from these with a fixed bound of 0 to 11, which has to follow the number of
// names.
const char* const kGroupNames[] = {"Family",  "Book club",   "Climbing Thursdays", "Project Orion",
                                   "Flat 4B", "Old friends", "Football ⚽",        "Parents 3rd grade",
                                   "Road trip", "Work lunch", "Choir",             "Garden allotment"};
const char* const kWords[] = {
    "ok",      "yes",    "no",     "maybe",  "tomorrow", "today",  "tonight", "call",    "me",     "later",
    "see",     "you",    "at",     "the",    "station",  "café",   "thanks",  "a",       "lot",    "😀",
    "👍",      "❤️",     "lol",    "sure",   "running",  "late",   "sorry",   "meeting", "moved",  "to",
    "three",   "pm",     "did",    "get",    "my",       "email",  "photos",  "from",    "weekend", "are",
    "great",   "mañana", "über",   "привет", "你好",     "home",   "soon",    "dinner",  "ready",  "?",
    "!",       "where",  "is",     "it",     "traffic",  "again",  "happy",   "birthday", "🎉",    "send",
    "address", "please", "on",     "way",    "can't",    "wait",   "train",   "delayed", "10",     "minutes"};
const char kObjectReplacement[] = "\xEF\xBF\xBC";  // the text of an attachment-only message

// A UUID text as the phone writes guids: 8-4-4-4-12 upper-case hexadecimal digits.
std::string UpperUuid(Rng& r) {
  const std::string h = Hex(r.Next(), 16) + Hex(r.Next(), 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

// A contact's handle id: one phone number per contact index (7919 is prime
// to 10^10, so numbers never repeat), a sixth of them an e-mail address
// (with the index in five digits, or all of its digits from 100,000 on).
std::string ContactId(uint64_t seed, int64_t contact) {
  // The stream depends on the contact alone, so a person has the same id on both sides and on both
  // services.
  Rng r(seed, kContactKind, static_cast<uint64_t>(contact));
  if (r.Chance(0.16))
    return std::string(kFirstNames[r.Range(0, 20)]) + "." +
           (contact < 100000 ? Digits(static_cast<uint64_t>(contact), 5) : std::to_string(contact)) + "@example.com";
  // Contact 0 gets 2025550000 and contact 1 gets 2025557919, written as +12025557919. The modulus
  // keeps the number within ten digits.
  const uint64_t number = (static_cast<uint64_t>(contact) * 7919 + 2025550000ULL) % 10000000000ULL;
  return "+1" + Digits(number, 10);
}

// Depends on the seed and chat index alone, so the chat row, its room name and the messages'
// cache_roomnames agree without a lookup. The modulus is 10^18, which fits the 18 padded digits
// exactly.
std::string GroupIdentifier(uint64_t seed, int64_t chat) {
  return "chat" + Digits(Mix(seed * 31 + static_cast<uint64_t>(chat)) % 1000000000000000000ULL, 18);
}

// A pure function of seed and message index with a stream of its own. WriteMessages relies on this
// to quote the target of a reaction by calling it again, instead of keeping the texts in memory.
std::string MessageText(uint64_t seed, int64_t i) {
  Rng r(seed, kTextKind, static_cast<uint64_t>(i));
  // Seven texts in ten are short, with 1 to 8 words; the others have 9 to 40.
  const int64_t n = r.Chance(0.7) ? r.Range(1, 8) : r.Range(9, 40);
  const int64_t words = static_cast<int64_t>(sizeof(kWords) / sizeof(kWords[0]));
  std::string text;
  for (int64_t k = 0; k < n; ++k) text += std::string(k ? " " : "") + kWords[r.Range(0, words - 1)];
  if (r.Chance(0.02)) text += "\nhttps://example.org/p/" + Hex(r.Next(), 8);
  return text;
}

// The archived attributed string the phone keeps beside a message's text.
std::vector<unsigned char> AttributedBody(const std::string& text) {
  static const unsigned char head[] = {0x04, 0x0B, 's', 't', 'r', 'e', 'a', 'm', 't', 'y', 'p', 'e', 'd',
                                       0x81, 0xE8, 0x03, 0x84, 0x01, '@', 0x84, 0x84, 0x84, 0x12};
  std::vector<unsigned char> out(head, head + sizeof head);
  const std::string names = "NSAttributedString\0\x84\x84\x08NSObject\0\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
  out.insert(out.end(), names.begin(), names.end());
  // The length counts UTF-8 bytes, not characters. Below 128 it takes one byte; otherwise a 0x81
  // marker and two bytes follow, low byte first: 300 is 0x012C and becomes 81 2C 01. Two bytes
  // hold up to 65,535, far above what 40 words can reach.
  if (text.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(text.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(text.size() & 0xFF));
    out.push_back(static_cast<unsigned char>(text.size() >> 8));
  }
  out.insert(out.end(), text.begin(), text.end());
  static const unsigned char tail[] = {0x86, 0x84, 0x02, 'i', 'I', 0x01, 0x01, 0x92, 0x84, 0x84, 0x84,
                                       0x0C, 'N', 'S', 'D', 'i', 'c', 't', 'i', 'o', 'n', 'a', 'r', 'y', 0x00};
  out.insert(out.end(), tail, tail + sizeof tail);
  return out;
}

// --- Writing rows by column name -----------------------------------------

// An insert into the columns of a list that the table has: the values of the
// other names are dropped, so one writer serves every schema release.
class RowWriter {
 public:
  // Callers address a value by its position k in names, so their enums must list the columns in
  // the same order. The name comparison is case-sensitive. If the table has none of the names, the
  // SQL has an empty column list and the prepare fails.
  bool Prepare(Db& db, const std::string& table, const std::vector<const char*>& names) {
    const std::vector<std::string> present = TableColumns(db, "main", table);
    std::string cols, marks;
    index_.assign(names.size(), 0);
    int next = 0;
    for (size_t k = 0; k < names.size(); ++k) {
      if (std::find(present.begin(), present.end(), names[k]) == present.end()) continue;
      // SQLite numbers parameters from 1, which leaves 0 free to mean an absent column. If the
      // second of three names is missing, the indexes are 1, 0, 2.
      index_[k] = ++next;
      cols += std::string(cols.empty() ? "" : ", ") + names[k];
      marks += marks.empty() ? "?" : ", ?";
    }
    return st_.Prepare(db, "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
  }
  bool Has(size_t k) const { return index_[k] != 0; }
  // The setters ignore a column the table lacks, so callers can draw and pass a value without
  // asking about the schema first.
  void Int(size_t k, int64_t v) {
    if (index_[k]) st_.BindInt(index_[k], v);
  }
  void Text(size_t k, const std::string& v) {
    if (index_[k]) st_.BindText(index_[k], v);
  }
  // Writers bind NULL explicitly rather than skip a column, because SQLite keeps a statement's
  // bindings across a reset and a skipped one could carry over the previous row's value.
  void Null(size_t k) {
    if (index_[k]) st_.BindNull(index_[k]);
  }
  void Blob(size_t k, const std::vector<unsigned char>& v) {
    if (index_[k]) st_.BindBlob(index_[k], v.data(), static_cast<int>(v.size()));
  }
  bool Run() { return st_.Run(); }

 private:
  Stmt st_;
  std::vector<int> index_;  // bind index per name, 0 when the table lacks it
};

// --- The model -------------------------------------------------------------

struct ChatModel {
  bool group = false;
  bool dropped = false;  // the source no longer has it
  int service = kIMessage;
  int64_t contact = -1;          // the partner of a one-to-one chat
  int64_t twin = -1;             // the same contact's chat on the other service, or -1
  std::vector<int64_t> members;  // contacts of a group (the phone's owner not among them)
  size_t destinationMembers = 0;  // the first ones; the rest are new in the source
  int64_t rowid = 0;             // on the side being written; 0 when not there
  int64_t lastDraw = -1;         // the last message drawn in it (for reactions)
};

// Packs a contact and a service into one number: contact 5 on iMessage is 11, on SMS 10.
// WriteHandles takes it apart again with / 2 and % 2.
uint64_t HandleKey(int64_t contact, int service) { return static_cast<uint64_t>(contact) * 2 + service; }

// Holds the state of one store being written. Use an object for a single Write: the handle maps
// and the error text are not cleared between runs.
class Writer {
 public:
  Writer(const MessagesGenParams& p, MessagesSide side)
      : p_(p),
        source_(side == MessagesSide::kSource),
        schema_(source_ ? p.sourceSchema : p.destinationSchema),
        nanos_(schema_ == SmsSchema::kIos13) {}
  std::string Write(const std::string& path);

 private:
  void BuildChats();
  void NumberRows();
  bool WriteHandles();
  bool WriteChats();
  bool WriteMessages();
  bool Finish();
  // Keeps the first failure, since later ones are usually its consequences, and returns false so
  // that a caller can write "return Fail(...)".
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + ": " + db_.error();
    return false;
  }
  // New chats have indexes from p_.chats on and exist in the source alone; dropped chats exist in
  // the destination alone. The remaining chats are on both sides.
  bool ChatInSide(int64_t c) const { return source_ ? !chats_[c].dropped : c < p_.chats; }
  size_t SideMembers(const ChatModel& chat) const { return source_ ? chat.members.size() : chat.destinationMembers; }
  // The side's account id of a service: a newer set-up of the phone has new ones.
  std::string AccountId(int service) const {
    // Indexes 0 and 1 serve the destination and 2 and 3 the source, so the same service has a
    // different account id on each side.
    Rng r(p_.seed, kAccountKind, static_cast<uint64_t>(service + (source_ ? 2 : 0)));
    return UpperUuid(r);
  }
  // The iOS 13 schema takes nanoseconds, the others whole seconds. The subsecond is drawn either
  // way and discarded here, so the caller's stream advances equally for both formats.
  int64_t Date(int64_t seconds, int64_t subsecond) const {
    return nanos_ ? seconds * kNanos + subsecond : seconds;
  }
  // Gives 0 for a contact without a handle on this side. Valid once NumberRows has run.
  int64_t HandleRowId(int64_t contact, int service) const {
    auto it = handles_.find(HandleKey(contact, service));
    return it == handles_.end() ? 0 : it->second;
  }

  // A reference, so the parameters must outlive the Writer.
  const MessagesGenParams& p_;
  // Members are initialized in declaration order: schema_ reads source_ and nanos_ reads schema_,
  // so these three must stay in this order.
  const bool source_;
  const SmsSchema schema_;
  const bool nanos_;
  Db db_;
  std::string error_;
  std::vector<ChatModel> chats_;
  int64_t contacts_ = 0;
  std::unordered_map<uint64_t, int64_t> handles_;  // HandleKey -> ROWID on this side
  std::vector<uint64_t> handleOrder_;              // HandleKeys by ROWID
};

// Builds the full set of chats, old and new, without looking at the side. Both stores must start
// from the same model; what a side lacks is filtered later through ChatInSide and SideMembers.
void Writer::BuildChats() {
  const int64_t total = p_.chats + p_.newChats;
  // With 40 old and 4 new chats, contacts 0 to 43 are set aside as chat partners and 44 to 83 for
  // groups. Groups draw members from the whole range, so a chat partner can be in one too.
  contacts_ = total + p_.chats;  // chat partners plus people met only in groups
  chats_.assign(static_cast<size_t>(total), ChatModel{});
  for (int64_t c = 0; c < total; ++c) {
    ChatModel& chat = chats_[c];
    Rng r(p_.seed, kChatKind, static_cast<uint64_t>(c));
    chat.group = r.Chance(p_.groupShare);
    // The test of c comes first, so a new chat is never dropped and makes no draw for it.
    chat.dropped = c < p_.chats && r.Chance(p_.droppedChatShare);
    const bool twin = r.Chance(p_.twoServiceShare);
    chat.service = r.Chance(p_.iMessageShare) ? kIMessage : kSms;
    if (!chat.group) {
      chat.contact = c;
      // The contact of the chat before, on the other service: two chats of one number.
      ChatModel* before = c > 0 ? &chats_[c - 1] : nullptr;
      // A chat is paired once at most, hence the test of before->twin. Both must be old or both
      // new, or one side would store a twin whose partner belongs to the other period. If chat 5
      // pairs with chat 4, both use contact 4 on opposite services, and chat 6 cannot pair with 5.
      if (twin && before && !before->group && before->twin < 0 && (c < p_.chats) == (c - 1 < p_.chats)) {
        chat.contact = before->contact;
        chat.service = 1 - before->service;
        chat.twin = c - 1;
        before->twin = c;
      }
      continue;
    }
    // Overrides the service drawn above: groups are iMessage throughout, which is why their
    // members' handles are looked up with kIMessage everywhere.
    chat.service = kIMessage;
    // Membership has its own stream, so the number of members drawn does not disturb the chat's
    // other values. The range from 2 to twice the mean less 2 averages the requested mean: a mean
    // of 5 gives 2 to 8.
    Rng m(p_.seed, kMemberKind, static_cast<uint64_t>(c));
    // Distinct members, so never more than there are contacts.
    const int64_t count = std::min(contacts_, m.Range(2, std::max<int64_t>(2, 2 * p_.meanGroupMembers - 2)));
    while (static_cast<int64_t>(chat.members.size()) < count) {
      const int64_t who = m.Range(0, contacts_ - 1);
      if (std::find(chat.members.begin(), chat.members.end(), who) == chat.members.end()) chat.members.push_back(who);
    }
    // Taken before the newcomers are appended, so the first destinationMembers entries are the old
    // members. Inserting newcomers elsewhere in the vector would put them into the destination.
    chat.destinationMembers = chat.members.size();
    // People who joined an old group since: new contacts, new handles.
    if (c < p_.chats && m.Chance(p_.newMemberGroupShare))
      for (int64_t k = m.Range(1, 3); k > 0; --k) chat.members.push_back(contacts_++);
    if (c >= p_.chats) chat.destinationMembers = 0;
  }
}

// Assigns ROWIDs before anything is inserted, because joins and messages refer to handles and
// chats by number. Needs the finished model from BuildChats.
void Writer::NumberRows() {
  const int64_t total = p_.chats + p_.newChats;
  // Handles in order of first use; the newer backup lists them in another order.
  for (int64_t c = 0; c < total; ++c) {
    ChatModel& chat = chats_[c];
    if (!ChatInSide(c)) continue;
    auto add = [this](uint64_t key) {
      // A contact can occur in several chats; emplace reports whether the key is new, so a handle
      // is listed once. The 0 is a placeholder until the numbering below.
      if (handles_.emplace(key, 0).second) handleOrder_.push_back(key);
    };
    if (!chat.group) add(HandleKey(chat.contact, chat.service));
    for (size_t k = 0; k < SideMembers(chat); ++k) add(HandleKey(chat.members[k], kIMessage));
  }
  if (source_)
    std::sort(handleOrder_.begin(), handleOrder_.end(), [this](uint64_t a, uint64_t b) {
      // Mix is a bijection, so different keys cannot tie and the shuffled order is fully
      // determined by the seed.
      return Mix(a ^ p_.seed) < Mix(b ^ p_.seed);
    });
  // Numbers run from 1 without gaps in the order of the list, so WriteHandles inserts ascending
  // ROWIDs.
  for (size_t i = 0; i < handleOrder_.size(); ++i) handles_[handleOrder_[i]] = static_cast<int64_t>(i) + 1;
  // Chats in their order on the phone; shuffled in the newer backup.
  std::vector<int64_t> order(static_cast<size_t>(total));
  std::iota(order.begin(), order.end(), 0);
  if (source_)
    std::sort(order.begin(), order.end(), [this](int64_t a, int64_t b) {
      return Mix(static_cast<uint64_t>(a) * 7 + p_.seed) < Mix(static_cast<uint64_t>(b) * 7 + p_.seed);
    });
  int64_t rowid = 0;
  // A chat missing on this side keeps 0 and uses up no number. WriteChats and the second join in
  // WriteMessages test for that 0.
  for (int64_t c : order) chats_[c].rowid = ChatInSide(c) ? ++rowid : 0;
}

bool Writer::WriteHandles() {
  // Positions in the name list passed to Prepare below; the two must change together.
  enum { kId, kCountry, kService, kUncanonical, kPersonCentric, kRowId };
  RowWriter w;
  if (!w.Prepare(db_, "handle", {"id", "country", "service", "uncanonicalized_id", "person_centric_id", "ROWID"}))
    return Fail("prepare handle");
  for (uint64_t key : handleOrder_) {
    const int64_t contact = static_cast<int64_t>(key / 2);
    const int service = static_cast<int>(key % 2);
    const std::string id = ContactId(p_.seed, contact);
    w.Text(kId, id);
    w.Text(kCountry, "us");
    w.Text(kService, ServiceName(service));
    // Cuts off the "+1", so +12025557919 gives 2025557919. E-mail ids and iMessage handles get
    // NULL.
    if (id[0] == '+' && service == kSms)
      w.Text(kUncanonical, id.substr(2));
    else
      w.Null(kUncanonical);
    w.Null(kPersonCentric);
    w.Int(kRowId, handles_[key]);
    if (!w.Run()) return Fail("insert handle");
  }
  return true;
}

bool Writer::WriteChats() {
  // Same order as the column names in the Prepare call below. A name added to one list alone would
  // shift the values after it into wrong columns.
  enum {
    kRowId, kGuid, kStyle, kState, kAccountId, kProperties, kIdentifier, kServiceName, kRoomName,
    kAccountLogin, kArchived, kLastHandle, kDisplayName, kGroupId, kFiltered, kQuery, kOriginalGroup,
    kLastRead, kSyncState
  };
  RowWriter w, members;
  if (!w.Prepare(db_, "chat",
                 {"ROWID", "guid", "style", "state", "account_id", "properties", "chat_identifier", "service_name",
                  "room_name", "account_login", "is_archived", "last_addressed_handle", "display_name", "group_id",
                  "is_filtered", "successful_query", "original_group_id", "last_read_message_timestamp",
                  "ck_sync_state"}) ||
      !members.Prepare(db_, "chat_handle_join", {"chat_id", "handle_id"}))
    return Fail("prepare chat");
  for (size_t c = 0; c < chats_.size(); ++c) {
    const ChatModel& chat = chats_[c];
    if (!chat.rowid) continue;
    // A stream apart from the one in BuildChats, so the row's values do not repeat the draws that
    // shaped the chat.
    Rng r(p_.seed, kChatKind + 1000, c);
    const std::string identifier = chat.group ? GroupIdentifier(p_.seed, static_cast<int64_t>(c))
                                              : ContactId(p_.seed, chat.contact);
    const std::string groupId = UpperUuid(r);
    w.Int(kRowId, chat.rowid);
    // Yields for example "iMessage;-;+12025557919" for one person and "iMessage;+;chat" plus 18
    // digits for a group. Both sides build the same guid for a chat, though its ROWID may differ.
    w.Text(kGuid, std::string(ServiceName(chat.service)) + (chat.group ? ";+;" : ";-;") + identifier);
    w.Int(kStyle, chat.group ? 43 : 45);
    w.Int(kState, 3);
    w.Text(kAccountId, AccountId(chat.service));
    if (chat.group)
      w.Blob(kProperties, r.Bytes(static_cast<size_t>(r.Range(120, 400))));
    else
      w.Null(kProperties);
    w.Text(kIdentifier, identifier);
    w.Text(kServiceName, ServiceName(chat.service));
    if (chat.group)
      w.Text(kRoomName, identifier);
    else
      w.Null(kRoomName);
    w.Text(kAccountLogin, chat.service == kSms ? std::string("P:") + kOwnerNumber : std::string("E:") + kOwnerEmail);
    w.Int(kArchived, r.Chance(0.05) ? 1 : 0);
    w.Text(kLastHandle, chat.service == kSms ? kOwnerNumber : kOwnerEmail);
    if (chat.group && r.Chance(0.7))
      w.Text(kDisplayName, kGroupNames[r.Range(0, 11)]);
    else
      w.Text(kDisplayName, "");
    w.Text(kGroupId, groupId);
    w.Int(kFiltered, 0);
    w.Int(kQuery, 1);
    w.Text(kOriginalGroup, groupId);
    w.Int(kLastRead, Date(kStartSeconds + static_cast<int64_t>(r.Uniform() * kSpanSeconds), r.Range(0, kNanos - 1)));
    // This is the row's last draw because it happens only when nanos_ is set; a draw from r after
    // it would differ between the two date formats.
    w.Int(kSyncState, nanos_ && r.Chance(0.5) ? 1 : 0);
    if (!w.Run()) return Fail("insert chat");
    auto join = [&](int64_t contact, int service) {
      members.Int(0, chat.rowid);
      members.Int(1, HandleRowId(contact, service));
      return members.Run();
    };
    // A one-to-one chat joins its partner and has no members, so the loop does nothing; a group
    // skips the first join and adds the members this side knows.
    bool ok = chat.group || join(chat.contact, chat.service);
    for (size_t k = 0; ok && k < SideMembers(chat); ++k) ok = join(chat.members[k], kIMessage);
    if (!ok) return Fail("insert chat_handle_join");
  }
  return true;
}

// One message and what hangs off it, drawn the same way on both sides.
struct MessageDraw {
  int64_t chat = 0;
  int64_t seconds = 0, subsecond = 0;
  bool fromMe = false, read = false, dropped = false, twoChats = false, reaction = false, hasDd = false;
  int64_t sender = -1;  // a group member's contact
  int attachments = 0;
  // Filled in for ordinary messages too; it has a meaning only when reaction is true.
  int64_t reactionTo = -1;  // the draw it reacts to
  int64_t readDelay = 0, deliverDelay = 0;
};

// Replays the whole history on either side and inserts the part that belongs to this one. Chat
// choice depends on the previous message, and reactions on the last message in the chat, so even
// messages that are not stored must be drawn.
bool Writer::WriteMessages() {
  // Mirrors the column names given to msg.Prepare, entry by entry.
  enum {
    kRowId, kGuid, kText, kReplace, kHandle, kAttributed, kVersion, kType, kService, kAccount, kAccountGuid,
    kError, kDate, kDateRead, kDateDelivered, kDelivered, kFinished, kFromMe, kIsRead, kSent, kDd, kHasAtt,
    kRoomNames, kDataDetected, kAudio, kPlayed, kDatePlayed, kItemType, kOtherHandle, kAssocGuid, kAssocType,
    kRangeLocation, kRangeLength, kSyncState, kRecordId, kCaller, kExpressive
  };
  RowWriter msg, cmj, att, maj;
  if (!msg.Prepare(db_, "message",
                   {"ROWID", "guid", "text", "replace", "handle_id", "attributedBody", "version", "type", "service",
                    "account", "account_guid", "error", "date", "date_read", "date_delivered", "is_delivered",
                    "is_finished", "is_from_me", "is_read", "is_sent", "has_dd_results", "cache_has_attachments",
                    "cache_roomnames", "was_data_detected", "is_audio_message", "is_played", "date_played",
                    "item_type", "other_handle", "associated_message_guid", "associated_message_type",
                    "associated_message_range_location", "associated_message_range_length", "ck_sync_state",
                    "ck_record_id", "destination_caller_id", "expressive_send_style_id"}) ||
      !cmj.Prepare(db_, "chat_message_join", {"chat_id", "message_id", "message_date"}) ||
      !att.Prepare(db_, "attachment",
                   {"ROWID", "guid", "created_date", "start_date", "filename", "uti", "mime_type", "transfer_state",
                    "is_outgoing", "transfer_name", "total_bytes", "is_sticker", "hide_attachment", "ck_sync_state",
                    "original_guid"}) ||
      !maj.Prepare(db_, "message_attachment_join", {"message_id", "attachment_id"}))
    return Fail("prepare message");

  const int64_t total = p_.messages + p_.newMessages;
  // 2,000 messages give 71,004.6 seconds between them. The floor of 20 takes over above about 7.1
  // million messages, and the history then runs longer than kSpanSeconds.
  const double gap = std::max(20.0, kSpanSeconds / static_cast<double>(std::max<int64_t>(1, p_.messages)));
  // Spaces the new chats evenly over the new messages: 300 messages and 4 chats give 75, so chats
  // are opened at new messages 0, 75, 150 and 225. Zero means there are no new chats and also
  // keeps the modulo below from dividing by zero.
  const int64_t newChatStride = p_.newChats > 0 ? std::max<int64_t>(1, p_.newMessages / p_.newChats) : 0;
  const int64_t allChats = p_.chats + p_.newChats;
  std::vector<std::string> guids;  // of every draw, for reactions
  guids.reserve(static_cast<size_t>(total));
  int64_t messageRowId = 0, attachmentRowId = 0, prevChat = -1;

  for (int64_t i = 0; i < total; ++i) {
    const bool isNew = i >= p_.messages;
    Rng r(p_.seed, kMessageKind, static_cast<uint64_t>(i));
    Rng g(p_.seed, kMessageGuidKind, static_cast<uint64_t>(i));
    // Pushed before any message is skipped, so that guids[i] belongs to draw i. A reaction may
    // thus name a message that this side does not store.
    guids.push_back(UpperUuid(g));
    MessageDraw d;
    const int64_t j = i - p_.messages;
    // The quotient test matters when the division leaves a remainder: 10 messages for 3 chats give
    // a stride of 3, and message 9 would otherwise ask for a fourth new chat.
    if (isNew && newChatStride && j % newChatStride == 0 && j / newChatStride < p_.newChats) {
      d.chat = p_.chats + j / newChatStride;  // every new chat gets a first message
    } else if (prevChat >= 0 && r.Chance(0.55)) {
      d.chat = prevChat;  // bursts
    } else {
      const int64_t range = isNew ? allChats : p_.chats;
      // Cubing favours low indexes: u = 0.5 gives an eighth of the range, so with 40 chats half of
      // these draws land in chats 0 to 4. Old messages choose among old chats alone.
      const double u = r.Uniform();
      d.chat = std::min<int64_t>(range - 1, static_cast<int64_t>(static_cast<double>(range) * u * u * u));
    }
    while (isNew && chats_[d.chat].dropped) d.chat = (d.chat + 1) % allChats;  // a deleted chat gets nothing new
    prevChat = d.chat;
    ChatModel& chat = chats_[d.chat];
    const bool backdated = isNew && r.Chance(p_.backdatedShare);
    // The random part stays below 0.9 of a gap, so messages that are not backdated ascend in time.
    // With a gap of 20, message 3 falls between 60 and 78 seconds and message 4 starts at 80.
    // Backdated ones get a late ROWID with an early date.
    const double t = backdated ? r.Uniform() * kSpanSeconds
                               : static_cast<double>(i) * gap + r.Uniform() * gap * 0.9;
    d.seconds = kStartSeconds + static_cast<int64_t>(t);
    d.subsecond = r.Range(0, kNanos - 1);
    d.fromMe = r.Chance(0.45);
    d.read = !d.fromMe && r.Chance(0.97);
    // An old message can come from the original members alone, since newcomers have no place in
    // the destination. A new message may come from either.
    const size_t knownMembers = isNew ? chat.members.size() : chat.destinationMembers;
    if (chat.group && !d.fromMe && knownMembers > 0)
      d.sender = chat.members[static_cast<size_t>(r.Range(0, static_cast<int64_t>(knownMembers) - 1))];
    d.attachments = r.Chance(p_.attachmentShare) ? (r.Chance(p_.twoAttachmentShare) ? 2 : 1) : 0;
    // Needs an earlier message in the same chat, so the first one cannot be a reaction; messages
    // with attachments are excluded as well.
    d.reaction = chat.lastDraw >= 0 && d.attachments == 0 && r.Chance(p_.reactionShare);
    d.reactionTo = chat.lastDraw;
    d.twoChats = chat.twin >= 0 && r.Chance(p_.twoChatShare);
    d.hasDd = r.Chance(0.1);
    d.readDelay = r.Range(5, 3600);
    d.deliverDelay = r.Range(1, 30);
    d.dropped = !isNew && (chat.dropped || r.Chance(p_.droppedMessageShare));
    // Must be set before the skip below, or the two sides would disagree about what a later
    // reaction refers to.
    chat.lastDraw = i;
    // New messages are stored in the source alone, dropped ones in the destination alone, and the
    // others on both sides.
    if (isNew ? !source_ : (source_ && d.dropped)) continue;

    // Counts stored rows, so after the first dropped message the same message has different ROWIDs
    // on the two sides. Its guid is what stays equal.
    const int64_t rowid = ++messageRowId;
    const std::string& guid = guids.back();
    const std::string text = d.reaction ? "Liked “" + MessageText(p_.seed, d.reactionTo) + "”"
                             : d.attachments && r.Chance(0.6) ? std::string(kObjectReplacement)
                                                               : MessageText(p_.seed, i);
    const int64_t date = Date(d.seconds, d.subsecond);
    // A one-to-one message names the partner even when the owner sent it; in a group the owner's
    // messages get handle 0.
    const int64_t handle = chat.group ? (d.sender >= 0 ? HandleRowId(d.sender, kIMessage) : 0)
                                      : HandleRowId(chat.contact, chat.service);
    const bool synced = nanos_ && r.Chance(0.5);
    msg.Int(kRowId, rowid);
    msg.Text(kGuid, guid);
    msg.Text(kText, text);
    msg.Int(kReplace, 0);
    msg.Int(kHandle, handle);
    msg.Blob(kAttributed, AttributedBody(text));
    msg.Int(kVersion, 10);
    msg.Int(kType, 0);
    msg.Text(kService, ServiceName(chat.service));
    msg.Text(kAccount, chat.service == kSms ? std::string("p:") + kOwnerNumber : std::string("e:") + kOwnerEmail);
    msg.Text(kAccountGuid, AccountId(chat.service));
    msg.Int(kError, 0);
    msg.Int(kDate, date);
    msg.Int(kDateRead, d.read ? Date(d.seconds + d.readDelay, d.subsecond) : 0);
    msg.Int(kDateDelivered, d.fromMe ? Date(d.seconds + d.deliverDelay, d.subsecond) : 0);
    msg.Int(kDelivered, 1);
    msg.Int(kFinished, 1);
    msg.Int(kFromMe, d.fromMe ? 1 : 0);
    msg.Int(kIsRead, d.read ? 1 : 0);
    msg.Int(kSent, d.fromMe ? 1 : 0);
    msg.Int(kDd, d.hasDd ? 1 : 0);
    msg.Int(kHasAtt, d.attachments ? 1 : 0);
    if (chat.group)
      msg.Text(kRoomNames, GroupIdentifier(p_.seed, d.chat));
    else
      msg.Null(kRoomNames);
    msg.Int(kDataDetected, 1);
    msg.Int(kAudio, 0);
    msg.Int(kPlayed, 0);
    msg.Int(kDatePlayed, 0);
    msg.Int(kItemType, 0);
    msg.Int(kOtherHandle, 0);
    if (d.reaction) {
      // Points at the target by guid, not ROWID, so the value is the same on both sides.
      msg.Text(kAssocGuid, "p:0/" + guids[static_cast<size_t>(d.reactionTo)]);
      msg.Int(kAssocType, 2000 + r.Range(0, 5));
    } else {
      msg.Null(kAssocGuid);
      msg.Int(kAssocType, 0);
    }
    msg.Int(kRangeLocation, 0);
    msg.Int(kRangeLength, d.reaction ? static_cast<int64_t>(text.size()) : 0);
    msg.Int(kSyncState, synced ? 1 : 0);
    if (synced)
      msg.Text(kRecordId, Hex(r.Next(), 16) + Hex(r.Next(), 16) + Hex(r.Next(), 16) + Hex(r.Next(), 16));
    else
      msg.Null(kRecordId);
    if (d.fromMe)
      msg.Text(kCaller, chat.service == kSms ? kOwnerNumber : kOwnerEmail);
    else
      msg.Null(kCaller);
    if (d.fromMe && r.Chance(0.005))
      msg.Text(kExpressive, "com.apple.MobileSMS.expressivesend.impact");
    else
      msg.Null(kExpressive);
    if (!msg.Run()) return Fail("insert message");

    auto joinChat = [&](const ChatModel& c) {
      cmj.Int(0, c.rowid);
      cmj.Int(1, rowid);
      // The join row repeats the message's date, in the same unit as the message row.
      cmj.Int(2, date);
      return cmj.Run();
    };
    if (!joinChat(chat)) return Fail("insert chat_message_join");
    // The twin can be missing on this side, for instance when it was dropped from the source; its
    // rowid is then 0 and the second join is left out.
    if (d.twoChats && chats_[chat.twin].rowid && !joinChat(chats_[chat.twin])) return Fail("insert chat_message_join");

    for (int k = 0; k < d.attachments; ++k) {
      // Two streams per message: message 10 uses indexes 20 and 21, message 11 uses 22 and 23.
      // This holds for at most two attachments; a third would share the first stream of the next
      // message.
      Rng a(p_.seed, kAttachmentKind, static_cast<uint64_t>(i) * 2 + static_cast<uint64_t>(k));
      // Of the ten values, 0 to 5 are JPEG, 6 and 7 PNG, 8 a movie and 9 a contact card. The type,
      // MIME type and extension below must use the same limits.
      const int64_t kind = a.Range(0, 9);
      const char* uti = kind < 6 ? "public.jpeg" : kind < 8 ? "public.png" : kind < 9 ? "com.apple.quicktime-movie" : "public.vcard";
      const char* mime = kind < 6 ? "image/jpeg" : kind < 8 ? "image/png" : kind < 9 ? "video/quicktime" : "text/vcard";
      const char* ext = kind < 6 ? ".jpeg" : kind < 8 ? ".png" : kind < 9 ? ".mov" : ".vcf";
      const std::string name = (kind < 9 ? "IMG_" : "Contact_") + Digits(static_cast<uint64_t>(a.Range(0, 9999)), 4) + ext;
      const std::string attGuid = "at_0_" + UpperUuid(a);
      const int64_t attRowId = ++attachmentRowId;
      // The literal numbers here are positions in the attachment column list above, from 0 for
      // ROWID to 14 for original_guid.
      att.Int(0, attRowId);
      att.Text(1, attGuid);
      att.Int(2, d.seconds);  // attachments keep their dates in seconds on every release
      att.Int(3, 0);
      att.Text(4, "~/Library/SMS/Attachments/" + Hex(a.Next(), 2) + "/" + Digits(a.Next() % 100, 2) + "/" +
                      UpperUuid(a) + "/" + name);
      att.Text(5, uti);
      att.Text(6, mime);
      att.Int(7, 5);
      att.Int(8, d.fromMe ? 1 : 0);
      att.Text(9, name);
      att.Int(10, a.Range(20000, 4000000));
      att.Int(11, 0);
      att.Int(12, 0);
      att.Int(13, synced ? 1 : 0);
      att.Text(14, attGuid);
      if (!att.Run()) return Fail("insert attachment");
      maj.Int(0, rowid);
      maj.Int(1, attRowId);
      if (!maj.Run()) return Fail("insert message_attachment_join");
    }
  }
  return true;
}

// Runs last, inside the transaction that Write opened, and commits it. Whatever depends on the
// rows being complete comes after the COMMIT.
bool Writer::Finish() {
  const char* version = schema_ == SmsSchema::kIos13 ? "12005" : schema_ == SmsSchema::kIos10 ? "10012" : "9009";
  Stmt props;
  if (!props.Prepare(db_, "INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', ?)"))
    return Fail("prepare properties");
  props.BindText(1, version);
  if (!props.Run()) return Fail("insert properties");
  // Rows deleted on the phone leave the sequence above the highest ROWID.
  if (!db_.Exec("UPDATE sqlite_sequence SET seq = seq + 17 WHERE name IN ('message', 'attachment', 'handle')"))
    return Fail("sqlite_sequence");
  if (!db_.Exec("COMMIT")) return Fail("commit");
  // Created once the rows are in, so the triggers do not fire for the generated inserts and the
  // indexes are built over finished tables.
  if (!db_.Exec(SmsSchemaIndexesSql(schema_)) || !db_.Exec(SmsSchemaTriggersSql(schema_)))
    return Fail("indexes and triggers");
  // SQLite refuses a change to WAL inside a transaction, so this has to follow the COMMIT.
  if (!db_.Exec("PRAGMA journal_mode=WAL")) return Fail("WAL");
  return true;
}

std::string Writer::Write(const std::string& path) {
  // Refusing an existing file also matters for the cleanup below, which deletes path itself after
  // a failure.
  if (access(path.c_str(), F_OK) == 0) return path + " exists already";
  BuildChats();
  NumberRows();
  // Without a rollback journal SQLite cannot undo a partial write. The speed is affordable because
  // a failed run discards the whole file instead of rolling back.
  bool ok = db_.Open(path, false) && db_.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF") &&
            db_.Exec(SmsSchemaTablesSql(schema_)) && db_.Exec("BEGIN");
  if (!ok) Fail("create");
  ok = ok && WriteHandles() && WriteChats() && WriteMessages() && Finish();
  // Closed before the files are unlinked. The error text has been copied into error_ by then, so
  // it survives the close.
  db_.Close();
  if (!ok) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
    return error_.empty() ? "failed" : error_;
  }
  return "";
}

}  // namespace

// Fields not set here keep their defaults. These counts give 50 old messages per chat on average
// and a new chat at every 75th new message.
MessagesGenParams MessagesGenParams::Small() {
  MessagesGenParams p;
  p.messages = 2000;
  p.chats = 40;
  p.newMessages = 300;
  p.newChats = 4;
  p.droppedChatShare = 0.03;
  p.twoChatShare = 0.02;
  p.newMemberGroupShare = 0.3;
  return p;
}

// Returns the first broken rule, or an empty string. The new counts may be zero, while at least
// one old message and one old chat are required.
std::string MessagesGenParams::Validate() const {
  // Written as a positive range test, so NaN fails it too.
  auto share = [](double v) { return v >= 0 && v <= 1; };
  if (messages < 1 || chats < 1 || newMessages < 0 || newChats < 0) return "counts must be positive";
  // WriteMessages opens one new chat per stride of new messages, so with fewer messages than chats
  // some would stay empty.
  if (newChats > newMessages) return "every new chat needs a new message";
  // BuildChats draws from 2 to twice the mean less 2; a mean below 2 would put the upper end under
  // the lower one.
  if (meanGroupMembers < 2) return "a group has at least two other members";
  for (double v : {groupShare, iMessageShare, twoServiceShare, attachmentShare, twoAttachmentShare, twoChatShare,
                   reactionShare, newMemberGroupShare, droppedMessageShare, droppedChatShare, backdatedShare})
    if (!share(v)) return "shares lie between 0 and 1";
  return "";
}

// One line of name=value pairs, enough to tell two parameter sets apart in output; the
// destination's schema comes before the source's.
std::string MessagesGenParams::Describe() const {
  auto schema = [](SmsSchema s) { return s == SmsSchema::kIos13 ? "ios13" : s == SmsSchema::kIos10 ? "ios10" : "ios9"; };
  std::ostringstream s;
  s << "seed=" << seed << " messages=" << messages << " chats=" << chats << " groups=" << groupShare
    << " members=" << meanGroupMembers << " imessage=" << iMessageShare << " two-services=" << twoServiceShare
    << " attachments=" << attachmentShare << " two-attachments=" << twoAttachmentShare
    << " two-chats=" << twoChatShare << " reactions=" << reactionShare << " new-messages=" << newMessages
    << " new-chats=" << newChats << " new-members=" << newMemberGroupShare
    << " dropped-messages=" << droppedMessageShare << " dropped-chats=" << droppedChatShare
    << " backdated=" << backdatedShare << " schemas=" << schema(destinationSchema) << "," << schema(sourceSchema);
  return s.str();
}

// Validates before a Writer exists, so bad parameters leave no file behind. To get matching stores
// from separate calls, pass the same parameters and change the side alone.
std::string GenerateMessagesStore(const MessagesGenParams& params, MessagesSide side, const std::string& path) {
  const std::string invalid = params.Validate();
  if (!invalid.empty()) return invalid;
  return Writer(params, side).Write(path);
}

std::string GenerateMessagesPair(const MessagesGenParams& params, const std::string& destination,
                                 const std::string& source) {
  // The source is written only if the destination succeeded. If the source then fails, the
  // finished destination file stays in place, and a repeat with the same path is refused until it
  // is removed.
  std::string err = GenerateMessagesStore(params, MessagesSide::kDestination, destination);
  if (err.empty()) err = GenerateMessagesStore(params, MessagesSide::kSource, source);
  return err;
}

}  // namespace corvane_storegen
