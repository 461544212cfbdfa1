/*
 * Writes a reproducible pair of WeChat stores, an older destination and a newer source backup that
 * share most of their content. GenerateWeChatPair checks the parameters and runs one Writer for
 * each side; a Writer fills the message database, then the contact database, and for the source
 * also the backup manifest. Nothing is copied between the sides: both draw the same values from
 * Rng objects seeded by seed, kind and index, and then leave out or add rows. Shared rows
 * therefore match only while both sides make the same draws in the same order.
 */
#include "wechat_gen.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "store_sqlite.h"
#include "gen_random.h"
#include "wechat_schema.h"

namespace corvane_storegen {

namespace {

// Each kind selects its own random sequence under one seed, so draws for one purpose do not shift
// another. The numbers enter the seeding, so renumbering or inserting a kind in the middle changes
// the generated stores. The offsets 1000, 2000 and 3000 added to kConversationKind further down
// stay clear of this range.
enum Kind : uint64_t {
  kConversationKind = 101,
  kStreamKind,
  kDropKind,
  kNullDesKind,
  kActiveKind,
  kFriendKind,
  kExtraContactKind,
  kOwnerKind,
  kFileKind,
};

const int64_t kStartTime = 1546300800;           // 2019-01-01, Unix seconds as the app stores them
const int64_t kDestinationSpan = 4 * 31557600;   // four years of history
const int64_t kSourceSpan = 31557600 / 4;        // the newer backup: three months more

std::string Base36(Rng& r, size_t n) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'a');
  for (auto& c : out) c = digits[r.Next() % 36];
  return out;
}

// Lower-case hexadecimal digest of text.
std::string DigestHex(const EVP_MD* md, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // n is the real digest length: 16 bytes give 32 characters for MD5, 20 give 40 for SHA-1.
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string Sha1Hex(const std::string& text) { return DigestHex(EVP_sha1(), text); }

// Words picks by position, so adding, removing or moving an entry changes the generated texts for
// a given seed.
const char* const kWords[] = {
    "好的", "谢谢", "明天", "今天", "晚上", "我们", "一起", "吃饭", "哈哈", "没问题", "到了吗",
    "在路上", "稍等", "开会", "周末", "照片", "收到", "辛苦了", "生日快乐", "🎉", "😂", "👍",
    "ok",   "yes",  "see",  "you",  "at",   "the",  "station", "thanks", "later", "call", "me",
    "late", "sorry", "meeting", "moved", "to", "3pm", "did", "get", "my", "email", "home",
    "soon", "dinner", "ready", "?", "!", "mañana", "über", "привет", "❤️", "老地方见", "红包"};

std::string Words(Rng& r, int64_t n) {
  const int64_t count = static_cast<int64_t>(sizeof(kWords) / sizeof(kWords[0]));
  std::string text;
  // The first UTF-8 byte decides about the blank. Below 0xe0 lie ASCII and two-byte letters such
  // as п (0xd0), which always get one before them; 好 starts with 0xe5 and gets one in 30% of
  // cases. The extra draw is made only for the latter.
  for (int64_t k = 0; k < n; ++k) {
    const char* w = kWords[r.Range(0, count - 1)];
    // CJK runs without blanks, as people type them.
    if (k && (static_cast<unsigned char>(w[0]) < 0xe0 || r.Chance(0.3))) text += ' ';
    text += w;
  }
  return text;
}

// --- Users -------------------------------------------------------------------

enum class UserKind { kPerson, kGroup, kOfficial };

struct User {
  std::string name;
  UserKind kind = UserKind::kPerson;
};

// Depends on nothing but its arguments, so both sides and repeated calls get the same user for c.
// The official share applies to what is not a group: with groupShare 0.25 it is 0.75 * 0.04, or 3%
// of conversations.
User ConversationUser(uint64_t seed, int64_t c, double groupShare) {
  Rng r(seed, kConversationKind, static_cast<uint64_t>(c));
  User u;
  if (r.Chance(groupShare)) {
    u.kind = UserKind::kGroup;
    u.name = Digits(r.Next() % 100000000000ULL, 11) + "@chatroom";
  } else if (r.Chance(0.04)) {
    u.kind = UserKind::kOfficial;
    u.name = "gh_" + r.Hex(12);
  } else {
    u.name = "wxid_" + Base36(r, 14);
  }
  return u;
}

// The prefix also carries the kind of contact: WriteContacts reads the first letter back to tell
// gh_ from wxid_.
std::string ExtraContactName(uint64_t seed, int64_t i) {
  Rng r(seed, kExtraContactKind, static_cast<uint64_t>(i));
  return r.Chance(0.1) ? "gh_" + r.Hex(12) : "wxid_" + Base36(r, 14);
}

// --- Messages ------------------------------------------------------------------

struct Message {
  // 0 marks a local notice without a server id; several messages of one conversation may share it.
  int64_t svrId = 0;
  int64_t createTime = 0;
  std::string text;
  int type = 1;
  int des = 0;  // 0 sent by the owner, 1 received
  int status = 2;
  int imgStatus = 1;
};

// One conversation's messages in order, the same on both sides.
class Stream {
 public:
  // Every message depends on all draws before it. A caller that wants to leave one out must still
  // call Next for it, or the rest of the conversation changes.
  Stream(uint64_t seed, int64_t c, const User& user, int64_t start, int64_t meanGap)
      : r_(seed, kStreamKind, static_cast<uint64_t>(c)), user_(user), time_(start), meanGap_(meanGap) {}

  // forceServer rules out a local notice and also skips its draw, so both sides must pass the same
  // flag at the same position.
  Message Next(bool forceServer) {
    Message m;
    if (pendingTwin_) {
      // A second notice in the same second: only its text tells it apart.
      pendingTwin_ = false;
      // The copy keeps time, type and the zero server id, and time_ does not advance. Returning
      // here also means that a twin never gets a twin of its own.
      m = twin_;
      m.text = Words(r_, r_.Range(2, 6)) + " (" + std::to_string(r_.Range(1, 99)) + ")";
      return m;
    }
    // Most steps are short, as in a running chat, and the rest are pauses of up to twice meanGap_.
    // A step is at least one second, so apart from twins the times rise strictly.
    time_ += r_.Chance(0.7) ? r_.Range(1, 90) : r_.Range(1, 2 * meanGap_);
    m.createTime = time_;
    m.des = r_.Chance(0.55) ? 1 : 0;
    // Drawn before the choice of a local notice, which does not use it; moving it would change the
    // sequence of later draws.
    const double kind = r_.Uniform();
    const bool serverless = !forceServer && r_.Chance(serverless_);
    if (serverless) {
      m.type = 10000;
      m.svrId = 0;
      m.des = 1;
      m.text = user_.kind == UserKind::kGroup ? "\"" + Words(r_, 1) + "\"加入了群聊"
                                              : "你撤回了一条消息 " + Words(r_, 1);
      m.status = 4;
      m.imgStatus = 1;
      if (r_.Chance(0.5)) {
        pendingTwin_ = true;
        twin_ = m;
      }
      return m;
    }
    // The shift clears the sign bit and bit 60 is always set, so the id lies between
    // 1152921504606846976 and 9223372036854775807. It can never be the 0 of a local notice.
    m.svrId = static_cast<int64_t>((r_.Next() >> 1) | (1ULL << 60));  // 19 digits, as real ids
    // The bounds are cumulative: 74% type 1, 10% type 3, 5% each of types 34, 47 and 49, and the
    // last 1% type 43.
    if (kind < 0.74) {
      m.type = 1;
      m.text = Words(r_, r_.Chance(0.7) ? r_.Range(1, 8) : r_.Range(9, 60));
    } else if (kind < 0.84) {
      m.type = 3;
      m.imgStatus = 2;
      m.text = "<?xml version=\"1.0\"?>\n<msg>\n\t<img aeskey=\"" + r_.Hex(32) +
               "\" encryver=\"1\" cdnthumbaeskey=\"" + r_.Hex(32) + "\" cdnthumburl=\"" + r_.Hex(140) +
               "\" cdnthumblength=\"" + std::to_string(r_.Range(2000, 9000)) +
               "\" cdnthumbheight=\"120\" cdnthumbwidth=\"90\" cdnmidimgurl=\"" + r_.Hex(140) +
               "\" length=\"" + std::to_string(r_.Range(40000, 900000)) + "\" md5=\"" + r_.Hex(32) +
               "\" />\n</msg>\n";
    } else if (kind < 0.89) {
      m.type = 34;
      m.text = "<msg><voicemsg endflag=\"1\" cancelflag=\"0\" forwardflag=\"0\" voiceformat=\"4\" "
               "voicelength=\"" + std::to_string(r_.Range(1000, 60000)) + "\" length=\"" +
               std::to_string(r_.Range(1000, 90000)) + "\" bufid=\"0\" clientmsgid=\"" + r_.Hex(40) +
               "\" fromusername=\"" + user_.name + "\" /></msg>";
    } else if (kind < 0.94) {
      m.type = 47;
      m.text = "<msg><emoji fromusername=\"" + user_.name + "\" type=\"2\" md5=\"" + r_.Hex(32) +
               "\" len=\"" + std::to_string(r_.Range(3000, 90000)) +
               "\" cdnurl=\"http://emoji.qpic.cn/wx_emoji/" + r_.Hex(48) +
               "/\" width=\"240\" height=\"240\" /></msg>";
    } else if (kind < 0.99) {
      m.type = 49;
      m.text = "<?xml version=\"1.0\"?>\n<msg>\n<appmsg appid=\"\" sdkver=\"0\">\n<title>" +
               Words(r_, r_.Range(3, 12)) + "</title>\n<des>" + Words(r_, r_.Range(5, 30)) +
               "</des>\n<type>5</type>\n<url>https://mp.weixin.qq.com/s/" + r_.Hex(22) +
               "</url>\n<thumburl>https://mmbiz.qpic.cn/mmbiz_jpg/" + r_.Hex(60) +
               "/0?wx_fmt=jpeg</thumburl>\n</appmsg>\n</msg>\n";
    } else {
      m.type = 43;
      m.imgStatus = 2;
      m.text = "<?xml version=\"1.0\"?>\n<msg>\n\t<videomsg aeskey=\"" + r_.Hex(32) +
               "\" cdnthumbaeskey=\"" + r_.Hex(32) + "\" cdnvideourl=\"" + r_.Hex(160) + "\" length=\"" +
               std::to_string(r_.Range(100000, 9000000)) + "\" playlength=\"" +
               std::to_string(r_.Range(1, 120)) + "\" md5=\"" + r_.Hex(32) + "\" />\n</msg>\n";
    }
    // The sender is drawn anew for each message and so need not appear among the contacts. Local
    // notices have returned before this point and carry no such prefix.
    if (m.des == 1 && user_.kind == UserKind::kGroup) {
      m.text = "wxid_" + Base36(r_, 14) + ":\n" + m.text;  // a group message names its sender
    }
    m.status = m.des == 1 ? 4 : (r_.Chance(0.98) ? 2 : 5);
    return m;
  }

  // Call it before the first Next; messages already drawn used the earlier share.
  void SetServerlessShare(double share) { serverless_ = share; }

 private:
  Rng r_;
  User user_;
  int64_t time_;
  int64_t meanGap_;
  double serverless_ = 0.02;
  bool pendingTwin_ = false;
  Message twin_;
};

// --- Writing -------------------------------------------------------------------

bool MakeFolders(const std::string& path) {
  // Starts at 1 to pass over a leading slash. For "a/b/c" the loop makes a and a/b, and the last
  // line makes c. Results inside the loop are ignored because mkdir also fails on a folder that
  // exists; only the final check decides.
  for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || mkdir(path.c_str(), 0755) == 0;
}

// Expects a slash in path; without one the whole path comes back.
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The side files must go too, as SQLite could otherwise apply a left-over journal or WAL to the
// new database. Missing files are no error.
void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// Writes one side, chosen by source_. It keeps only a reference to the parameters, so they must
// outlive it.
class Writer {
 public:
  Writer(const WeChatGenParams& p, bool source) : p_(p), source_(source) {}

  std::string Write(const WeChatPairFiles& files) {
    const std::string messages = source_ ? files.sourceMessages : files.destMessages;
    const std::string contacts = source_ ? files.sourceContacts : files.destContacts;
    if (!MakeFolders(Folder(messages)) || !MakeFolders(Folder(contacts)))
      return "cannot make the folders of " + messages;
    if (!WriteFile(messages, [&] { return WriteMessages(); }) ||
        !WriteFile(contacts, [&] { return WriteContacts(); }))
      return error_;
    // The manifest gets no MakeFolders call of its own: in the layout of WeChatPairLayout its
    // folder is the parent of the one made for the messages.
    if (source_ && !WriteFile(files.sourceManifest, [&] { return WriteManifest(files); })) return error_;
    return std::string();
  }

 private:
  // Fills a fresh database in a single transaction, without journal or syncing, for speed; an
  // interrupted file is not recoverable, but the next run deletes it first. The switch to WAL has
  // to follow the COMMIT, since SQLite refuses it inside a transaction. That mode is stored in the
  // file, so later readers find a WAL database.
  template <typename Fill>
  bool WriteFile(const std::string& path, Fill fill) {
    RemoveDatabase(path);
    db_.Close();
    if (!db_.Open(path, false) ||
        !db_.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN") || !fill() ||
        !db_.Exec("COMMIT; PRAGMA journal_mode=WAL")) {
      return Fail("writing " + path);
    }
    db_.Close();
    return true;
  }

  bool Fail(const std::string& what) {
    // The first error wins, so the precise text of a failed insert is not replaced by the "writing
    // ..." of WriteFile. Returning false allows "return Fail(...)" and "Run() || Fail(...)".
    if (error_.empty()) error_ = what + ": " + db_.error();
    return false;
  }

  // Indexes run in blocks: with 20 conversations and 3 new ones, 0 is the owner, 1 to 19 are
  // shared, 20 to 22 exist in the source only, and stranger tables count on from 23.
  int64_t TotalConversations() const { return p_.conversations + p_.newConversations; }

  // The user of conversation c; c 0 is the owner's own conversation.
  User UserOf(int64_t c) const {
    if (c == 0) return User{WeChatOwnerUserName(p_.seed), UserKind::kPerson};
    return ConversationUser(p_.seed, c, p_.groupShare);
  }

  // A shared conversation whose partner has no Friend row in the destination, though the source
  // has one. The owner and new conversations never qualify. Its own Rng lets it be asked at any
  // time without shifting other draws.
  bool Orphan(int64_t c) const {
    Rng r(p_.seed, kConversationKind + 1000, static_cast<uint64_t>(c));
    return c > 0 && c < p_.conversations && r.Chance(p_.orphanShare);
  }

  bool WriteConversation(int64_t c, const std::string& user, bool isNew) {
    const std::string table = "\"Chat_" + Md5Hex(user) + "\"";
    Stmt insert;
    if (!insert.Prepare(db_, "INSERT INTO " + table +
                                 " (TableVer, MesSvrID, CreateTime, Message, Status, ImgStatus, Type, "
                                 "Des) VALUES (1, ?, ?, ?, ?, ?, ?, ?)"))
      return Fail("prepare " + table);
    const int64_t m = p_.messagesPerConversation;
    Rng place(p_.seed, kConversationKind + 2000, static_cast<uint64_t>(c));
    // A shared conversation starts somewhere in the first two of the four years and a new one
    // right after them, so new conversations are later than the start of any shared one.
    const int64_t start = kStartTime + (isNew ? kDestinationSpan : place.Range(0, kDestinationSpan / 2));
    const int64_t span = isNew ? kSourceSpan : kDestinationSpan - (start - kStartTime);
    // Twice the message count in the divisor keeps the gaps small against the span. A new
    // conversation with m = 50 gets 7889400 / 100 = 78894 seconds; the floor is one minute.
    const int64_t meanGap = std::max<int64_t>(60, span / std::max<int64_t>(1, 2 * m));
    Stream stream(p_.seed, c, UserOf(c), start, meanGap);
    stream.SetServerlessShare(p_.serverlessShare);
    // Separate sequences keep these decisions out of the message stream. That matters for active,
    // which is drawn on the source side only.
    Rng drop(p_.seed, kDropKind, static_cast<uint64_t>(c));
    Rng nullDes(p_.seed, kNullDesKind, static_cast<uint64_t>(c));
    Rng active(p_.seed, kActiveKind, static_cast<uint64_t>(c));
    int64_t count = isNew ? place.Range(std::max<int64_t>(1, m / 10), m) : m;
    int64_t added = 0;
    if (source_ && !isNew && active.Chance(p_.activeShare)) {
      // Spread evenly around the mean: 6 gives 1 to 11 added messages. A mean of 0 still gives 1.
      added = active.Range(1, std::max<int64_t>(1, 2 * p_.meanNewMessages - 1));
    }
    for (int64_t j = 0; j < count + added; ++j) {
      // Called before any decision to skip, so the stream stays in step on both sides. The first
      // message is forced to have a server id.
      const Message msg = stream.Next(j == 0);
      const bool old = !isNew && j < count;
      // The source lacks a dropped message that the destination has. The draw comes before the
      // test of j, and message 0 is never dropped, so a shared conversation always has at least
      // one message with a server id on both sides.
      const bool dropped = old && drop.Chance(p_.droppedMessageShare) && j > 0;
      // Applies to sent messages only: the destination stores NULL where the source stores 0 for
      // the same message.
      const bool desNull = old && nullDes.Chance(p_.nullDesShare) && msg.des == 0;
      if (!source_ && !old) break;
      if (source_ && dropped) continue;
      insert.BindInt(1, msg.svrId);
      insert.BindInt(2, msg.createTime);
      insert.BindText(3, msg.text);
      insert.BindInt(4, msg.status);
      insert.BindInt(5, msg.imgStatus);
      insert.BindInt(6, msg.type);
      if (desNull && !source_) insert.BindNull(7);
      else insert.BindInt(7, msg.des);
      if (!insert.Run()) return Fail("insert into " + table);
    }
    return true;
  }

  bool WriteMessages() {
    // (conversation index, user) of every table of this side.
    std::vector<std::pair<int64_t, std::string>> tables;
    for (int64_t c = 0; c < TotalConversations(); ++c) {
      if (c >= p_.conversations && !source_) continue;
      tables.emplace_back(c, UserOf(c).name);
    }
    // Tables in the source whose user gets no Friend row on either side, because WriteContacts
    // stops at TotalConversations().
    for (int64_t s = 0; source_ && s < p_.strangerTables; ++s) {
      Rng r(p_.seed, kConversationKind + 3000, static_cast<uint64_t>(s));
      tables.emplace_back(TotalConversations() + s, "wxid_" + Base36(r, 14));
    }
    // All tables first: every statement prepared after a schema change
    // parses the whole schema again.
    std::string schema = WeChatMessageSchemaSql();
    for (const auto& t : tables) schema += WeChatConversationTableSql("\"Chat_" + Md5Hex(t.second) + "\"");
    if (!db_.Exec(schema)) return Fail("schema");
    for (const auto& t : tables) {
      if (!WriteConversation(t.first, t.second, t.first >= p_.conversations)) return false;
    }
    return true;
  }

  // key alone seeds the random fields, so a contact with the same key, name and kind gets an
  // identical row on both sides.
  bool WriteFriend(Stmt& insert, const std::string& name, UserKind kind, uint64_t key) {
    Rng r(p_.seed, kFriendKind, key);
    auto blob = [&](int i, size_t lo, size_t hi) {
      std::vector<unsigned char> bytes = r.Bytes(static_cast<size_t>(r.Range(lo, hi)));
      if (!bytes.empty()) bytes[0] = 0x0a;  // a protobuf field, as the app stores them
      insert.BindBlob(i, bytes.data(), static_cast<int>(bytes.size()));
    };
    insert.BindText(1, name);
    insert.BindInt(2, kind == UserKind::kGroup ? 2 : kind == UserKind::kOfficial ? 3 : r.Chance(0.9) ? 3 : 1);
    insert.BindInt(3, kind == UserKind::kOfficial ? 24 : 0);
    insert.BindInt(4, r.Chance(0.8) ? 3 : 4);
    if (r.Chance(0.3)) insert.BindText(5, "v1_" + r.Hex(56) + "@stranger");
    else insert.BindNull(5);
    blob(6, 8, 40);
    blob(7, 4, 24);
    blob(8, 10, 60);
    blob(9, 120, 260);
    blob(10, 10, 40);
    if (r.Chance(0.6)) blob(11, 6, 30);
    else insert.BindNull(11);
    // The pointer to "" is not null, which is what makes BindBlob store an empty blob here.
    if (kind == UserKind::kGroup) blob(12, 200, 900);
    else insert.BindBlob(12, "", 0);  // the app writes an empty blob, not NULL
    if (kind == UserKind::kOfficial) blob(13, 30, 120);
    else insert.BindNull(13);
    blob(14, 20, 60);
    return insert.Run() || Fail("insert Friend " + name);
  }

  bool WriteContacts() {
    if (!db_.Exec(WeChatContactSchemaSql())) return Fail("schema");
    Stmt insert;
    if (!insert.Prepare(db_,
                        "INSERT INTO Friend (userName, type, certificationFlag, imgStatus, "
                        "encodeUserName, dbContactLocal, dbContactOther, dbContactRemark, "
                        "dbContactHeadImage, dbContactProfile, dbContactSocial, dbContactChatRoom, "
                        "dbContactBrand, _packed_DBContactTable) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"))
      return Fail("prepare Friend");
    // Contacts come in the order the app met them: conversation partners and
    // people without a conversation mixed.
    const int64_t extras = p_.extraContacts + (source_ ? p_.newContacts : 0);
    const int64_t total = TotalConversations();
    // Starts at 1, so the owner gets no Friend row. The remainder test gives the order
    // conversation 1, extra 0, conversations 2 and 3, extra 1, conversations 4 and 5, and so on;
    // once one list runs out, the other supplies the rest.
    for (int64_t c = 1, e = 0; c < total || e < extras;) {
      const bool takeConversation = e >= extras || (c < total && (c + e) % 3 != 2);
      if (takeConversation) {
        // The counter moves on before the skip below, so a skipped contact still takes its turn
        // and the loop ends.
        const int64_t at = c++;
        if ((at >= p_.conversations && !source_) || (!source_ && Orphan(at))) continue;
        const User u = UserOf(at);
        if (!WriteFriend(insert, u.name, u.kind, static_cast<uint64_t>(at))) return false;
      } else {
        const int64_t at = e++;
        if (at >= p_.extraContacts && !source_) continue;
        const std::string name = ExtraContactName(p_.seed, at);
        // Adding 2^40 keeps the keys of extra contacts apart from those of conversations, which
        // are plain indexes.
        if (!WriteFriend(insert, name, name[0] == 'g' ? UserKind::kOfficial : UserKind::kPerson,
                         (1ULL << 40) + static_cast<uint64_t>(at)))
          return false;
      }
    }
    return true;
  }

  bool WriteManifest(const WeChatPairFiles& files) {
    if (!db_.Exec(BackupManifestSchemaSql())) return Fail("schema");
    Stmt insert;
    if (!insert.Prepare(db_, "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?,?,?,?,?)"))
      return Fail("prepare Files");
    const std::string account = "Documents/" + Md5Hex(WeChatOwnerUserName(p_.seed));
    auto add = [&](const std::string& domain, const std::string& path, int flags,
                   const std::string& id) {
      // Seeded by the path, so the bytes of a row do not depend on the order of the add calls.
      Rng r(p_.seed, kFileKind, std::hash<std::string>()(path));
      // An explicit id is used for the two databases really written, so that the manifest row
      // names the file on disk. Other rows get the SHA-1 of domain, hyphen and path.
      insert.BindText(1, id.empty() ? Sha1Hex(domain + "-" + path) : id);
      insert.BindText(2, domain);
      insert.BindText(3, path);
      insert.BindInt(4, flags);
      std::vector<unsigned char> plist = r.Bytes(static_cast<size_t>(r.Range(200, 600)));
      insert.BindBlob(5, plist.data(), static_cast<int>(plist.size()));
      return insert.Run() || Fail("insert Files " + path);
    };
    auto fileId = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    const std::string app = kWeChatBackupDomain;
    // The chain stops at the first failed insert, and ok then keeps both loops from running. A
    // complete manifest has 6 + 200 + 300 = 506 rows, of which two point at files written here.
    bool ok = add(app, "Documents", 2, "") && add(app, account, 2, "") && add(app, account + "/DB", 2, "") &&
              add(app, account + "/DB/MM.sqlite", 1, fileId(files.sourceMessages)) &&
              add(app, account + "/DB/WCDB_Contact.sqlite", 1, fileId(files.sourceContacts)) &&
              add(app, account + "/session/session.db", 1, "");
    for (int i = 0; ok && i < 200; ++i) {
      ok = add(app, account + "/Img/" + Md5Hex(std::to_string(i)) + "/" + std::to_string(i) + ".pic", 1, "");
    }
    for (int i = 0; ok && i < 300; ++i) {
      ok = add("HomeDomain", "Library/Preferences/com.example." + std::to_string(i) + ".plist", 1, "");
    }
    return ok;
  }

  const WeChatGenParams& p_;
  const bool source_;
  Db db_;
  std::string error_;
};

}  // namespace

std::string Md5Hex(const std::string& text) { return DigestHex(EVP_md5(), text); }

// Depends on the seed alone, so both sides and the manifest's account folder agree on the owner.
std::string WeChatOwnerUserName(uint64_t seed) {
  Rng r(seed, kOwnerKind, 0);
  return "wxid_" + Base36(r, 14);
}

// Small counts with shares high enough for the rare cases to occur: of 20 * 50 = 1000 shared
// messages about 10 are dropped from the source. Fields not set here keep their defaults.
WeChatGenParams WeChatGenParams::Small() {
  WeChatGenParams p;
  p.conversations = 20;
  p.messagesPerConversation = 50;
  p.extraContacts = 10;
  p.newConversations = 3;
  p.newContacts = 2;
  p.meanNewMessages = 6;
  p.serverlessShare = 0.06;
  p.orphanShare = 0.1;
  p.nullDesShare = 0.02;
  p.droppedMessageShare = 0.01;
  return p;
}

// An empty result means valid; otherwise the text names the first rule broken. Shares of exactly 0
// and 1 are allowed.
std::string WeChatGenParams::Validate() const {
  if (conversations < 1) return "conversations must be at least 1 (the owner's own)";
  if (messagesPerConversation < 1) return "messages-per-conversation must be at least 1";
  if (extraContacts < 0 || newConversations < 0 || newContacts < 0 || strangerTables < 0 ||
      meanNewMessages < 0)
    return "counts must not be negative";
  for (double share : {groupShare, serverlessShare, orphanShare, nullDesShare, activeShare,
                       droppedMessageShare}) {
    if (share < 0 || share > 1) return "shares must lie between 0 and 1";
  }
  return std::string();
}

std::string WeChatPairFiles::DestinationPair() const { return destMessages + "^#^#" + destContacts; }
std::string WeChatPairFiles::SourcePair() const { return sourceMessages + "^#^#" + sourceContacts; }

WeChatPairFiles WeChatPairLayout(const std::string& folder) {
  WeChatPairFiles f;
  f.destMessages = folder + "/destination/MM.sqlite";
  f.destContacts = folder + "/destination/WCDB_Contact.sqlite";
  // The source imitates a backup: a file is named by a 40-digit SHA-1 and lies in a folder named
  // by its first two digits. The hashed text is constant, so the names are the same for every
  // folder and seed, and WriteManifest takes its fileIDs from them.
  const std::string messagesId = Sha1Hex("AppDomain-com.tencent.xin-Documents/MM.sqlite");
  const std::string contactsId = Sha1Hex("AppDomain-com.tencent.xin-Documents/WCDB_Contact.sqlite");
  f.sourceMessages = folder + "/source/" + messagesId.substr(0, 2) + "/" + messagesId;
  f.sourceContacts = folder + "/source/" + contactsId.substr(0, 2) + "/" + contactsId;
  f.sourceManifest = folder + "/source/Manifest.db";
  return f;
}

std::string GenerateWeChatPair(const WeChatGenParams& params, const WeChatPairFiles& files) {
  std::string err = params.Validate();
  // Each Writer is a temporary, so its database is closed before the next side begins. A failure
  // leaves the later files unwritten.
  if (err.empty()) err = Writer(params, false).Write(files);
  if (err.empty()) err = Writer(params, true).Write(files);
  return err;
}

}  // namespace corvane_storegen
