#include "store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "corvane/Corvane.h"
#include "added_items.h"
#include "platform/fd_guard.h"
#include "read_only_db.h"

namespace corvane_host {

namespace {

// What a file of one kind (or one WeChat half) holds, as the check sees it.
struct Store {
  std::set<std::string> tables;  // lower case: SQLite's names are case-blind
  std::set<std::string> friendColumns;  // Friend's columns, lower case
  std::set<std::string> sessionColumns;  // SessionAbstract's columns, lower case
  bool conversations = false;           // WeChat "Chat_" + 32 hex digits tables
};

// ASCII only, as SQLite compares names: not the locale's (a Turkish one
// keeps I as I).
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The roles a file can play, and the tables each needs.
enum class Role { Messages, WhatsApp, WeChatMessages, WeChatContacts, Sessions };

struct RoleInfo {
  Role role;
  const char* what;  // "a WhatsApp chat store (ChatStorage.sqlite)"
  std::vector<const char*> needed;
};

const std::vector<RoleInfo>& Roles() {
  // The tables each merger cannot do without; WeChat's halves are told apart
  // by their Friend tables' name column (UsrName in the message database,
  // userName in the contact database) in Matches below.
  static const std::vector<RoleInfo> roles = {
      {Role::Messages, "an iOS Messages store (sms.db)", {"message"}},
      {Role::WhatsApp,
       "a WhatsApp chat store (ChatStorage.sqlite)",
       {"ZWACHATSESSION", "ZWAGROUPINFO", "ZWAGROUPMEMBER", "ZWAMESSAGE", "ZWAMEDIAITEM"}},
      {Role::WeChatMessages, "a WeChat message database (MM.sqlite)", {}},
      {Role::WeChatContacts, "a WeChat contact database (WCDB_Contact.sqlite)", {"Friend"}},
      {Role::Sessions, "a WeChat session list (session.db)", {"SessionAbstract"}},
  };
  return roles;
}

const RoleInfo& InfoOf(Role role) {
  for (const RoleInfo& info : Roles()) {
    if (info.role == role) return info;
  }
  return Roles().front();
}

std::vector<std::string> Missing(const Store& store, const RoleInfo& info) {
  std::vector<std::string> missing;
  for (const char* table : info.needed) {
    if (store.tables.count(Lower(table)) == 0) missing.push_back(table);
  }
  return missing;
}

// Whether store can be merged as role; strict when telling what else a file
// is, since "message" alone is too common a name to tell a kind by.
bool Matches(const Store& store, Role role, bool strict = false) {
  if (!Missing(store, InfoOf(role)).empty()) return false;
  switch (role) {
    case Role::Messages:
      return !strict || (store.tables.count("chat") > 0 && store.tables.count("handle") > 0);
    case Role::WeChatContacts:
      return store.friendColumns.count("username") > 0;
    case Role::WeChatMessages:
      // As the merger takes it: its conversations, or before the first one
      // the app's own Friend of UsrName.
      return store.conversations || store.friendColumns.count("usrname") > 0;
    case Role::Sessions:
      return store.sessionColumns.count("usrname") > 0;
    default:
      return true;
  }
}

// Which kind of store it looks like, other than role; empty when none.
std::string LooksLike(const Store& store, Role role) {
  for (const RoleInfo& info : Roles()) {
    if (info.role != role && Matches(store, info.role, true)) return info.what;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Reads what the database at path holds; false with the reason in why. A
// destination's hot journal is rolled back first, as the merge's own open
// would (ReadOnlyDatabase).
bool ReadStore(const std::string& path, bool destination, Store& store, std::string& why) {
  ReadOnlyDatabase db(path, destination);
  std::vector<std::string> rows;
  std::string error;
  if (db.handle() == nullptr ||
      !db.Texts("select name from sqlite_master where type = 'table'", nullptr, rows, error)) {
    error = db.handle() == nullptr ? db.error() : error;
    // ReadOnlyDatabase's error starts with the path, which the caller adds.
    if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    why = (db.handle() == nullptr && error.find("locked") != std::string::npos
               ? "is locked by another program, and could not be read for 5 seconds: "
               : "cannot be read as a SQLite database: ") +
          error;
    return false;
  }
  for (const std::string& name : rows) {
    store.tables.insert(Lower(name));
    if (IsConversationTable(name)) store.conversations = true;
  }
  if (store.tables.count("friend") > 0) {
    if (!db.Texts("select name from pragma_table_info('Friend')", nullptr, rows, error)) {
      why = "cannot be read as a SQLite database: " + error;
      return false;
    }
    for (const std::string& column : rows) store.friendColumns.insert(Lower(column));
  }
  if (store.tables.count("sessionabstract") > 0) {
    if (!db.Texts("select name from pragma_table_info('SessionAbstract')", nullptr, rows, error)) {
      why = "cannot be read as a SQLite database: " + error;
      return false;
    }
    for (const std::string& column : rows) store.sessionColumns.insert(Lower(column));
  }
  return true;
}

struct Given {
  std::string path;
  bool destination;
  Role role;
  std::string name;  // "the destination's message database"
  struct stat st = {};
  bool present = false;  // stat succeeded
  bool readable = false;  // a SQLite database whose schema was read
  Store store;
};

// The file checks that need no SQLite: present, a regular file, readable,
// a SQLite database by its header, writable for a destination.
std::string CheckFile(Given& file) {
  const std::string& path = file.path;
  if (stat(path.c_str(), &file.st) != 0) {
    return errno == ENOENT ? "does not exist" : std::string("cannot be reached: ") + std::strerror(errno);
  }
  file.present = true;
  if (S_ISDIR(file.st.st_mode)) return "is a folder, not a database file";
  if (!S_ISREG(file.st.st_mode)) return "is not a regular file";
  corvane::platform::FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::string("cannot be read: ") + std::strerror(errno);
  char header[16] = {};
  const ssize_t got = read(fd.get(), header, sizeof header);
  const int readErrno = errno;
  fd.Close();
  if (got < 0) return std::string("cannot be read: ") + std::strerror(readErrno);
  if (file.st.st_size == 0) return "is empty (0 bytes): not a database";
  static const char kHeader[16] = "SQLite format 3";  // and its NUL
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kHeader, sizeof header) != 0) {
    return "is not a SQLite database: it does not start with the header every SQLite database has";
  }
  if (file.destination && access(path.c_str(), W_OK) != 0) {
    return std::string("cannot be written: ") + std::strerror(errno);
  }
  return "";
}

std::string CheckKind(Given& file, const RoleInfo& info) {
  std::string why;
  if (!ReadStore(file.path, file.destination, file.store, why)) return why;
  file.readable = true;
  if (Matches(file.store, info.role)) return "";
  const std::string other = LooksLike(file.store, info.role);
  if (!other.empty()) return "is " + other + ", not " + info.what;
  const std::vector<std::string> missing = Missing(file.store, info);
  if (!missing.empty()) {
    return std::string(missing.size() == 1 ? "holds no table " : "holds no tables ") +
           Joined(missing) + ": it is not " + info.what;
  }
  if (info.role == Role::WeChatContacts) {
    return "has a table Friend without the column userName: it is not " + std::string(info.what);
  }
  if (info.role == Role::Sessions) {
    return "has a table SessionAbstract without the column UsrName: it is not " +
           std::string(info.what);
  }
  return std::string("holds no conversation table (Chat_ and 32 hexadecimal digits) and no "
                     "table Friend with the column UsrName: it is not ") +
         info.what;
}

bool SameFile(const Given& a, const Given& b) {
  return a.present && b.present && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
}

}  // namespace

std::vector<std::string> CheckStores(const Kind& kind, const std::vector<std::string>& paths) {
  std::vector<Given> files;
  const bool wechat = kind.pathsPerSide == 2;
  for (size_t i = 0; i < paths.size(); ++i) {
    Given file;
    file.path = paths[i];
    file.destination = i < paths.size() / 2;
    const std::string side = file.destination ? "destination" : "source";
    if (wechat) {
      file.role = i % 2 == 0 ? Role::WeChatMessages : Role::WeChatContacts;
      file.name = "the " + side + (i % 2 == 0 ? "'s message database" : "'s contact database");
    } else {
      file.role = kind.type == MERGE_TYPE_MESSAGES   ? Role::Messages
                  : kind.type == MERGE_TYPE_WHATSAPP ? Role::WhatsApp
                                                     : Role::Sessions;
      file.name = "the " + side;
    }
    files.push_back(file);
  }

  std::vector<std::string> problems;
  auto say = [&](const Given& file, const std::string& why) {
    problems.push_back((file.path.empty() ? file.name : file.path + " (" + file.name + ")") + ": " +
                       why);
  };
  std::vector<bool> fileOk(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    Given& file = files[i];
    if (file.path.empty()) {
      say(file, "the path is empty");
      continue;
    }
    if (wechat && file.path.find("^#^#") != std::string::npos) {
      say(file, "the path holds \"^#^#\", which the WeChat merger takes as the mark between a "
                "side's two paths: rename the file or its folder, or give a symbolic link to it");
      continue;
    }
    // The merger splits a side at the first mark, which a message path ending
    // in "^#" would move into that path: the merge would open another file.
    if (wechat && file.role == Role::WeChatMessages && file.path.size() >= 2 &&
        file.path.compare(file.path.size() - 2, 2, "^#") == 0) {
      say(file, "the path ends with \"^#\", which with the mark \"^#^#\" after it the WeChat "
                "merger would split at the wrong place: rename the file, or give a symbolic "
                "link to it");
      continue;
    }
    const std::string why = CheckFile(file);
    if (!why.empty()) {
      say(file, why);
      continue;
    }
    fileOk[i] = true;
  }

  // One file given twice: said once, for its second place.
  std::vector<bool> repeated(files.size(), false);
  for (size_t j = 0; j < files.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (!SameFile(files[i], files[j]) || repeated[j]) continue;
      repeated[j] = true;
      std::string why = files[j].path + " is given as " + files[i].name + " and as " +
                        files[j].name + ": ";
      why += files[i].destination != files[j].destination
                 ? "a database cannot be merged into itself"
                 : "a WeChat side is two files, its MM.sqlite and its WCDB_Contact.sqlite";
      problems.push_back(why);
    }
  }

  // A WeChat side's two paths given the other way round: said as such.
  std::vector<bool> swapped(files.size(), false);
  if (wechat) {
    for (size_t i = 0; i + 1 < files.size(); i += 2) {
      Given& messages = files[i];
      Given& contacts = files[i + 1];
      if (!fileOk[i] || !fileOk[i + 1] || repeated[i + 1]) continue;
      std::string ignored;
      if (!ReadStore(messages.path, messages.destination, messages.store, ignored) ||
          !ReadStore(contacts.path, contacts.destination, contacts.store, ignored)) {
        continue;
      }
      if (Matches(messages.store, Role::WeChatContacts) &&
          Matches(contacts.store, Role::WeChatMessages)) {
        swapped[i] = swapped[i + 1] = true;
        problems.push_back(std::string("the ") + (messages.destination ? "destination" : "source") +
                           "'s two paths are swapped: " + messages.path +
                           " is its contact database and " + contacts.path +
                           " its message database; give the message database (MM.sqlite) first");
      }
    }
  }

  for (size_t i = 0; i < files.size(); ++i) {
    if (!fileOk[i] || repeated[i] || swapped[i]) continue;
    Given& file = files[i];
    file.store = Store();
    const std::string why = CheckKind(file, InfoOf(file.role));
    if (!why.empty()) {
      say(file, why);
      continue;
    }
    // Core Data's key table: the WhatsApp merger numbers new rows from it.
    if (file.role == Role::WhatsApp && file.destination && file.store.tables.count("z_primarykey") == 0) {
      say(file, "holds no table Z_PRIMARYKEY, which a WhatsApp destination needs to number "
                "the rows it gains");
    }
  }
  return problems;
}

}  // namespace corvane_host
