#include "merge/wechat/CMergeWeChatSession.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/DatabaseFiles.h"
#include "merge/db/RecordReader.h"
#include "merge/db/ValueCell.h"
#include "merge/engine/CopyEngine.h"
#include "merge/engine/MergeSession.h"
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

namespace wechat {

TableDesc SessionListTable() {
  TableDesc t;
  t.name = "SessionAbstract";
  t.keyRule = KeyRule::kRowid;
  // A UsrName column without a declared type keeps a number as a number,
  // where the usual text column stores its text: 123 and '123' are one name.
  t.key = {KeyPart::Expr("UsrName",
                         "case when typeof(UsrName) in ('integer', 'real') then cast(UsrName as text) "
                         "else UsrName end")};
  t.needed = {"CreateTime", "unreadcount", "ConIntRes1", "ConIntRes2", "ConStrRes1", "ConStrRes2"};
  // The session list has always had 0 for a NULL time or count.
  const ValueTransform zeroForNull = [](const SQLParam& v) {
    return v.kind() == SQLParam::Kind::Null ? SQLParam(int64_t{0}) : v;
  };
  for (const char* column : {"CreateTime", "unreadcount", "ConIntRes1", "ConIntRes2"})
    t.transforms.emplace_back(column, zeroForNull);
  return t;
}

}  // namespace wechat

}  // namespace corvane

namespace {

using corvane::CopyEngine;
using corvane::MergeSession;
using corvane::Status;

const char* const kSelectSessions =
    "select UsrName,CreateTime,unreadcount,ConIntRes1,ConIntRes2,ConStrRes1,ConStrRes2 "
    "from SessionAbstract";

// 0 when path names an existing regular file, else MERGE_ERR_PARAM: checked
// before any open, because opening a missing file read-write would create it.
Status RequireFile(const std::string& role, const std::string& path) {
  struct stat info;
  if (path.empty()) return corvane::Fail(MERGE_ERR_PARAM, "no " + role.substr(role.rfind(' ') + 1) + " path");
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return {};
  return corvane::Fail(MERGE_ERR_PARAM, role + " " + path + " is no file");
}

// Stages path in session; a failure answers SQLite's code of its cause, as
// this merger always has (5 for a locked database), not MERGE_ERR_PARAM.
Status StageDestination(MergeSession& session, const std::string& path, CSQLiteDB* db) {
  Status s = session.Stage(path, db);
  if (!s.ok() && session.LastStageResult() != 0) s.code = session.LastStageResult();
  return s;
}

struct SessionDeleter {
  void operator()(STWeChatSession* session) const {
    session->clean();
    delete session;
  }
};

// A session's seven fields as values by column name; a null text or blob is NULL.
std::vector<std::pair<std::string, SQLParam>> RecordValues(const std::string& name,
                                                           const STWeChatSession& r) {
  return {{"UsrName", SQLParam(name)},
          {"CreateTime", SQLParam(r.CreateTime)},
          {"unreadcount", SQLParam(r.unreadcount)},
          {"ConIntRes1", SQLParam(r.ConIntRes1)},
          {"ConIntRes2", SQLParam(r.ConIntRes2)},
          {"ConStrRes1", r.ConStrRes1 ? SQLParam(std::string(r.ConStrRes1, r.ConStrRes1Length)) : SQLParam()},
          {"ConStrRes2", r.ConStrRes2 ? SQLParam::Blob(LengthPrefixedBlob::Data(r.ConStrRes2),
                                                        LengthPrefixedBlob::DataSize(r.ConStrRes2))
                                      : SQLParam()}};
}

}  // namespace

void STWeChatSession::clean() { corvane::FreeFields(this); }

CMergeWeChatSession::CMergeWeChatSession() = default;

int CMergeWeChatSession::MergeAllData(std::string destination, std::string source) {
  Enter();
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  // Each path names one file, "^#^#" and all: no pair is split here.
  for (const std::string* path : {&destDBFilePath, &sourceDBFilePath}) {
    std::string why;
    if (int rc = corvane::dbfiles::CheckOpenable(*path, &why)) {
      NoteMergeError(why);
      return rc;
    }
  }
  for (const Status& s : {RequireFile("the destination", destDBFilePath),
                          RequireFile("the source", sourceDBFilePath)}) {
    if (s.ok()) continue;
    NoteMergeError(s.what);
    return s.code;
  }
  int64_t refused = 0;
  const int rc = Guarded([&] {
    return RunSession([&](MergeSession& session) { return MergeWhole(session, &refused); });
  });
  // Only a committed merge has refused rows to tell of.
  if (rc == MERGE_OK) {
    corvane::ReportRefusedRows("SessionAbstract", refused, "CMergeWeChatSession",
                               [this](const std::string& table, long long n) { NoteRefusedRows(table, n); });
  }
  return rc;
}

Status CMergeWeChatSession::MergeWhole(MergeSession& session, int64_t* refused) {
  CSQLiteDB dest, source;
  Status s = OpenStores(session, &dest, &source);
  if (!s.ok()) return s;
  CopyEngine e(dest, source);
  const int sessions = e.AddTable(corvane::wechat::SessionListTable());
  // No progress values and no stop points: the merge is short and all or nothing.
  using namespace corvane::plan;
  return RunPlan(&e, {{Work([&] { return CheckStores(e); }), {}},
                      {Copy(sessions) + Work([&] {
                         *refused = e.RefusedRows(sessions);
                         return Status();
                       }),
                       {}},
                      {RaiseCounters(), {}}});
}

Status CMergeWeChatSession::OpenStores(MergeSession& session, CSQLiteDB* dest, CSQLiteDB* source) {
  Status s = StageDestination(session, destDBFilePath, dest);
  if (s.ok()) s = session.OpenSource(sourceDBFilePath, source);
  return s;
}

// Both sides must be session lists (SessionAbstract by UsrName), and the
// destination's triggers must call only functions this library provides,
// before anything is written: else SQLITE_NOTADB, or SQLite's code when a
// schema cannot be read.
Status CMergeWeChatSession::CheckStores(CopyEngine& e) const {
  const char kKind[] = "WeChat session list";
  const corvane::StoreName destName{"the destination", destDBFilePath};
  const corvane::StoreName sourceName{"the source", sourceDBFilePath};
  Status s = corvane::RequireEngineStores(e, destName, sourceName, kKind, SQLITE_NOTADB);
  for (const auto* side : {&destName, &sourceName}) {
    if (!s.ok()) break;
    const CSQLiteDB& db = side == &destName ? e.Dest() : e.Source();
    bool has = false;
    if (int rc = CSQLiteSchema(db).HasColumn("SessionAbstract", "UsrName", &has))
      s = corvane::SqlFail(rc, db, "reading the columns of SessionAbstract in " + side->role + " " + side->file);
    else if (!has)
      s = corvane::Fail(SQLITE_NOTADB, side->role + " " + side->file + " is not a " + kKind +
                                           ": its SessionAbstract has no column UsrName");
  }
  return s;
}

// Operations of their own all the same: what the one before noted goes.
int CMergeWeChatSession::MergeMessage(std::string, std::string, std::string, std::string) {
  Enter();
  return MERGE_OK;
}

int CMergeWeChatSession::MergeChatSession(std::string, std::string, std::string, std::string) {
  Enter();
  return MERGE_OK;
}

int CMergeWeChatSession::MergeMessageData(std::string, std::string, MessageFieldMap) {
  Enter();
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
  Enter();
  if (Status s = RequireFile("the database", path); !s.ok()) {
    NoteMergeError(s.what);
    return s.code;
  }
  return Guarded([&] {
    return RunSession([&](MergeSession& session) -> Status {
      CSQLiteDB db;
      Status s = StageDestination(session, path, &db);
      if (!s.ok()) return s;
      // The records are the only source: the engine's source side is the
      // database itself, never read.
      CopyEngine e(db, db);
      e.SetKeyLookup(corvane::KeyLookup::kProbe);
      return InsertRecords(e, e.AddTable(corvane::wechat::SessionListTable()), sessions);
    });
  });
}

Status CMergeWeChatSession::InsertRecords(CopyEngine& e, int table, const WeChatSessionMap& sessions) {
  for (const auto& entry : sessions) {
    int64_t key = 0;
    Status s = e.InsertBuiltRow(table, RecordValues(entry.first, *entry.second), &key);
    // A row that a constraint of the database refuses is passed over; the
    // statement alone is undone, the transaction goes on; unless a conflict
    // clause ("on conflict rollback") undid the whole transaction, when going
    // on would commit the later rows one by one.
    if (!s.ok() && ((s.code & 0xFF) != SQLITE_CONSTRAINT || e.Dest().InAutocommit())) return s;
  }
  return {};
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
      /*requireAll=*/true).code;
}
