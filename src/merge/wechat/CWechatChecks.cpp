// CWechat's checks of the four files before a merge writes anything: each
// is a WeChat database of its half (an empty file, another app's database or
// the two halves swapped are refused), and the destination's triggers call
// only SQL functions this library provides.
#include <sqlite3.h>

#include <cstdio>

#include "merge/db/CSQLiteSchema.h"
#include "merge/engine/StoreCheck.h"
#include "merge/wechat/CWechat.h"
#include "merge/wechat/WeChatNames.h"

using corvane::Fail;
using corvane::Status;
using corvane::StoreName;

namespace {

const char kMessageKind[] = "WeChat message database";
const char kContactKind[] = "WeChat contact database";

Status RequireColumn(const CSQLiteDB& db, const StoreName& store, const char* kind, const char* table,
                     const char* column, int code) {
  bool has = false;
  // A schema that cannot be read is that, not a table without the column.
  if (int rc = CSQLiteSchema(db, store.schema).HasColumn(table, column, &has))
    return corvane::SqlFail(rc, db, std::string("reading the columns of ") + table + " in " + store.role + " " + store.file);
  if (has) return {};
  return Fail(code, store.role + " " + store.file + " is not a " + kind + ": its " + table + " has no column " +
                        column);
}

// The contact database: Friend, by userName.
Status RequireContacts(const CSQLiteDB& db, const StoreName& store, int code) {
  Status s = corvane::RequireTables(db, store, kContactKind, {"Friend"}, code);
  return s.ok() ? RequireColumn(db, store, kContactKind, "Friend", "userName", code) : s;
}

// The message database: its conversation tables (*tables), or, before the
// first conversation, the app's own Friend of UsrName that it also keeps.
Status RequireMessages(const CSQLiteDB& db, const StoreName& store, int code, std::vector<std::string>* tables) {
  std::vector<std::string> names;
  int rc = CSQLiteSchema(db).TableNames("Chat_", names);
  if (rc != SQLITE_OK) return corvane::SqlFail(rc, db, "reading the tables of " + store.role + " " + store.file);
  for (const std::string& name : names)
    if (corvane::wechat::IsConversationTableName(name)) tables->push_back(name);
  if (!tables->empty()) return {};
  Status s = corvane::RequireTables(db, store, kMessageKind, {"Friend"}, code);
  if (s.ok()) s = RequireColumn(db, store, kMessageKind, "Friend", "UsrName", code);
  if (!s.ok() && s.code == code && s.what.find("has no table") != std::string::npos)
    s.what += " and no conversation table";
  return s;
}

}  // namespace

int CWechat::CheckStores() {
  const StoreName destMessages{"the destination's message database", destMessageDBPath};
  const StoreName destContacts{"the destination's contact database", destContactDBPath, contactsSchema_};
  std::vector<std::string> destTables, sourceTables;
  // Whatever fails on a side, a schema that cannot be read included (not a
  // database, locked), is that side's code: its file cannot be opened as
  // one of the merge's.
  auto as = [](int code, Status s) {
    if (!s.ok()) s.code = code;
    return s;
  };
  const int src = MERGE_ERR_OPEN_SOURCE, dst = MERGE_ERR_OPEN_DEST;
  Status s = as(src, RequireMessages(sourceMessageDB, {"the source's message database", sourceMessageDBPath}, src,
                                     &sourceTables));
  if (s.ok()) s = as(src, RequireContacts(sourceContactDB, {"the source's contact database", sourceContactDBPath}, src));
  if (s.ok()) s = as(dst, RequireMessages(destMessageDB, destMessages, dst, &destTables));
  if (s.ok()) s = as(dst, RequireContacts(destContactDB, destContacts, dst));
  if (s.ok()) s = as(dst, corvane::RequireKnownFunctions(destContactDB, destContacts, {{"Friend", {}}}, dst));
  // Conversations only receive rows.
  std::vector<corvane::WrittenTable> conversations;
  for (const std::string& table : destTables) conversations.push_back({table, {}});
  if (s.ok()) s = as(dst, corvane::RequireKnownFunctions(destMessageDB, destMessages, conversations, dst));
  if (s.ok()) return MERGE_OK;
  std::printf("%s\n", s.what.c_str());
  NoteMergeError(s.what);
  return s.code;
}
