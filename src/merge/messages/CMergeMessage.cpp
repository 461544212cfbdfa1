#include "merge/messages/CMergeMessage.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "corvane/log.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/CSQLiteTransaction.h"
#include "merge/engine/Selection.h"
#include "merge/engine/StoreCheck.h"
#include "merge/messages/MessagesReaders.h"
#include "merge/messages/MessagesTables.h"
#include "merge/messages/PhoneFunctions.h"

using corvane::ConnectionRole;
using corvane::CopyEngine;
using corvane::Fail;
using corvane::MergeSession;
using corvane::RowFilter;
using corvane::SqlFail;
using corvane::Status;
using namespace corvane::messages;

namespace {

// The role is ignored, so source and destination connections get the same functions.
Status PhoneFunctionsHook(CSQLiteDB& db, ConnectionRole) {
  int rc = RegisterPhoneFunctions(db);
  return rc == SQLITE_OK ? Status() : Fail(rc, "registering the phone's SQL functions");
}

// The tables a merge writes, with the columns it may update after the
// insert (the senders re-pointed, the account repair); message is the one
// table it cannot do without.
const std::vector<corvane::WrittenTable>& WrittenTables() {
  static const std::vector<corvane::WrittenTable> tables = {
      {"handle", {}},
      {"chat", {"account_id"}},
      {"attachment", {}},
      {"message", {"handle_id", "other_handle", "account_guid", "has_dd_results"}},
      {"chat_handle_join", {}},
      {"chat_message_join", {}},
      {"message_attachment_join", {}}};
  return tables;
}

// Resets the merger's connections (and the finer steps' engine) on every
// way out of the operation that set them.
struct ConnectionsReset {
  // Must hold a function: the destructor calls it unconditionally, and an empty std::function
  // would throw there.
  std::function<void()> reset;
  ~ConnectionsReset() { reset(); }
};

}  // namespace

CMergeMessage::CMergeMessage() = default;
CMergeMessage::~CMergeMessage() { CloseConnections(); }

// ---------------------------------------------------------------------------
// Whole merge

int CMergeMessage::MergeAllData(std::string destination, std::string source) {
  CORVANE_LOG(CORVANE_LOG_INFO, "[Corvane]CMergeMessage Merge begin");
  const clock_t start = clock();
  Enter();
  if (destination.empty() || source.empty()) {
    NoteMergeError(destination.empty() ? "no destination path" : "no source path");
    return MERGE_ERR_PARAM;
  }
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  lastStatus_ = Status();
  const int rc = OnWorkingCopy([this]() -> Status {
    const int merged = RunMergeData();
    if (merged == MERGE_OK) return Status();
    return lastStatus_.code == merged ? lastStatus_ : Fail(merged, "the merge");
  });
  if (rc != MERGE_OK && !lastStatus_.ok() && rc == lastStatus_.code)
    CORVANE_LOG(CORVANE_LOG_WARN, "[Corvane]CMergeMessage %s", lastStatus_.what.c_str());
  CORVANE_LOG(CORVANE_LOG_INFO, "[Corvane]CMergeMessage Merge end ret = %d usetime: %d s", rc,
              static_cast<int>((clock() - start) / CLOCKS_PER_SEC));
  return rc;
}

int CMergeMessage::OnWorkingCopy(const std::function<Status()>& merge, int openFailure) {
  return Guarded([&] {
    return RunSession([&](MergeSession& session) -> Status {
      session.SetConnectionHook(&PhoneFunctionsHook);
      CSQLiteDB dest, src;
      Status s = session.Stage(destDBFilePath, &dest);
      if (s.ok()) s = session.OpenSource(sourceDBFilePath, &src);
      if (!s.ok()) return openFailure ? Fail(openFailure, s.what) : s;
      s = CheckStores(dest, src, openFailure ? openFailure : SQLITE_NOTADB);
      if (!s.ok()) return s;
      ConnectionsReset reset{[this] {
        engine_.reset();
        destConnection = MessageSQLite();
        sourceConnection = MessageSQLite();
      }};
      destConnection = MessageSQLite(dest);
      sourceConnection = MessageSQLite(src);
      return merge();
    });
  });
}

// Both stores must be iOS Messages stores, and the destination's triggers
// must call only functions this library provides (the phone's own are
// registered on every connection), before anything is written: else code.
Status CMergeMessage::CheckStores(const CSQLiteDB& dest, const CSQLiteDB& source, int code) const {
  const std::string kind = "iOS Messages store";
  const corvane::StoreName destName{"the destination", destDBFilePath};
  Status s = corvane::RequireTables(dest, destName, kind, {"message"}, code);
  if (s.ok()) s = corvane::RequireTables(source, {"the source", sourceDBFilePath}, kind, {"message"}, code);
  if (s.ok()) s = corvane::RequireKnownFunctions(dest, destName, WrittenTables(), code);
  return s;
}

int CMergeMessage::MergeData() {
  EnterOnWorkingCopy();
  return RunMergeData();
}

int CMergeMessage::RunMergeData() {
  lastStatus_ = Status();
  // The finer steps' engine knows the copy as it was before this merge adds
  // to it: an insert after it makes its own.
  engine_.reset();
  std::unique_ptr<ConnectionsReset> close;
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) {
    // Called on its own, on the working copy the host made (CreateDestDBtempPath).
    if (destDBtempPath.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no working copy of the destination");
    if (sourceDBFilePath.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no source path");
    if (int rc = OpenConnections(destDBtempPath, sourceDBFilePath)) return rc;
    close.reset(new ConnectionsReset{[this] { CloseConnections(); }});
    lastStatus_ = CheckStores(destConnection, sourceConnection, SQLITE_NOTADB);
  }
  if (lastStatus_.ok()) {
    // On the host's copy, one transaction of its own (a merge in place is
    // in the session's already): a failure or a stop leaves it as it was.
    std::unique_ptr<corvane::MergeTransaction> transaction;
    if (destConnection.InAutocommit()) {
      transaction = std::make_unique<corvane::MergeTransaction>(destConnection);
      lastStatus_ = transaction->Begin();
    }
    if (lastStatus_.ok()) lastStatus_ = WholeMerge();
    if (lastStatus_.ok() && transaction) lastStatus_ = transaction->Commit();
  }
  if (!lastStatus_.ok()) NoteMergeError(lastStatus_.what);
  return lastStatus_.code;
}

Status CMergeMessage::WholeMerge() {
  // The destination's own account ids, before anything changes.
  std::string sms, iMessage;
  if (int rc = GetChatAccoutID(sms, iMessage)) return SqlFail(rc, destConnection, "reading the account ids");
  CopyEngine e(destConnection, sourceConnection);
  Status s = AddMessagesTables(e);
  if (!s.ok()) return s;
  AddAccountRepair(e, sms, iMessage);
  WriteRepairedAccounts(e, sms, iMessage);
  using namespace corvane::plan;
  // A table the source lacks is merged as empty, and said so.
  auto prepare = [&e](std::vector<int> tables) {
    return Prepare(tables) + Work([&e, tables] {
             for (int t : tables)
               if (e.Skipped(t))
                 CORVANE_LOG(CORVANE_LOG_WARN, "[Corvane]CMergeMessage the source has no table %s: nothing merged into it",
                             e.Table(t).name.c_str());
             return Status();
           });
  };
  auto copy = [](int t) { return Copy(t) + Relink({t}); };
  const int kStop = corvane::kStopPoint;
  // The order of progress reports and stop tests is part of the interface.
  s = RunPlan(&e, {
      {prepare({kMessage}), {6, kStop}},
      {prepare({kChat}), {9, kStop}},
      {prepare({kAttachment}), {12, kStop}},
      {prepare({kHandle}), {15, kStop}},
      {prepare({kChatHandleJoin, kChatMessageJoin, kMessageAttachmentJoin}), {18, kStop}},
      {Nothing(), {kStop}},  // the join rows are read as they are copied, one statement per table
      {copy(kHandle), {25, kStop}},
      {copy(kChat), {30, kStop}},
      {copy(kAttachment), {35, kStop}},
      {copy(kMessage), {40}},
      {copy(kChatHandleJoin), {}},
      {copy(kChatMessageJoin), {80, kStop}},
      {copy(kMessageAttachmentJoin), {}},
      {Hooks() + RaiseCounters(), {100}},  // the account repair
  });
  if (s.ok()) corvane::ReportRefusedRows(e, "CMergeMessage", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s;
}

void CMergeMessage::WriteRepairedAccounts(CopyEngine& e, const std::string& sms, const std::string& iMessage) {
  // Exactly what the repair would write, and only where it would: a service
  // stored as the text SMS or iMessage, when the destination has an id for
  // it. The repair still runs over every row; it then finds these rows
  // right and leaves them.
  auto account = [sms, iMessage](const SQLParam& value, const SQLParam& service) {
    if (service.kind() != SQLParam::Kind::Text) return value;
    if (service.bytes() == "SMS" && !sms.empty()) return SQLParam(sms);
    if (service.bytes() == "iMessage" && !iMessage.empty()) return SQLParam(iMessage);
    return value;
  };
  e.SetRowTransform(kMessage, "account_guid", "service", account);
  e.SetRowTransform(kChat, "account_id", "service_name", account);
  // A row transform, not a checked one: older schemas lack the column.
  e.SetRowTransform(kMessage, "has_dd_results", "",
                    [](const SQLParam&, const SQLParam&) { return SQLParam(int64_t{0}); });
}

void CMergeMessage::AddAccountRepair(CopyEngine& e, const std::string& sms, const std::string& iMessage,
                                     const bool* when) {
  e.AddAfterMergeHook([this, sms, iMessage, when](CopyEngine&) -> Status {
    if (when && !*when) return {};
    int rc = UpdataChatAccoutID(sms, iMessage);
    return rc == SQLITE_OK ? Status() : SqlFail(rc, destConnection, "repairing the account ids");
  });
}

// ---------------------------------------------------------------------------
// Candidate lists (none)

CMergeMessage::RecordMap CMergeMessage::GetChatsessionMergeData() { return {}; }
// Returns an empty map; passed on to InsertMessage, it makes that call return SQLITE_OK without
// preparing an engine.
CMergeMessage::RecordMap CMergeMessage::GetMessageMergeData() { return {}; }

// ---------------------------------------------------------------------------
// Connections

int CMergeMessage::OpenConnections(const std::string& workingCopy, const std::string& source) {
  // Drops the engine and connections of an earlier call first, since they belong to the session
  // that is replaced next.
  CloseConnections();
  session_ = std::make_unique<MergeSession>();
  session_->SetConnectionHook(&PhoneFunctionsHook);
  CSQLiteDB dest, src;
  Status s = session_->OpenWorkingCopy(workingCopy, &dest);
  if (s.ok()) s = session_->OpenSource(source, &src);
  // The members were reset above and are not assigned yet, so a failure on either side leaves both
  // connections closed instead of one open.
  if (!s.ok()) {
    session_.reset();
    return s.code;
  }
  destConnection = MessageSQLite(dest);
  sourceConnection = MessageSQLite(src);
  return SQLITE_OK;
}

// Goes from user to owner: the engine uses the connections, and the connections come from the
// session.
void CMergeMessage::CloseConnections() {
  engine_.reset();
  destConnection = MessageSQLite();
  sourceConnection = MessageSQLite();
  session_.reset();
}

void CMergeMessage::CreateDestDBtempPath(std::string destination) {
  CloseConnections();
  CMergeBase::CreateDestDBtempPath(std::move(destination));
}

void CMergeMessage::RemoveDestDBtempPath() {
  CloseConnections();
  CMergeBase::RemoveDestDBtempPath();
}

void CMergeMessage::SetSourceDBFilePath(std::string path) {
  if (path != sourceDBFilePath) CloseConnections();
  CStoreMerger::SetSourceDBFilePath(std::move(path));
}

// Leaves the connections open for the calls that follow, until CloseConnections, another
// PrepareInitDB or the destructor. A MergeData called after it uses them and leaves them open too.
int CMergeMessage::PrepareInitDB(std::string destination, std::string source) {
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  CreateDestDBtempPath(destination);
  if (destDBtempPath.empty()) return MERGE_ERR_PARAM;
  return OpenConnections(destDBtempPath, sourceDBFilePath);
}

// Paths are compared as plain text, so a caller has to pass the path exactly as it was set. The
// destination is known by its working copy's path, not by the path given to PrepareInitDB; for
// other paths the readers return SQLITE_MISUSE.
CSQLiteDB* CMergeMessage::ConnectionFor(const std::string& path) {
  if (!destDBtempPath.empty() && path == destDBtempPath) return &destConnection;
  if (!sourceDBFilePath.empty() && path == sourceDBFilePath) return &sourceConnection;
  return nullptr;
}

// Makes the engine on first use and returns the same one until the connections are reset. On null,
// rc holds the reason.
CopyEngine* CMergeMessage::Engine(int* rc) {
  *rc = SQLITE_OK;
  if (engine_) return engine_.get();
  if (!destConnection.IsOpen() || !sourceConnection.IsOpen()) {
    *rc = SQLITE_MISUSE;
    return nullptr;
  }
  auto e = std::make_unique<CopyEngine>(destConnection, sourceConnection);
  Status s = AddMessagesTables(*e);
  if (!s.ok()) {
    *rc = s.code;
    return nullptr;
  }
  // Kept only once its tables are described, so a failed attempt leaves engine_ empty and the next
  // call starts afresh.
  engine_ = std::move(e);
  return engine_.get();
}
