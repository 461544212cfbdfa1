// CWechat's reading: the contacts and conversation tables of one side turned
// into that side's conversation list, and the owner's conversation found
// through the backup manifest (source side of a whole merge only).
//
// Every read is checked: a query that cannot be prepared or a step that
// fails ends the reading with 10005 (the merge then leaves the destination
// as it was), instead of going on with what was read before it, and
// LastMergeError says which read of which file failed, and why.
#include <sqlite3.h>

#include <cstdio>
#include <unordered_set>

#include "merge/wechat/CWechat.h"
#include "merge/wechat/WeChatNames.h"

using corvane::SqlFail;
using corvane::wechat::IsConversationTableName;
using corvane::wechat::QuotedConversationTable;

namespace {

const char kSelectUserNames[] = "SELECT userName  FROM Friend ";
const char kTablePrefix[] = "Chat_";
// Up to this many contacts (a conversation merge reads one), their tables
// are looked up by name instead of listing every conversation table.
constexpr size_t kTablesLookedUpByName = 16;

// Appends a contact per row of st (its column 0 the user name, NULL as
// empty); 0, or the failing step's code.
int ReadContacts(CSQLiteStatement& st, std::vector<CWechat::FriendData>* contacts) {
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    CWechat::FriendData contact;
    contact.userName = st.ColumnString(0);
    contacts->push_back(std::move(contact));
  }
  st.Finalize();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

const char* Side(int which) { return which == 0 ? "the source's" : "the destination's"; }

// The md5s of the entries whose conversation table db's main schema holds
// under exactly that name, as the listing of the tables would give them;
// 0, or the code of the lookup that failed.
int NamedConversationTables(const CSQLiteDB& db, const std::vector<CWechat::FirendMD5>& entries,
                            std::list<std::string>* md5s) {
  CSQLiteStatement st;
  if (int rc = st.Prepare(db, "select name from pragma_table_list(?) where schema = 'main' and type <> 'view'"))
    return rc;
  std::unordered_set<std::string> seen;
  for (const CWechat::FirendMD5& entry : entries) {
    const std::string name = kTablePrefix + entry.md5;
    if (!IsConversationTableName(name) || !seen.insert(entry.md5).second) continue;
    st.Reset();
    int rc = st.BindText(1, name);
    while (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) {
      if (st.ColumnString(0) == name) md5s->push_back(entry.md5);
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

int CWechat::OpenWCDBSqlite(std::string messagePath, int which) {
  reading_ = which == 0 ? Reading::kSource : which == 1 ? Reading::kDestination : Reading::kNothing;
  std::vector<FriendData> contacts;
  if (which != 0 && which != 1) {
    std::printf("fail open WCbd.sqlite basedata  = %d\n", -1);
    return Aborted(corvane::Fail(MERGE_ERR_ABORTED, "no side to read"));
  }
  CSQLiteStatement st;
  // The destination's contacts may be ATTACHed: its Friend then has its schema's name.
  int rc = st.Prepare(ContactDB(which), which == 0 ? std::string(kSelectUserNames)
                                                   : "SELECT userName FROM " + DestFriend());
  if (rc == SQLITE_OK) rc = ReadContacts(st, &contacts);
  if (rc != SQLITE_OK) {
    std::printf("fail open WCbd.sqlite basedata  = %d\n", rc);
    return Aborted(SqlFail(rc, ContactDB(which), std::string("reading ") + Side(which) + " contacts"));
  }
  if (ReportAndTestStop(which == 0 ? 20 : 45)) return Aborted(Stopped());
  return AnalysisUserDialog(std::move(contacts), which, messagePath) == MERGE_OK ? MERGE_OK
                                                                                  : MERGE_ERR_ABORTED;
}

int CWechat::ChatSeesion(std::string userName, int which) {
  if (ReportAndTestStop(which != 0 ? 45 : 20)) return Aborted(Stopped());
  if (which != 0 && which != 1) return Aborted(corvane::Fail(MERGE_ERR_ABORTED, "no side to read"));
  reading_ = which == 0 ? Reading::kSource : Reading::kDestination;
  std::vector<FriendData> contacts;
  CSQLiteStatement st;
  // The one contact, whether its name is stored as a text or as a blob.
  SQLParams params;
  corvane::wechat::AddUserNameParams(userName, &params);
  int rc = st.Prepare(ContactDB(which), "SELECT userName FROM " + (which == 0 ? std::string("Friend") : DestFriend()) +
                                            " WHERE " + corvane::wechat::UserNameIn(1));
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  if (rc == SQLITE_OK) rc = ReadContacts(st, &contacts);
  if (rc != SQLITE_OK)
    return Aborted(SqlFail(rc, ContactDB(which), std::string("reading ") + Side(which) + " contact " + userName));
  return AnalysisUserDialog(std::move(contacts), which, "") == MERGE_OK ? MERGE_OK
                                                                        : MERGE_ERR_ABORTED;
}

int CWechat::AnalysisUserDialog(std::vector<FriendData> contacts, int which,
                                std::string messagePath) {
  std::vector<FirendMD5> entries;
  for (FriendData& contact : contacts) {
    if (contact.userName.empty()) continue;  // no table is named after no one
    std::string md5 = CalculateMD5(contact.userName);
    entries.push_back({std::move(md5), std::move(contact)});
  }
  if (!messagePath.empty()) {
    std::vector<std::string> owners;
    const corvane::Status found =
        corvane::wechat::FindOwnerConversations(messagePath, sourceMessageDB, &manifestDB, &owners);
    if (!found.ok()) return Aborted(found);
    for (std::string& md5 : owners) {
      FirendMD5 owner;
      owner.md5 = std::move(md5);
      owner.friendData.userTag = ksUserTag;
      entries.push_back(std::move(owner));
    }
  }
  if (which == 0 || which == 1) {
    if (ReportAndTestStop(which == 0 ? 25 : 50)) return Aborted(Stopped());
  }
  std::list<std::string> md5s;
  if (entries.size() <= kTablesLookedUpByName) {
    if (int rc = NamedConversationTables(MessageDB(which), entries, &md5s))
      return Aborted(SqlFail(rc, MessageDB(which), std::string("looking for ") + Side(which) + " conversation tables"));
    if (ReportAndTestStop(which == 0 ? 30 : 55)) return Aborted(Stopped());
  } else if (AnalysisMD5chatTable(md5s, which) != MERGE_OK) {
    return MERGE_ERR_ABORTED;
  }
  if (which == 0 || which == 1) {
    if (ReportAndTestStop(which == 0 ? 35 : 60)) return Aborted(Stopped());
  }
  return ProotMD5UserName(std::move(entries), std::move(md5s)) == MERGE_OK ? MERGE_OK
                                                                          : MERGE_ERR_ABORTED;
}

int CWechat::ReadWCDB_Contact(int db, std::vector<MBFileRecord>& records, int kind) {
  if (db != 0 && db != 1) return -1;
  const CSQLiteDB& manifest = db == 1 ? manifestDB : spareManifestDB;
  if (kind == 0) {
    const int rc = corvane::wechat::ReadManifestContactFiles(manifest, &records);
    return rc == SQLITE_OK ? 1 : rc;
  }
  // A cloud backup's download list: read as its own table says, never chosen
  // by the owner lookup.
  CSQLiteStatement st;
  int rc = st.Prepare(manifest,
                      "select * from download_file where Domain = 'AppDomain-com.tencent.xin' "
                      "and FileName  = 'WCDB_Contact.sqlite'");
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (kind == 1 && st.ColumnCount() > 5) records.push_back({st.ColumnString(5), st.ColumnString(4)});
  }
  return rc == SQLITE_DONE ? 1 : rc;
}

int CWechat::Sql_SelectID(std::string query, const SQLParams& params, int64_t& value,
                          const CSQLiteDB& db) {
  // A failure must never read as "a row was found" (1 is also SQLITE_ERROR),
  // nor as "no row": it has an answer of its own.
  CSQLiteStatement st;
  int rc = st.Prepare(db, query.c_str());
  if (rc == SQLITE_OK && !params.empty()) rc = st.BindAll(params);
  if (rc != SQLITE_OK) return MERGE_ERR_FAILED;
  rc = st.Step();
  if (rc == SQLITE_DONE) {
    value = 0;
    return 0;
  }
  if (rc != SQLITE_ROW) return MERGE_ERR_FAILED;
  value = st.ColumnInt64(0);
  return 1;
}

int CWechat::AnalysisMD5chatTable(std::list<std::string>& md5s, int which) {
  if (which != 0 && which != 1) return MERGE_OK;
  std::vector<std::string> names;
  if (int rc = CSQLiteSchema(MessageDB(which)).TableNames(kTablePrefix, names))
    return Aborted(SqlFail(rc, MessageDB(which), std::string("listing ") + Side(which) + " conversation tables"));
  for (const std::string& name : names) {
    if (IsConversationTableName(name)) md5s.push_back(name.substr(sizeof(kTablePrefix) - 1));
  }
  return ReportAndTestStop(which == 0 ? 30 : 55) ? Aborted(Stopped()) : MERGE_OK;
}

int CWechat::ProotMD5UserName(std::vector<FirendMD5> entries, std::list<std::string> md5s) {
  const std::unordered_set<std::string> tables(md5s.begin(), md5s.end());
  // A table is read once: for its first entry (a contact before the owner).
  std::unordered_set<std::string> read;
  for (FirendMD5& entry : entries) {
    if (!tables.count(entry.md5) || !read.insert(entry.md5).second) continue;
    if (ManageChatNote(entry.md5, std::move(entry.friendData), entry.md5, true) != MERGE_OK) {
      return MERGE_ERR_ABORTED;
    }
    if (stopFlag.load()) return Aborted(Stopped());
  }
  return MERGE_OK;
}

int CWechat::ManageChatNote(std::string md5, FriendData contact, std::string tableMd5, bool tableListed) {
  (void)md5;
  const std::string table = QuotedConversationTable(tableMd5);
  if (table.empty())  // never a name that is not a conversation table
    return FailWith(MERGE_ERR_FAILED, corvane::Fail(MERGE_ERR_FAILED, "no conversation table is named " +
                                                                         std::string(kTablePrefix) + tableMd5));
  const CSQLiteDB& db = reading_ == Reading::kSource ? sourceMessageDB : destMessageDB;
  ChatData head;
  head.friendData = std::move(contact);
  head.messageChat.tableName = kTablePrefix + tableMd5;
  bool exists = tableListed;
  if (!exists) {
    if (corvane::Status s = TableExists(db, head.messageChat.tableName, &exists); !s.ok()) return Aborted(s);
  }
  bool listed = false;
  if (exists) {
    int64_t any = 0;
    const int rc = Sql_SelectID("SELECT 1 FROM " + table + " LIMIT 1", {}, any, db);
    if (rc != 0 && rc != 1) return Aborted(FailureOf(db, "reading " + head.messageChat.tableName));
    // A table without messages is no conversation to merge from; as the
    // destination's partner of a source conversation it is one
    // all the same: its conversation arrives there.
    listed = rc == 1 || reading_ == Reading::kPartners;
  } else {
    // A partner the destination lacks: this placeholder stands for
    // the table the writing makes.
    listed = reading_ == Reading::kPartners;
  }
  if (!listed || reading_ == Reading::kNothing) return MERGE_OK;
  (reading_ == Reading::kSource ? sourceConversations : destConversations).push_back(Conversation{std::move(head)});
  return MERGE_OK;
}
