#include "merge/wechat/CMergeWeChatSession.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <strings.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/RowCopier.h"
#include "merge/db/ValueCell.h"
#include "merge/engine/MergeSession.h"
#include "merge/db/RecordReader.h"
#include "merge/engine/StoreCheck.h"

namespace corvane {

// The seven columns, read by name; texts and blobs keep their empty values
// (an empty text or blob stays empty, not NULL).
template <>
const FieldTable<STWeChatSession>& Fields<STWeChatSession>() {
  using R = STWeChatSession;
  static const FieldTable<R> t = {
      {{"CreateTime", &R::CreateTime},
       {"unreadcount", &R::unreadcount},
       {"ConIntRes1", &R::ConIntRes1},
       {"ConIntRes2", &R::ConIntRes2}},
      {},
      {{"UsrName", &R::UsrName, nullptr, true}, {"ConStrRes1", &R::ConStrRes1, &R::ConStrRes1Length, true}},
      {{"ConStrRes2", &R::ConStrRes2, true}}};
  return t;
}

}  // namespace corvane

namespace {

const char* const kSessionColumns[] = {"UsrName",    "CreateTime", "unreadcount", "ConIntRes1",
                                       "ConIntRes2", "ConStrRes1", "ConStrRes2"};
const char* const kSelectSessions =
    "select UsrName,CreateTime,unreadcount,ConIntRes1,ConIntRes2,ConStrRes1,ConStrRes2 "
    "from SessionAbstract";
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

struct SessionDeleter {
  void operator()(STWeChatSession* session) const {
    session->clean();
    delete session;
  }
};
using SessionPtr = std::unique_ptr<STWeChatSession, SessionDeleter>;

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

// Opens the existing database at path in place, in the transaction of a
// merge session (its write lock taken first), and runs work(db) in it:
// committed when work returns 0, else rolled back; why receives the reason
// of a failure.
template <typename Work>
int InTransaction(const std::string& path, Work work, std::string* why = nullptr) {
  if (!IsExistingFile(path)) return MERGE_ERR_PARAM;
  corvane::MergeSession session;
  CSQLiteDB db;
  corvane::Status s = session.Stage(path, &db);
  if (!s.ok()) {
    if (why) *why = s.what;
    // SQLite's code of what stopped the open, as this merger has always answered.
    return session.LastStageResult() != 0 ? session.LastStageResult() : s.code;
  }
  int rc = work(db);
  if (rc == SQLITE_OK) {
    s = session.Commit();
    rc = s.code;
    if (why && !s.ok()) *why = s.what;
  } else if (why) {
    *why = "merging the sessions of " + path + ": " + db.LastErrorMessage();
  }
  session.CloseConnections();  // rolls back what did not commit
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

void STWeChatSession::clean() { corvane::FreeFields(this); }

CMergeWeChatSession::CMergeWeChatSession() = default;

int CMergeWeChatSession::MergeAllData(std::string destination, std::string source) {
  ClearMergeNotes();
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  if (int rc = RefuseUnopenablePaths(destDBFilePath, sourceDBFilePath)) return rc;
  for (const auto& side : {std::make_pair("the destination ", &destDBFilePath),
                           std::make_pair("the source ", &sourceDBFilePath)}) {
    if (!IsExistingFile(*side.second)) {
      NoteMergeError(side.first + *side.second + " is no file");
      return MERGE_ERR_PARAM;
    }
  }
  std::string why, refusal;
  long long refused = 0;
  const int rc = Guarded([&] {
    WeChatSessionMap destinationSessions, sourceSessions;
    MapsCleaner cleaner(*this, destinationSessions, sourceSessions);
    // The destination is read inside the transaction that writes it, so no
    // other writer can slip a session in between and have it inserted twice.
    return InTransaction(destDBFilePath, [&](const CSQLiteDB& db) {
      CSQLiteDB source;
      int rc = source.OpenReadOnlyDB(sourceDBFilePath.c_str());
      if (rc == SQLITE_OK) {
        const corvane::Status s = CheckStores(db, source);
        refusal = s.what;
        rc = s.code;
      }
      if (rc == SQLITE_OK) rc = ReadSessions(db, nullptr, destinationSessions);
      if (rc == SQLITE_OK) rc = ReadSessions(source, nullptr, sourceSessions);
      if (rc == SQLITE_OK) {
        rc = CopySessionRows(source, db, MergeDBMap(sourceSessions, destinationSessions), &refused);
      }
      source.CloseDB();
      return rc;
    }, &why);
  });
  if (rc != MERGE_OK) {
    NoteMergeError(!refusal.empty() ? refusal : why.empty() ? "merging the session list failed" : why);
  } else {
    corvane::ReportRefusedRows("SessionAbstract", refused, "CMergeWeChatSession",
                               [this](const std::string& table, long long n) { NoteRefusedRows(table, n); });
  }
  return rc;
}

// Both sides must be session lists (SessionAbstract by UsrName), and the
// destination's triggers must call only functions this library provides,
// before anything is written: else SQLITE_NOTADB, or SQLite's code when a
// schema cannot be read.
corvane::Status CMergeWeChatSession::CheckStores(const CSQLiteDB& dest, const CSQLiteDB& source) const {
  const char kKind[] = "WeChat session list";
  const corvane::StoreName destName{"the destination", destDBFilePath};
  const corvane::StoreName sourceName{"the source", sourceDBFilePath};
  for (const auto* side : {&destName, &sourceName}) {
    const CSQLiteDB& db = side == &destName ? dest : source;
    corvane::Status s = corvane::RequireTables(db, *side, kKind, {"SessionAbstract"}, SQLITE_NOTADB);
    if (!s.ok()) return s;
    std::string quoted;
    if (CSQLiteSchema(db).QuoteColumnOf("SessionAbstract", "UsrName", quoted) != SQLITE_OK)
      return corvane::Fail(SQLITE_NOTADB, side->role + " " + side->file + " is not a " + kKind +
                                              ": its SessionAbstract has no column UsrName");
  }
  return corvane::RequireKnownFunctions(dest, destName, {{"SessionAbstract", {}}}, SQLITE_NOTADB);
}

int CMergeWeChatSession::MergeMessage(std::string, std::string, std::string, std::string) {
  return MERGE_OK;
}

int CMergeWeChatSession::MergeChatSession(std::string, std::string, std::string, std::string) {
  return MERGE_OK;
}

void CMergeWeChatSession::stopMerge() {}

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
  return corvane::MissingFrom(source, destination);
}

void CMergeWeChatSession::mapClean(WeChatSessionMap& sessions) {
  for (auto& entry : sessions) SessionDeleter()(entry.second);
  sessions.clear();
}

int CMergeWeChatSession::ReadSessions(const CSQLiteDB& db, const char* sql,
                                      WeChatSessionMap& sessions) {
  // A session without a user name has no key to be matched by: skipped; of
  // rows sharing a user name the first read wins. The name keeps every byte.
  return corvane::ReadRecords(
      db, sql ? sql : kSelectSessions, {}, sessions,
      [](STWeChatSession&, const CSQLiteStatement& row) {
        return row.ColumnString(row.FindColumn("UsrName"));
      },
      /*requireAll=*/true);
}

int CMergeWeChatSession::CopySessionRows(const CSQLiteDB& source, const CSQLiteDB& dest,
                                         const WeChatSessionMap& missing, long long* refused) {
  if (missing.empty()) return SQLITE_OK;
  // Every column the destination has that the source has too, matched by
  // name (ASCII case ignored, as SQLite does): the seven the insert names
  // first, in its own text, then the others in the destination's order.
  std::vector<std::string> destColumns, sourceColumns;
  int rc = CSQLiteSchema(dest).ColumnNames("SessionAbstract", destColumns);
  if (rc == SQLITE_OK) rc = CSQLiteSchema(source).ColumnNames("SessionAbstract", sourceColumns);
  if (rc != SQLITE_OK) return rc;
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  std::string select = "select UsrName,CreateTime,unreadcount,ConIntRes1,ConIntRes2,ConStrRes1,ConStrRes2";
  std::string insert = std::string(kInsertSession);
  insert.erase(insert.find(")values("));
  std::string values = ")values(?,?,?,?,?,?,?";
  for (const std::string& column : destColumns) {
    std::string quoted;
    if (!has(sourceColumns, column) || !QuoteIdentifier(column, quoted)) continue;
    bool named = false;
    for (const char* own : kSessionColumns) named = named || strcasecmp(own, column.c_str()) == 0;
    if (named) continue;
    select += "," + quoted;
    insert += "," + quoted;
    values += ",?";
  }
  // The source's rows in their order: the first row of each missing name is
  // the one that was read into the map.
  select += " from SessionAbstract order by rowid";
  insert += values + ")";

  CSQLiteStatement from, to;
  rc = from.Prepare(source, select.c_str());
  if (rc == SQLITE_OK) rc = to.Prepare(dest, insert.c_str());
  if (rc != SQLITE_OK) return rc;
  std::set<std::string> done;
  while ((rc = from.Step()) == SQLITE_ROW) {
    const std::string name = from.ColumnString(0);
    if (!missing.count(name) || !done.insert(name).second) continue;
    for (int c = 0; c < from.ColumnCount() && rc == SQLITE_ROW; ++c) {
      // The session list has always had 0 for a NULL count or time.
      const bool zeroForNull = c >= 1 && c <= 4 && from.ColumnType(c) == SQLITE_NULL;
      const int bound = zeroForNull ? to.BindInt64(c + 1, 0) : BindColumnValue(to, c + 1, from, c);
      if (bound != SQLITE_OK) rc = bound;
    }
    if (rc == SQLITE_ROW) rc = to.Step();
    to.Reset();
    // A row that a constraint of the destination refuses is passed over; the
    // statement alone is undone, the transaction goes on; unless a conflict
    // clause ("on conflict rollback") undid the whole transaction, when going
    // on would commit the later rows one by one.
    if (rc == SQLITE_DONE || ((rc & 0xFF) == SQLITE_CONSTRAINT && !dest.InAutocommit())) {
      // Refused too: one passed over without a failure (ON CONFLICT IGNORE, RAISE(IGNORE)).
      if (rc != SQLITE_DONE || sqlite3_changes(dest.Handle()) == 0) ++*refused;
      rc = SQLITE_ROW;
      continue;
    }
    return rc;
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
