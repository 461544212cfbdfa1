#include "added_items.h"

#include <memory>

#include "corvane/Corvane.h"
#include "read_only_db.h"

namespace corvane_host {

namespace {

enum class Count {
  Rows,                // rows of table
  ConversationTables,  // WeChat conversation tables ("Chat_" and the contact's MD5)
  ConversationRows,    // rows over every conversation table
};

struct Item {
  const char* one;
  const char* many;
  int database;  // which path of a side: 0 the first (or only), 1 WeChat's contacts
  Count count;
  const char* table;  // for Count::Rows
  bool always;        // shown even when unchanged
};

struct KindItems {
  int type;
  std::vector<Item> items;
};

// What is counted for each kind, in the order it is shown.
const std::vector<KindItems>& ItemTable() {
  static const std::vector<KindItems> table = {
      {MERGE_TYPE_MESSAGES,
       {
           {"message", "messages", 0, Count::Rows, "message", true},
           {"chat", "chats", 0, Count::Rows, "chat", true},
           {"contact", "contacts", 0, Count::Rows, "handle", true},
           {"attachment", "attachments", 0, Count::Rows, "attachment", true},
       }},
      {MERGE_TYPE_WHATSAPP,
       {
           {"message", "messages", 0, Count::Rows, "ZWAMESSAGE", true},
           {"chat", "chats", 0, Count::Rows, "ZWACHATSESSION", true},
           {"group member", "group members", 0, Count::Rows, "ZWAGROUPMEMBER", true},
           {"media item", "media items", 0, Count::Rows, "ZWAMEDIAITEM", true},
           {"group info", "group infos", 0, Count::Rows, "ZWAGROUPINFO", false},
           {"message info", "message infos", 0, Count::Rows, "ZWAMESSAGEINFO", false},
           {"message data item", "message data items", 0, Count::Rows, "ZWAMESSAGEDATAITEM",
            false},
           {"profile picture", "profile pictures", 0, Count::Rows, "ZWAPROFILEPICTUREITEM",
            false},
           {"push name", "push names", 0, Count::Rows, "ZWAPROFILEPUSHNAME", false},
       }},
      {MERGE_TYPE_WECHAT,
       {
           {"message", "messages", 0, Count::ConversationRows, nullptr, true},
           {"conversation", "conversations", 0, Count::ConversationTables, nullptr, true},
           {"contact", "contacts", 1, Count::Rows, "Friend", true},
       }},
      {MERGE_TYPE_WECHAT_SESSION,
       {
           {"session", "sessions", 0, Count::Rows, "SessionAbstract", true},
       }},
  };
  return table;
}

const std::vector<Item>* ItemsOf(const Kind& kind) {
  for (const KindItems& entry : ItemTable()) {
    if (entry.type == kind.type) return &entry.items;
  }
  return nullptr;
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

bool CountRows(const ReadOnlyDatabase& db, const std::string& table, long long& count,
               std::string& error) {
  std::vector<std::string> rows;
  if (!db.Texts("select count(*) from " + Quoted(table), nullptr, rows, error)) return false;
  count = rows.empty() ? 0 : std::stoll(rows[0]);
  return true;
}

bool CountItem(const ReadOnlyDatabase& db, const Item& item, long long& count,
               std::string& error) {
  count = 0;
  std::vector<std::string> names;
  if (item.count == Count::Rows) {
    // SQLite's names ignore case (ASCII), as the merger's statements do.
    if (!db.Texts("select name from sqlite_master where type = 'table' and name = ? collate nocase",
                  item.table, names, error)) {
      return false;
    }
    return names.empty() || CountRows(db, names[0], count, error);
  }
  if (!db.Texts("select name from sqlite_master where type = 'table'", nullptr, names, error)) {
    return false;
  }
  for (const std::string& name : names) {
    if (!IsConversationTable(name)) continue;
    long long rows = 1;
    if (item.count == Count::ConversationRows && !CountRows(db, name, rows, error)) return false;
    count += rows;
  }
  return true;
}

// The paths of one side: WeChat's two joined ones apart, else the one.
std::vector<std::string> SidePaths(const Kind& kind, const std::string& side) {
  const std::string separator = "^#^#";
  const size_t at = side.find(separator);
  if (kind.pathsPerSide < 2 || at == std::string::npos) return {side};
  return {side.substr(0, at), side.substr(at + separator.size())};
}

std::string Counted(long long n, const Item& item) {
  return GroupDigits(n) + " " + (n == 1 || n == -1 ? item.one : item.many);
}

}  // namespace

bool IsConversationTable(const std::string& name) {
  if (name.size() != 5 + 32 || name.compare(0, 5, "Chat_") != 0) return false;
  for (size_t i = 5; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Tally> CountDestination(const Kind& kind, const std::string& destination,
                                      std::string& error) {
  const std::vector<Item>* items = ItemsOf(kind);
  if (items == nullptr) {
    error = std::string("nothing is known to count for ") + kind.name;
    return std::nullopt;
  }
  const std::vector<std::string> paths = SidePaths(kind, destination);
  std::vector<std::unique_ptr<ReadOnlyDatabase>> databases(paths.size());
  Tally tally;
  for (const Item& item : *items) {
    const size_t which = static_cast<size_t>(item.database);
    if (which >= paths.size()) {
      error = "the destination names fewer databases than " + std::string(kind.name) + " has";
      return std::nullopt;
    }
    if (!databases[which]) {
      databases[which] = std::make_unique<ReadOnlyDatabase>(paths[which], /*destination=*/true);
      if (databases[which]->handle() == nullptr) {
        error = databases[which]->error();
        return std::nullopt;
      }
    }
    long long count = 0;
    if (!CountItem(*databases[which], item, count, error)) {
      error = paths[which] + ": " + error;
      return std::nullopt;
    }
    tally.push_back(count);
  }
  return tally;
}

std::string DescribeGain(const Kind& kind, const Tally& before, const Tally& after) {
  const std::vector<Item>* items = ItemsOf(kind);
  if (items == nullptr || before.size() != items->size() || after.size() != items->size()) {
    return "";
  }
  std::string added, lost;
  for (size_t i = 0; i < items->size(); ++i) {
    const Item& item = (*items)[i];
    const long long gained = after[i] - before[i];
    if (gained < 0) {
      lost += (lost.empty() ? "" : ", ") + Counted(-gained, item);
    } else if (gained > 0 || item.always) {
      added += (added.empty() ? "" : ", ") + Counted(gained, item);
    }
  }
  return "added " + added + (lost.empty() ? "" : "; lost " + lost);
}

std::string GroupDigits(long long n) {
  // The magnitude in unsigned arithmetic, so that the lowest value has one too.
  const unsigned long long magnitude =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(magnitude);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return n < 0 ? "-" + digits : digits;
}

GainReport::GainReport(const Kind& kind, const std::string& destination)
    : kind_(kind), destination_(destination) {
  before_ = CountDestination(kind, destination, error_);
}

void GainReport::Print(FILE* out, bool merged) const {
  std::string error = error_;
  std::optional<Tally> after;
  if (before_) after = CountDestination(kind_, destination_, error);
  if (after) {
    std::fprintf(out, "%s: %s\n", kind_.name, DescribeGain(kind_, *before_, *after).c_str());
  } else if (merged) {
    std::fprintf(out, "%s: what the destination gained cannot be told: %s\n", kind_.name,
                 error.c_str());
  }
  std::fflush(out);
}

}  // namespace corvane_host
