#include "merge/wechat/CWeChatSession.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "merge/CSQLiteDB.h"
#include "merge/ValueCell.h"

namespace {

const char* const kSelectSessions =
    "select UsrName,CreateTime,unreadcount,ConIntRes1,ConIntRes2,ConStrRes1,ConStrRes2 "
    "from SessionAbstract";
const int kSessionColumns = 7;
// The insert as the app's other tools write it (the tabs are part of the text).
const char* const kInsertSession =
    "insert into SessionAbstract(UsrName,CreateTime,unreadcount,ConIntRes1\t\t\t\t "
    ",ConIntRes2,ConStrRes1,ConStrRes2)values(?,?,?,?,?,?,?)";

// Whether path names an existing regular file. The merge checks this before
// any open, because opening a missing destination read-write would create it.
bool IsExistingFile(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A malloc'ed copy of n bytes followed by a zero byte; null when malloc fails.
char* CopyText(const char* text, size_t n) {
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  if (n > 0) std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

struct SessionDeleter {
  void operator()(STWeChatSession* session) const {
    session->clean();
    delete session;
  }
};
using SessionPtr = std::unique_ptr<STWeChatSession, SessionDeleter>;

// Fills a record from the current row; SQLITE_NOMEM when a copy fails.
int ReadRecord(const CSQLiteStatement& st, const std::string& name, STWeChatSession& session) {
  session.UsrName = CopyText(name.data(), name.size());
  if (session.UsrName == nullptr) return SQLITE_NOMEM;
  session.CreateTime = st.ColumnInt64(1);
  session.unreadcount = st.ColumnInt64(2);
  session.ConIntRes1 = st.ColumnInt64(3);
  session.ConIntRes2 = st.ColumnInt64(4);
  if (st.ColumnType(5) != SQLITE_NULL) {
    const char* text = st.ColumnText(5);
    session.ConStrRes1Length = static_cast<size_t>(st.ColumnBytes(5));
    session.ConStrRes1 = CopyText(text ? text : "", session.ConStrRes1Length);
    if (session.ConStrRes1 == nullptr) return SQLITE_NOMEM;
  }
  if (st.ColumnType(6) != SQLITE_NULL) {
    const void* blob = st.ColumnBlob(6);
    const size_t n = static_cast<size_t>(st.ColumnBytes(6));
    session.ConStrRes2 = LengthPrefixedBlob::Make(blob ? blob : "", n);
    if (session.ConStrRes2 == nullptr) return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// Binds one session to the insert's seven parameters; the record outlives the
// step, so its bytes are bound without a copy.
int BindRecord(CSQLiteStatement& st, const std::string& name, const STWeChatSession& session) {
  int rc = st.BindText(1, name.data(), static_cast<int>(name.size()), true);
  if (rc == SQLITE_OK) rc = st.BindInt64(2, session.CreateTime);
  if (rc == SQLITE_OK) rc = st.BindInt64(3, session.unreadcount);
  if (rc == SQLITE_OK) rc = st.BindInt64(4, session.ConIntRes1);
  if (rc == SQLITE_OK) rc = st.BindInt64(5, session.ConIntRes2);
  if (rc == SQLITE_OK) {
    rc = session.ConStrRes1 ? st.BindText(6, session.ConStrRes1,
                                          static_cast<int>(session.ConStrRes1Length), true)
                            : st.BindNull(6);
  }
  if (rc == SQLITE_OK) {
    rc = session.ConStrRes2
             ? st.BindBlob(7, LengthPrefixedBlob::Data(session.ConStrRes2),
                           static_cast<int>(LengthPrefixedBlob::DataSize(session.ConStrRes2)), true)
             : st.BindNull(7);
  }
  return rc;
}

// Opens the existing database at path read-write and runs work(db) in one
// transaction: committed when work returns 0, else rolled back. The check
// comes first because opening a missing file read-write would create it.
template <typename Work>
int InTransaction(const std::string& path, Work work) {
  if (!IsExistingFile(path)) return MERGE_ERR_PARAM;
  CSQLiteDB db;
  int rc = db.OpenDB(path.c_str());
  if (rc != SQLITE_OK) return rc;
  CSQLiteTransaction transaction(db);
  rc = transaction.Begin();
  if (rc == SQLITE_OK) rc = work(db);
  if (rc == SQLITE_OK) rc = transaction.Commit();
  else transaction.Rollback();
  db.CloseDB();
  return rc;
}

// Releases the records of the maps it watches at every exit of a merge.
class MapsCleaner {
 public:
  MapsCleaner(CMergeWeChatSession& merger, WeChatSessionMap& a, WeChatSessionMap& b)
      : merger_(merger), a_(a), b_(b) {}
  ~MapsCleaner() {
    merger_.mapClean(a_);
    merger_.mapClean(b_);
  }
  MapsCleaner(const MapsCleaner&) = delete;
  MapsCleaner& operator=(const MapsCleaner&) = delete;

 private:
  CMergeWeChatSession& merger_;
  WeChatSessionMap& a_;
  WeChatSessionMap& b_;
};

}  // namespace

void STWeChatSession::clean() {
  std::free(UsrName);
  std::free(ConStrRes1);
  std::free(ConStrRes2);
  UsrName = nullptr;
  ConStrRes1 = nullptr;
  ConStrRes1Length = 0;
  ConStrRes2 = nullptr;
}

CMergeWeChatSession::CMergeWeChatSession() = default;

int CMergeWeChatSession::MergeAllData(std::string destination, std::string source) {
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  if (!IsExistingFile(destDBFilePath) || !IsExistingFile(sourceDBFilePath)) {
    return MERGE_ERR_PARAM;
  }

  WeChatSessionMap destinationSessions, sourceSessions;
  MapsCleaner cleaner(*this, destinationSessions, sourceSessions);

  // The destination is read inside the transaction that writes it, so no
  // other writer can slip a session in between and have it inserted twice.
  return InTransaction(destDBFilePath, [&](const CSQLiteDB& db) {
    int rc = ReadSessions(db, nullptr, destinationSessions);
    if (rc == SQLITE_OK) rc = GetSessionAbstract(sourceDBFilePath, nullptr, sourceSessions);
    if (rc == SQLITE_OK) rc = InsertSessions(db, MergeDBMap(sourceSessions, destinationSessions));
    return rc;
  });
}

int CMergeWeChatSession::MergeMessage(std::string, std::string, std::string, std::string) {
  return MERGE_OK;
}

int CMergeWeChatSession::MergeChatSession(std::string, std::string, std::string, std::string) {
  return MERGE_OK;
}

void CMergeWeChatSession::stopMerge() {}

void CMergeWeChatSession::SetDestDBFilePath(std::string path) { destDBFilePath = std::move(path); }

void CMergeWeChatSession::SetSourceDBFilePath(std::string path) {
  sourceDBFilePath = std::move(path);
}

int CMergeWeChatSession::GetSessionAbstract(std::string path, const char* sql,
                                            WeChatSessionMap& sessions) {
  CSQLiteDB db;
  int rc = db.OpenReadOnlyDB(path.c_str());
  if (rc == SQLITE_OK) rc = ReadSessions(db, sql, sessions);
  db.CloseDB();
  return rc;
}

int CMergeWeChatSession::InsertSessionAbstract(std::string path,
                                               const WeChatSessionMap& sessions) {
  return InTransaction(path, [&](const CSQLiteDB& db) { return InsertSessions(db, sessions); });
}

WeChatSessionMap CMergeWeChatSession::MergeDBMap(const WeChatSessionMap& source,
                                                 const WeChatSessionMap& destination) {
  WeChatSessionMap missing;
  for (const auto& entry : source) {
    if (destination.find(entry.first) == destination.end()) missing.insert(missing.end(), entry);
  }
  return missing;
}

void CMergeWeChatSession::mapClean(WeChatSessionMap& sessions) {
  for (auto& entry : sessions) SessionDeleter()(entry.second);
  sessions.clear();
}

int CMergeWeChatSession::ReadSessions(const CSQLiteDB& db, const char* sql,
                                      WeChatSessionMap& sessions) {
  CSQLiteStatement st;
  int rc = st.Prepare(db, sql ? sql : kSelectSessions);
  if (rc != SQLITE_OK) return rc;
  if (st.ColumnCount() != kSessionColumns) return MERGE_ERR_FAILED;
  while ((rc = st.Step()) == SQLITE_ROW) {
    const char* name = st.ColumnText(0);
    const int nameBytes = st.ColumnBytes(0);
    // A session without a user name has no key to be matched by; skip it.
    if (name == nullptr || nameBytes <= 0) continue;
    std::string key(name, static_cast<size_t>(nameBytes));
    if (sessions.count(key) != 0) continue;  // the first row read wins
    SessionPtr session(new STWeChatSession());
    rc = ReadRecord(st, key, *session);
    if (rc != SQLITE_OK) return rc;
    sessions.emplace(std::move(key), session.release());
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int CMergeWeChatSession::InsertSessions(const CSQLiteDB& db, const WeChatSessionMap& sessions) {
  if (sessions.empty()) return SQLITE_OK;
  CSQLiteStatement st;
  int rc = st.Prepare(db, kInsertSession);
  if (rc != SQLITE_OK) return rc;
  for (const auto& entry : sessions) {
    rc = BindRecord(st, entry.first, *entry.second);
    if (rc == SQLITE_OK) rc = st.Step();
    st.Reset();
    // A row that a constraint of the destination refuses is passed over; the
    // statement alone is undone, the transaction goes on; unless a conflict
    // clause ("on conflict rollback") undid the whole transaction, when going
    // on would commit the later rows one by one.
    if (rc == SQLITE_DONE || ((rc & 0xFF) == SQLITE_CONSTRAINT && !db.InAutocommit())) continue;
    return rc;
  }
  return SQLITE_OK;
}
