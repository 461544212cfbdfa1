#include "merge/whatsapp/CMergeWhatsApp.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "merge/engine/Selection.h"
#include "merge/engine/StoreCheck.h"
#include "merge/whatsapp/WhatsAppSchema.h"

using corvane::CopyEngine;
using corvane::MergeSession;
using corvane::ReadRecords;
using corvane::ReportRefusedRows;
using corvane::RowFilter;
using corvane::Status;
using corvane::whatsapp::kChatSession;
using corvane::whatsapp::kDataItem;
using corvane::whatsapp::kGroupInfo;
using corvane::whatsapp::kGroupMember;
using corvane::whatsapp::kMediaItem;
using corvane::whatsapp::kMessage;
using corvane::whatsapp::kMessageInfo;
using corvane::whatsapp::kProfilePicture;
using corvane::whatsapp::kPushName;
using corvane::whatsapp::NewWhatsAppEngine;

namespace {

// A whole merge writes into most pages of the destination: a new message
// goes into some twenty indexes, and the chat order renumbers old messages
// all over the table. A page cache smaller than what it writes makes SQLite
// spill dirty pages to the WAL in the middle of the transaction and read
// them back, often more than once; one the size of the destination holds
// them all. Within bounds, and only on this connection, never the file. A
// merge that adds little reads no more pages for it.
Status SizeCacheToDestination(CSQLiteDB& dest) {
  constexpr int64_t kLeastKiB = 128 * 1024, kMostKiB = 1024 * 1024;
  CSQLiteStatement q;
  int rc = q.Prepare(dest, "select page_count * page_size from pragma_page_count(), pragma_page_size()");
  if (rc == SQLITE_OK) rc = q.Step();
  if (rc != SQLITE_ROW)
    return corvane::SqlFail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, dest, "reading the size of the destination");
  const int64_t kib = std::min(kMostKiB, std::max(kLeastKiB, q.ColumnInt64(0) / 1024));
  q.Finalize();
  rc = dest.Exec("pragma cache_size = -" + std::to_string(kib));
  return rc == SQLITE_OK ? Status() : corvane::SqlFail(rc, dest, "sizing the page cache of the destination");
}

}  // namespace

CMergeWhatsApp::CMergeWhatsApp() = default;
// Ending the engine explicitly fixes the order of destruction, whatever order the members are
// declared in.
CMergeWhatsApp::~CMergeWhatsApp() { EndEngine(); }

int CMergeWhatsApp::MergeAllData(std::string destination, std::string source) {
  Enter();
  if (destination.empty() || source.empty()) return RefuseArguments(MERGE_ERR_PARAM, MissingPath(destination, source));
  if (int rc = RefuseUnopenablePaths(destination, source)) return rc;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  return Guarded([this] {
    return RunSession([this](MergeSession& session) { return MergeWhole(session); });
  });
}

Status CMergeWhatsApp::MergeWhole(MergeSession& session) {
  CSQLiteDB dest, source;
  Status s = session.Stage(destDBFilePath, &dest);
  if (s.ok()) s = session.OpenSource(sourceDBFilePath, &source);
  if (!s.ok()) return s;
  std::unique_ptr<CopyEngine> engine = NewWhatsAppEngine(dest, source);
  s = CheckStores(*engine);
  if (!s.ok()) return s;
  s = RunWholeMerge(*engine);
  if (s.ok()) ReportRefusedRows(*engine, "CMergeWhatsApp", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s;
}

// Both stores must be WhatsApp chat stores: an empty file or another app's
// database is refused as not a database of this kind, before anything is written.
Status CMergeWhatsApp::CheckStores(CopyEngine& e) const {
  // Besides the engine's re-pointing: the chat order and the key counters.
  static const std::vector<corvane::WrittenTable> kOwnUpdates = {
      {"ZWAMESSAGE", {"ZSORT"}},
      {"ZWACHATSESSION", {"ZLASTMESSAGE", "ZLASTMESSAGEDATE"}},
      {"Z_PRIMARYKEY", {"Z_MAX"}}};
  return corvane::RequireEngineStores(e, {"the destination", destDBFilePath}, {"the source", sourceDBFilePath},
                                      "WhatsApp chat store", SQLITE_NOTADB, kOwnUpdates);
}

void CMergeWhatsApp::CreateDestDBtempPath(std::string destination) {
  EndEngine();
  CMergeBase::CreateDestDBtempPath(std::move(destination));
}

void CMergeWhatsApp::CoverDestDB(std::string destination) {
  EndEngine();
  CMergeBase::CoverDestDB(std::move(destination));
}

void CMergeWhatsApp::RemoveDestDBtempPath() {
  EndEngine();
  CMergeBase::RemoveDestDBtempPath();
}

CopyEngine* CMergeWhatsApp::EngineFor(const std::string& destination, int* rc) {
  *rc = SQLITE_OK;
  if (engine_ && engineDest_ == destination && engineSource_ == sourceDBFilePath) return engine_.get();
  EndEngine();
  auto session = std::make_unique<MergeSession>();
  CSQLiteDB dest, source;
  Status s = session->OpenWorkingCopy(destination, &dest);
  if (s.ok()) s = session->OpenSource(sourceDBFilePath, &source);
  if (!s.ok()) {
    *rc = s.code;
    return nullptr;
  }
  std::unique_ptr<CopyEngine> engine = NewWhatsAppEngine(dest, source);
  s = CheckStores(*engine);
  if (!s.ok()) {
    NoteMergeError(s.what);
    *rc = s.code;
    return nullptr;
  }
  session_ = std::move(session);
  engine_ = std::move(engine);
  engineDest_ = destination;
  engineSource_ = sourceDBFilePath;
  return engine_.get();
}

// Unlike EngineFor, this opens nothing and ends nothing: a different path gives null and leaves
// the kept engine alone.
CopyEngine* CMergeWhatsApp::RunningEngine(const std::string& destination) {
  return engine_ && engineDest_ == destination ? engine_.get() : nullptr;
}

void CMergeWhatsApp::EndEngine() {
  engine_.reset();
  session_.reset();
  engineDest_.clear();
  engineSource_.clear();
}

int CMergeWhatsApp::MergeData() {
  EnterOnWorkingCopy();
  if (destDBtempPath.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no working copy of the destination");
  if (sourceDBFilePath.empty()) return RefuseArguments(MERGE_ERR_PARAM, "no source path");
  int rc = SQLITE_OK;
  EngineGuard guard{this};
  CopyEngine* engine = EngineFor(destDBtempPath, &rc);
  if (!engine) return rc;
  // One transaction on the copy: a failure or a stop leaves it as it was.
  corvane::MergeTransaction transaction(engine->Dest());
  Status s = transaction.Begin();
  if (s.ok()) s = RunWholeMerge(*engine);
  if (s.ok()) s = transaction.Commit();
  if (!s.ok()) NoteMergeError(s.what);
  else ReportRefusedRows(*engine, "CMergeWhatsApp", [this](const std::string& table, long long n) {
    NoteRefusedRows(table, n);
  });
  return s.code;
}

Status CMergeWhatsApp::RunWholeMerge(CopyEngine& e) {
  using namespace corvane::plan;
  const int kStop = corvane::kStopPoint;
  // The order of progress reports and stop tests is part of the interface.
  return RunPlan(&e, {
      {Prepare({kChatSession}), {3, kStop}},
      {Prepare({kGroupInfo}), {6, kStop}},
      {Prepare({kGroupMember}), {9, kStop}},
      {Prepare({kMessage}), {kStop, 12}},
      {Prepare({kMediaItem}), {kStop, 18}},
      {Prepare({kDataItem}), {kStop, 21}},
      {Prepare({kProfilePicture}), {kStop, 24}},
      {Prepare({kPushName}), {}},
      {Prepare({kMessageInfo}), {kStop, 27, kStop}},
      // Once the keys are read: what they read need not stay in the cache.
      {Work([&e] { return SizeCacheToDestination(e.Dest()); }) + Copy(kChatSession), {30, kStop}},
      {Copy(kGroupInfo), {35, kStop}},
      {Copy(kGroupMember), {40, kStop}},
      {Copy(kMessage), {45, kStop}},
      {Copy(kMediaItem), {50, kStop}},
      {Copy(kDataItem), {55, kStop}},
      {Copy(kProfilePicture), {60, kStop}},
      {Copy(kPushName), {65, kStop}},
      {Copy(kMessageInfo), {67, kStop}},
      {Relink({kChatSession, kGroupInfo}), {kStop}},
      {Relink({kGroupMember}), {70}},
      {Relink({kMessage, kMediaItem}), {kStop, 75}},
      {Nothing(), {80, kStop}},  // a message's chat session and member were re-pointed when it was copied
      {Nothing(), {85, kStop}},
      {Relink({kDataItem}), {90, kStop}},
      {Hooks(), {95, kStop}},  // the chat order
      {Relink({kMessageInfo}), {kStop}},
      {RaiseCounters(), {100}},
  });
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// Column text as a string, "" for NULL.
std::string Text(const CSQLiteStatement& row, const char* column) {
  // A column the statement does not have reads as "" too. GetZWAMessage relies on this when it
  // leaves wa_info_stanza out of its query.
  int c = row.FindColumn(column);
  return c < 0 ? std::string() : row.ColumnString(c);
}

// The caller's query (or the whole table) with the natural-key columns a
// record needs from other tables, looked up in the same statement.
std::string Wrap(const char* table, const char* query, const std::string& extras) {
  // With no query and no extras, ZWACHATSESSION gives "select t.* from (select * from
  // ZWACHATSESSION) t". A caller's query must return the columns the extras refer to through t,
  // such as ZCHATSESSION, or the statement does not compile. The extras hold no placeholders, so
  // params belong to the caller's query alone.
  std::string inner = query ? query : std::string("select * from ") + table;
  return "select t.*" + extras + " from (" + inner + ") t";
}

// A subquery in the select list gives NULL when the session is gone and still keeps the row, where
// an inner join would drop it.
const char* kChatJidOfSession =
    ", (select c.ZCONTACTJID from ZWACHATSESSION c where c.Z_PK = t.ZCHATSESSION) as wa_chat_jid";
const char* kStanzaOfMessage =
    ", (select m.ZSTANZAID from ZWAMESSAGE m where m.Z_PK = t.ZMESSAGE) as wa_stanza";

template <class R, class KeyFn>
int ReadInto(const std::string& path, const std::string& sql, const SQLParams& params,
             RecordMap<R>& map, KeyFn key) {
  CSQLiteDB db;
  int rc = db.OpenReadOnlyDB(path.c_str());  // reading never creates or changes a file
  if (rc == SQLITE_OK) rc = ReadRecords(db, sql, params, map, key).code;
  db.CloseDB();
  return rc;
}

}  // namespace

int CMergeWhatsApp::GetZWAMessage(std::string path, const char* query, const SQLParams& params,
                                  RecordMap<STWhatsAppMessage>& map) {
  std::string extras = kChatJidOfSession;
  extras +=
      ", exists(select 1 from ZWAGROUPMEMBER g where g.Z_PK = t.ZGROUPMEMBER) as wa_has_member"
      ", (select g.ZMEMBERJID from ZWAGROUPMEMBER g where g.Z_PK = t.ZGROUPMEMBER) as wa_member_jid";
  {
    CSQLiteDB db;
    bool infos = false;
    int rc = db.OpenReadOnlyDB(path.c_str());
    if (rc == SQLITE_OK) rc = db.TableExists("ZWAMESSAGEINFO", &infos);
    if (rc != SQLITE_OK) return rc;  // a store that cannot be read is no store without infos
    if (infos)
      extras +=
          ", (select m.ZSTANZAID from ZWAMESSAGEINFO i join ZWAMESSAGE m on m.Z_PK = i.ZMESSAGE "
          "where i.Z_PK = t.ZMESSAGEINFO) as wa_info_stanza";
  }
  return ReadInto(path, Wrap("ZWAMESSAGE", query, extras), params, map,
                  [](STWhatsAppMessage& r, const CSQLiteStatement& row) {
                    r.chatJid = Text(row, "wa_chat_jid");
                    int has = row.FindColumn("wa_has_member");
                    if (has >= 0 && row.ColumnInt64(has))
                      r.memberKey = r.chatJid + "&" + Text(row, "wa_member_jid");
                    r.infoStanzaId = Text(row, "wa_info_stanza");
                    return std::string(r.ZSTANZAID ? r.ZSTANZAID : "");
                  });
}

int CMergeWhatsApp::GetZWAChatsession(std::string path, const char* query,
                                      const SQLParams& params,
                                      RecordMap<STWhatsAppChatsession>& map) {
  return ReadInto(path, Wrap("ZWACHATSESSION", query, ""), params, map,
                  [](STWhatsAppChatsession& r, const CSQLiteStatement&) {
                    return std::string(r.ZCONTACTJID ? r.ZCONTACTJID : "");
                  });
}

int CMergeWhatsApp::GetZWAGroupinfo(std::string path, const char* query, const SQLParams& params,
                                    RecordMap<STWhatsAppGroupinfo>& map) {
  // The key is the JID of the chat session the group info belongs to, empty when that session does
  // not exist.
  return ReadInto(path, Wrap("ZWAGROUPINFO", query, kChatJidOfSession), params, map,
                  [](STWhatsAppGroupinfo&, const CSQLiteStatement& row) {
                    return Text(row, "wa_chat_jid");
                  });
}

int CMergeWhatsApp::GetZWAGroupmember(std::string path, const char* query,
                                      const SQLParams& params,
                                      RecordMap<STWhatsAppGroupmember>& map) {
  return ReadInto(path, Wrap("ZWAGROUPMEMBER", query, kChatJidOfSession), params, map,
                  [](STWhatsAppGroupmember& r, const CSQLiteStatement& row) {
                    std::string chat = Text(row, "wa_chat_jid");
                    // Without this, members whose session is missing would get keys like "&m1",
                    // and the same person in two such groups would look like one member.
                    if (chat.empty()) return chat;
                    return chat + "&" + (r.ZMEMBERJID ? r.ZMEMBERJID : "");
                  });
}

int CMergeWhatsApp::GetZWAMediaitem(std::string path, const char* query, const SQLParams& params,
                                    RecordMap<STWhatsAppMediaitem>& map) {
  // Keyed by the stanza id of the owning message, so an item whose message is missing or has no
  // stanza id gets an empty key.
  return ReadInto(path, Wrap("ZWAMEDIAITEM", query, kStanzaOfMessage), params, map,
                  [](STWhatsAppMediaitem&, const CSQLiteStatement& row) {
                    return Text(row, "wa_stanza");
                  });
}

int CMergeWhatsApp::GetZWAMsgDataitem(std::string path, RecordMap<STWhatsAppMsgDataitem>& map) {
  // A message may carry several data items: its stanza id and ZINDEX tell them apart.
  return ReadInto(path, Wrap("ZWAMESSAGEDATAITEM", nullptr, kStanzaOfMessage), {}, map,
                  [](STWhatsAppMsgDataitem& r, const CSQLiteStatement& row) {
                    std::string stanza = Text(row, "wa_stanza");
                    // Items 0 and 1 of message "s1" become "s1&0" and "s1&1". Without a stanza id
                    // the key stays empty, as "&0" would be shared by unrelated items.
                    if (stanza.empty()) return stanza;
                    return stanza + "&" + std::to_string(r.ZINDEX);
                  });
}

int CMergeWhatsApp::GetZWAProfilePicture(std::string path,
                                         RecordMap<STWhatsAppProfilePicture>& map) {
  return ReadInto(path, Wrap("ZWAPROFILEPICTUREITEM", nullptr, ""), {}, map,
                  [](STWhatsAppProfilePicture& r, const CSQLiteStatement&) {
                    return std::string(r.ZJID ? r.ZJID : "");
                  });
}

int CMergeWhatsApp::GetZWAProfilePushname(std::string path,
                                          RecordMap<STWhatsAppProfilePushname>& map) {
  return ReadInto(path, Wrap("ZWAPROFILEPUSHNAME", nullptr, ""), {}, map,
                  [](STWhatsAppProfilePushname& r, const CSQLiteStatement&) {
                    return std::string(r.ZJID ? r.ZJID : "");
                  });
}

int CMergeWhatsApp::GetZWAMessageinfo(std::string path, RecordMap<STWhatsAppMessageinfo>& map) {
  return ReadInto(path, Wrap("ZWAMESSAGEINFO", nullptr, kStanzaOfMessage), {}, map,
                  [](STWhatsAppMessageinfo&, const CSQLiteStatement& row) {
                    return Text(row, "wa_stanza");
                  });
}

int64_t CMergeWhatsApp::GetTableMaxZPK(std::string path, const char* table) {
  CSQLiteDB db;
  if (!table || db.OpenReadOnlyDB(path.c_str()) != SQLITE_OK) return -1;
  bool exists = false;
  if (db.TableExists(table, &exists) != SQLITE_OK) return -1;
  if (!exists) return 0;
  int64_t max = 0;
  if (!*table) return -1;
  return db.ReadMaxKey(table, "Z_PK", &max) == SQLITE_OK ? max : -1;  // unreadable, not "empty"
}


// Compares the files at destDBFilePath and sourceDBFilePath, not the working copy, so rows
// inserted there do not change the result.
RecordMap<STWhatsAppChatsession> CMergeWhatsApp::GetChatsessionMergeData() {
  RecordMap<STWhatsAppChatsession> dest, source;
  int destRc = GetZWAChatsession(destDBFilePath, nullptr, {}, dest);
  int sourceRc = GetZWAChatsession(sourceDBFilePath, nullptr, {}, source);
  // Both reads run even if the first fails, and one flag carries the outcome. It matters because a
  // destination that was only partly read would make sessions it already holds look missing.
  return corvane::KeepMissing(dest, source, destRc == SQLITE_OK && sourceRc == SQLITE_OK);
}

// Works as GetChatsessionMergeData does, with messages matched by stanza id.
RecordMap<STWhatsAppMessage> CMergeWhatsApp::GetMessageMergeData() {
  RecordMap<STWhatsAppMessage> dest, source;
  int destRc = GetZWAMessage(destDBFilePath, nullptr, {}, dest);
  int sourceRc = GetZWAMessage(sourceDBFilePath, nullptr, {}, source);
  return corvane::KeepMissing(dest, source, destRc == SQLITE_OK && sourceRc == SQLITE_OK);
}

// ---------------------------------------------------------------------------
// Inserters and updaters: entry points onto the running operation's engine.

int CMergeWhatsApp::InsertRecordsOf(int table, const std::string& path,
                                    std::vector<int64_t*> keys) {
  // An operation of its own: no reason of an earlier one may pass for its own.
  ClearMergeNotes();
  int rc = SQLITE_OK;
  CopyEngine* e = EngineFor(path, &rc);
  if (!e) {
    if (LastMergeError().empty()) NoteMergeError("cannot open " + path + " or the source " + sourceDBFilePath);
    return rc;
  }
  // The records name their source rows by key; copy those, each read by it.
  std::vector<int64_t> sourceKeys;
  for (int64_t* k : keys) sourceKeys.push_back(*k);
  const RowFilter filter = RowFilter::OfKeys(std::move(sourceKeys));
  Status s = e->CopyRows(table, &filter);
  for (size_t i = 0; s.ok() && i < keys.size(); ++i) s = e->DestKeyOfSourceRow(table, *keys[i], keys[i]);
  if (!s.ok()) NoteMergeError(s.what);
  return s.code;
}

namespace {
// Collects pointers into the caller's records, skipping null entries, so that InsertRecordsOf can
// write the new keys back. The records must stay alive until it returns.
template <class R>
std::vector<int64_t*> KeysOf(RecordMap<R>& map) {
  std::vector<int64_t*> keys;
  for (auto& e : map)
    if (e.second) keys.push_back(&e.second->Z_PK);
  return keys;
}
}  // namespace

// The Insert methods differ only in the table they name. Of each record only Z_PK is used: the row
// is copied from the source database, so changes made to other fields of the record are not
// written.
int CMergeWhatsApp::InsertZWAMessage(std::string path, RecordMap<STWhatsAppMessage>& map) {
  return InsertRecordsOf(kMessage, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAChatsession(std::string path, RecordMap<STWhatsAppChatsession>& map) {
  return InsertRecordsOf(kChatSession, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAGroupinfo(std::string path, RecordMap<STWhatsAppGroupinfo>& map) {
  return InsertRecordsOf(kGroupInfo, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAGroupmember(std::string path, RecordMap<STWhatsAppGroupmember>& map) {
  return InsertRecordsOf(kGroupMember, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAMediaitem(std::string path, RecordMap<STWhatsAppMediaitem>& map) {
  return InsertRecordsOf(kMediaItem, path, KeysOf(map));
}
int CMergeWhatsApp::InsertMsgDataitem(std::string path, RecordMap<STWhatsAppMsgDataitem>& map) {
  return InsertRecordsOf(kDataItem, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAProfilePicture(std::string path,
                                            RecordMap<STWhatsAppProfilePicture>& map) {
  return InsertRecordsOf(kProfilePicture, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAProfilePushname(std::string path,
                                             RecordMap<STWhatsAppProfilePushname>& map) {
  return InsertRecordsOf(kPushName, path, KeysOf(map));
}
int CMergeWhatsApp::InsertZWAMessageinfo(std::string path, RecordMap<STWhatsAppMessageinfo>& map) {
  return InsertRecordsOf(kMessageInfo, path, KeysOf(map));
}

// Runs actions on the operation's engine for the working copy; 0 when there
// is none (nothing was inserted through it, so there is nothing to finish).
int CMergeWhatsApp::OnEngine(const corvane::PlanActions& actions) {
  ClearMergeNotes();
  CopyEngine* e = RunningEngine(destDBtempPath);
  if (!e) return SQLITE_OK;
  const Status s = corvane::PlanRunner(e, {}).RunActions(actions);
  if (!s.ok()) NoteMergeError(s.what);
  return s.code;
}

int CMergeWhatsApp::UpDataCSandGI(RecordMap<STWhatsAppChatsession>,
                                  RecordMap<STWhatsAppGroupinfo>) {
  return OnEngine(corvane::plan::Relink({kChatSession, kGroupInfo}));
}
int CMergeWhatsApp::UpDataGroupmember(RecordMap<STWhatsAppGroupmember>,
                                      RecordMap<STWhatsAppChatsession>) {
  return OnEngine(corvane::plan::Relink({kGroupMember}));
}
int CMergeWhatsApp::UpDataMIandMG(RecordMap<STWhatsAppMessage>, RecordMap<STWhatsAppMediaitem>) {
  return OnEngine(corvane::plan::Relink({kMessage, kMediaItem}));
}
int CMergeWhatsApp::UpDataMGChatsession(RecordMap<STWhatsAppMessage>,
                                        RecordMap<STWhatsAppChatsession>) {
  return OnEngine(corvane::plan::Relink({kMessage}));
}
int CMergeWhatsApp::UpDataMGGroupmember(RecordMap<STWhatsAppMessage>,
                                        RecordMap<STWhatsAppGroupmember>) {
  return OnEngine(corvane::plan::Relink({kMessage}));
}
int CMergeWhatsApp::UpDataMsgDataitem(RecordMap<STWhatsAppMsgDataitem>,
                                      RecordMap<STWhatsAppMessage>) {
  return OnEngine(corvane::plan::Relink({kDataItem}));
}
int CMergeWhatsApp::UpDataChatSessionLsMsg() {
  return OnEngine(corvane::plan::Hooks());
}
int CMergeWhatsApp::UpDataMsginfoMsg(RecordMap<STWhatsAppMessageinfo>,
                                     RecordMap<STWhatsAppMessage>) {
  return OnEngine(corvane::plan::Relink({kMessageInfo}));
}
int CMergeWhatsApp::UpDataPrimaykey() {
  return OnEngine(corvane::plan::RaiseCounters());
}
