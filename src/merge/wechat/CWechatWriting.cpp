// CWechat's writing: what the destination's working copies lack of the
// source's conversations. InsertMD5OldTable gives every source conversation
// its partner in the destination (the destination's table of the same name,
// or one made for it) and copies the contacts the destination lacks;
// EstimateData then copies, table by table, the source messages the partner
// does not hold, on the copy engine (one engine, one transaction and one
// table's keys in memory at a time).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "corvane/log.h"
#include "merge/engine/CopyEngine.h"
#include "merge/engine/StoreCheck.h"
#include "merge/wechat/CWechat.h"
#include "merge/wechat/WeChatNames.h"
#include "merge/wechat/WeChatSchema.h"
#include "merge/db/CSQLiteTransaction.h"

using corvane::CopyEngine;
using corvane::RowFilter;
using corvane::Status;
using corvane::wechat::QuotedConversationTable;

namespace {

const char kTablePrefix[] = "Chat_";
constexpr size_t kTablePrefixLength = sizeof(kTablePrefix) - 1;
// User names per statement when contacts are chosen by name: two
// parameters each (the text and the blob), below any build's limit of
// bound parameters.
constexpr size_t kNamesPerFilter = 400;
// Connections that read the destination's message keys ahead of the copies.
constexpr size_t kDestinationReaders = 1;

bool IsOwner(const CWechat::FriendData& contact) { return contact.userTag == ksUserTag; }

}  // namespace

int CWechat::InsertMD5OldTable() {
  std::unordered_set<std::string> destNames;
  for (const Conversation& c : destConversations) destNames.insert(c.front().messageChat.tableName);
  // The source conversations the destination's reading did not pair.
  std::vector<ChatData> unpaired;
  for (const Conversation& c : sourceConversations) {
    if (!destNames.count(c.front().messageChat.tableName)) unpaired.push_back(c.front());
  }
  // Their partners: the destination's table of the same name, whether or not
  // a contact of the destination names it (the account owner's, a table whose
  // Friend row is gone), or a placeholder for the table made below.
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  const Status s = RunPlan(nullptr, {
      {Work([&] {
         reading_ = Reading::kPartners;
         for (const ChatData& head : unpaired) {
           const std::string md5 = head.messageChat.tableName.substr(kTablePrefixLength);
           const int rc = ManageChatNote(md5, head.friendData, md5);
           if (rc != MERGE_OK) return StepResult(rc, "pairing the conversations");
         }
         return Status();
       }),
       {70, kStop}},
      {Work([&] { return StepResult(AddContactsAndTables(unpaired), "adding contacts and tables"); }),
       {75, kStop}},
  });
  return s.ok() ? MERGE_OK : Aborted(s);
}

int CWechat::AddContactsAndTables(const std::vector<ChatData>& heads) {
  // The contacts the destination lacks: one transaction.
  std::vector<std::string> names;
  for (const ChatData& head : heads) {
    if (IsOwner(head.friendData)) continue;  // the owner has no Friend row
    bool there = false;
    if (Status s = DestHasContact(head.friendData.userName, &there); !s.ok()) return Aborted(s);
    if (there) std::printf("ID not NUll\n");
    else names.push_back(head.friendData.userName);
  }
  if (!names.empty()) {
    CopyEngine friends(destContactDB, sourceContactDB);
    friends.SetDestSchema(contactsSchema_);
    const int table = friends.AddTable(corvane::wechat::FriendTable());
    CSQLiteTransaction transaction(destContactDB);
    Status s;
    if (int rc = transaction.Begin()) s = corvane::SqlFail(rc, destContactDB, "beginning the contacts' copy");
    for (size_t at = 0; s.ok() && at < names.size(); at += kNamesPerFilter) {
      RowFilter filter;
      const size_t end = std::min(names.size(), at + kNamesPerFilter);
      for (size_t i = at; i < end; ++i) corvane::wechat::AddUserNameParams(names[i], &filter.params);
      filter.where = corvane::wechat::UserNameIn(end - at);
      s = friends.CopyRows(table, &filter);
    }
    if (s.ok()) {
      if (int rc = transaction.Commit()) s = corvane::SqlFail(rc, destContactDB, "committing the contacts");
    }
    if (!s.ok()) {
      std::printf("insert into blob value failure!\ninsert into fail !SQL Name: %s\n", s.what.c_str());
      // Attached, the contacts' file is not the one the connection names.
      s.what = "copying contacts into " + destContactDBPath + ": " + s.what;
      return Aborted(s);
    }
    wrote_ = wrote_ || !friends.InsertedKeys(table).empty();
    if (int rc = NoteRefusedContacts(friends, table, names)) return rc;
  }

  // The tables the destination lacks.
  for (const ChatData& head : heads) {
    if (contactRefused_.count(head.messageChat.tableName)) continue;
    bool exists = false;
    if (Status s = TableExists(destMessageDB, head.messageChat.tableName, &exists); !s.ok()) return Aborted(s);
    if (exists) continue;
    const std::string statement = corvane::wechat::CreateConversationSql(
        QuotedConversationTable(head.messageChat.tableName.substr(kTablePrefixLength)));
    if (Sql_CreateTable(statement, 0) != SQLITE_DONE) {
      std::printf(" Create Table fail!! :%s\n", statement.c_str());
      return Aborted(FailureOf(destMessageDB, "making the conversation table " + head.messageChat.tableName));
    }
    wrote_ = true;
  }
  return MERGE_OK;
}

int CWechat::NoteRefusedContacts(const CopyEngine& friends, int table, const std::vector<std::string>& names) {
  const int64_t refused = friends.RefusedRows(table);
  if (refused <= 0) return MERGE_OK;
  corvane::ReportRefusedRows("Friend", refused, "CWechat",
                             [this](const std::string& t, long long n) { NoteRefusedRows(t, n); });
  // Which contacts: those the destination still lacks. Their conversations
  // are not made, so that none stands without its contact.
  for (const std::string& name : names) {
    bool there = false;
    if (Status s = DestHasContact(name, &there); !s.ok()) return Aborted(s);
    if (there) continue;
    const std::string tableName = kTablePrefix + CalculateMD5(name);
    contactRefused_.insert(tableName);
    CORVANE_LOG(CORVANE_LOG_WARN,
                "[Corvane]CWechat the destination refused the contact %s: its conversation %s is not made, its "
                "messages wait for a later merge",
                name.c_str(), tableName.c_str());
  }
  return MERGE_OK;
}

int CWechat::Sql_CreateTable(std::string statement, int which) {
  CSQLiteStatement st;
  int rc = -1;
  if (which == 0 || which == 1) rc = st.Prepare(which == 0 ? destMessageDB : destContactDB, statement.c_str());
  if (rc != SQLITE_OK) {
    std::printf("创建语句数据失败 :%d, 语法： %s\n", rc, statement.c_str());
    return 0;
  }
  return st.Step();
}

int CWechat::EstimateData() {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  Status s = RunPlan(nullptr, {
      {Work([&] { return StepResult(InsertMD5OldTable(), "pairing the conversations"); }),
       {80, kStop}},
  });
  if (!s.ok()) return Aborted(s);
  // Nothing on a side: nothing to add, which is no failure.
  if (destConversations.empty() || sourceConversations.empty()) return MERGE_OK;

  // Pairs by table name (for a contact the same as by user name; the owner's
  // pseudo-contact has none), visited in ascending byte order of the names.
  std::unordered_set<std::string> partners;
  for (const Conversation& c : destConversations) partners.insert(c.front().messageChat.tableName);
  std::vector<std::string> tables;
  for (const Conversation& c : sourceConversations) {
    const std::string& name = c.front().messageChat.tableName;
    if (partners.count(name) && !contactRefused_.count(name)) tables.push_back(name);
  }
  std::sort(tables.begin(), tables.end());

  // Each table's new messages: the partner's keys read, the source's
  // messages it lacks inserted, in one transaction; its keys go once it is
  // copied, so a few tables' keys are in memory at a time. One engine for
  // all of them: what it reads of the destination's schema once serves
  // every table. Where a second connection to the destination sees each
  // table as the merge's own does, the next tables' keys are read ahead on
  // threads of their own while one table is copied.
  s = RunPlan(nullptr, {{Nothing(), {85, kStop}}});
  if (!s.ok()) return Aborted(s);
  std::vector<CSQLiteDB> readers;
  size_t failed = 0;  // the table being copied
  {
    CopyEngine engine(destMessageDB, sourceMessageDB);
    std::vector<int> ids;
    for (const std::string& name : tables) ids.push_back(engine.AddTable(corvane::wechat::ConversationTable(name)));
    const std::vector<int> ahead = TablesToReadAhead(tables, ids, &readers);
    if (!ahead.empty()) engine.ReadAhead(ahead, readers);
    for (; s.ok() && failed < tables.size(); ++failed) {
      s = RunPlan(&engine, {{Copy(ids[failed]), {}}});
      if (!s.ok()) break;
      NoteCopied(engine, ids[failed]);
    }
  }
  for (CSQLiteDB& reader : readers) reader.CloseDB();  // once the engine and its threads are gone
  if (!s.ok()) {
    std::printf("insert into %s failed: %s\n", tables[failed].c_str(), s.what.c_str());
    return Aborted(s);
  }
  s = RunPlan(nullptr, {{Nothing(), {90, kStop}}});
  return s.ok() ? MERGE_OK : Aborted(s);
}

std::vector<int> CWechat::TablesToReadAhead(const std::vector<std::string>& tables, const std::vector<int>& ids,
                                            std::vector<CSQLiteDB>* readers) {
  // A second connection sees what the merge's own sees of a table only in
  // WAL mode, while the merge holds the write lock (no one else commits) and
  // has not written the table: it sees the file as the merge began. In
  // rollback-journal mode the merge's writes would have to wait for its
  // readers, so nothing is read ahead there.
  sqlite3* merging = destMessageDB.Handle();
  if (tables.size() < 2 || !merging || sqlite3_txn_state(merging, "main") != SQLITE_TXN_WRITE) return {};
  // Column 0 of each row of sql on db; false when it cannot be read.
  auto column = [](const CSQLiteDB& db, const char* sql, std::vector<std::string>* out) {
    CSQLiteStatement st;
    int rc = st.Prepare(db, sql);
    while (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) {
      out->push_back(st.ColumnString(0));
      rc = SQLITE_OK;
    }
    return rc == SQLITE_DONE;
  };
  auto inWal = [&](const CSQLiteDB& db) {
    std::vector<std::string> mode;
    return column(db, "pragma main.journal_mode", &mode) && mode.size() == 1 && AsciiLower(mode[0]) == "wal";
  };
  // A trigger may write into a table other than its own, before that one's copy.
  std::vector<std::string> triggers;
  if (!inWal(destMessageDB) ||
      !column(destMessageDB, "select name from main.sqlite_master where type = 'trigger'", &triggers) ||
      !triggers.empty())
    return {};
  const char* file = sqlite3_db_filename(merging, "main");
  if (!file || !*file) return {};
  const std::string path = file;
  // Each reader reads the file itself (not a copy of it), in WAL mode, in
  // one read transaction from now on. The tables it sees are those the file
  // held before the merge: one the merge made is not there, and is read
  // when its copy comes.
  std::vector<std::string> before;
  for (size_t k = 0; k < kDestinationReaders; ++k) {
    CSQLiteDB reader;
    bool usable = reader.OpenReadOnlyDB(path.c_str(), corvane::kMergeBusyTimeoutMs) == SQLITE_OK;
    const char* opened = usable ? sqlite3_db_filename(reader.Handle(), "main") : nullptr;
    usable = usable && opened && path == opened && reader.Exec("begin") == SQLITE_OK && inWal(reader) &&
             (k > 0 || column(reader, "select name from main.sqlite_master where type = 'table'", &before));
    if (!usable) {
      reader.CloseDB();
      break;
    }
    readers->push_back(reader);
  }
  if (readers->empty()) return {};
  const std::unordered_set<std::string> there(before.begin(), before.end());
  std::vector<int> ahead;
  for (size_t i = 0; i < tables.size(); ++i)
    if (there.count(tables[i])) ahead.push_back(ids[i]);
  return ahead;
}

void CWechat::NoteCopied(const CopyEngine& messages, int table) {
  corvane::ReportRefusedRows(messages.Table(table).name, messages.RefusedRows(table), "CWechat",
                             [this](const std::string& t, long long n) { NoteRefusedRows(t, n); });
  wrote_ = wrote_ || !messages.InsertedKeys(table).empty();
}

int CWechat::CopyMessages(const std::string& name, const RowFilter* filter, size_t* inserted) {
  *inserted = 0;
  CopyEngine messages(destMessageDB, sourceMessageDB);
  // Chosen messages are looked up one by one; a whole table is read once.
  if (filter) messages.SetKeyLookup(corvane::KeyLookup::kProbe);
  const int table = messages.AddTable(corvane::wechat::ConversationTable(name));
  Status s = messages.CopyRows(table, filter);
  if (!s.ok()) {
    std::printf("insert into %s failed: %s\n", name.c_str(), s.what.c_str());
    return Aborted(s);
  }
  NoteCopied(messages, table);
  *inserted = messages.InsertedKeys(table).size();
  return MERGE_OK;
}
