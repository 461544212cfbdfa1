#include "merge/whatsapp/CMergeWhatsApp.h"

#include <sqlite3.h>

#include <functional>
#include <vector>

#include "merge/whatsapp/WhatsAppRecordReader.h"

using corvane::whatsapp::kChatSession;
using corvane::whatsapp::kDataItem;
using corvane::whatsapp::kGroupInfo;
using corvane::whatsapp::kGroupMember;
using corvane::whatsapp::kMediaItem;
using corvane::whatsapp::kMessage;
using corvane::whatsapp::kMessageInfo;
using corvane::whatsapp::kProfilePicture;
using corvane::whatsapp::kPushName;
using corvane::whatsapp::ReadRecords;
using corvane::whatsapp::RowFilter;
using corvane::whatsapp::WaEngine;
using corvane::whatsapp::WaStatus;

namespace {

constexpr int kStop = 0;  // in a step's "then" list: test the stop flag

// One step of the whole merge: its work, then what follows it (progress
// values, and kStop for a test of the stop flag), in order.
struct Step {
  std::function<WaStatus(WaEngine&)> work;
  std::vector<int> then;
};

WaStatus Both(WaStatus a, const std::function<WaStatus()>& b) { return a.ok() ? b() : a; }

}  // namespace

CMergeWhatsApp::CMergeWhatsApp() = default;
CMergeWhatsApp::~CMergeWhatsApp() { EndEngine(); }

void CMergeWhatsApp::stopMerge() { stopFlag = true; }
void CMergeWhatsApp::SetDestDBFilePath(std::string path) { destDBFilePath = std::move(path); }
void CMergeWhatsApp::SetSourceDBFilePath(std::string path) { sourceDBFilePath = std::move(path); }

int CMergeWhatsApp::MergeAllData(std::string destination, std::string source) {
  if (destination.empty() || source.empty()) return MERGE_ERR_PARAM;
  SetDestDBFilePath(destination);
  SetSourceDBFilePath(source);
  try {
    return MergeThroughWorkingCopy(destDBFilePath,
                                   [this](const std::string&) { return MergeData(); });
  } catch (...) {  // allocation: the frame has removed the working copy
    EndEngine();
    return MERGE_ERR_FAILED;
  }
}

WaEngine* CMergeWhatsApp::EngineFor(const std::string& destination, int* rc) {
  *rc = SQLITE_OK;
  if (engine_ && engineDest_ == destination) return engine_.get();
  EndEngine();
  CSQLiteDB dest, source;
  *rc = dest.OpenDB(destination.c_str());
  if (*rc == SQLITE_OK) *rc = source.OpenReadOnlyDB(sourceDBFilePath.c_str());
  if (*rc != SQLITE_OK) return nullptr;
  engine_ = std::make_unique<WaEngine>(dest, source);
  WaStatus s = engine_->TuneWorkingCopy();
  if (!s.ok()) {
    *rc = s.code;
    EndEngine();
    return nullptr;
  }
  engineDest_ = destination;
  engineDestDb_ = dest;
  engineSourceDb_ = source;
  return engine_.get();
}

WaEngine* CMergeWhatsApp::RunningEngine(const std::string& destination) {
  return engine_ && engineDest_ == destination ? engine_.get() : nullptr;
}

void CMergeWhatsApp::EndEngine() {
  engine_.reset();
  engineDestDb_.CloseDB();
  engineSourceDb_.CloseDB();
  engineDest_.clear();
}

int CMergeWhatsApp::MergeData() {
  stopFlag = false;
  if (destDBtempPath.empty() || sourceDBFilePath.empty()) return MERGE_ERR_PARAM;
  int rc = SQLITE_OK;
  EngineGuard guard{this};
  WaEngine* engine = EngineFor(destDBtempPath, &rc);
  if (!engine) return rc;
  return RunWholeMerge(*engine);
}

int CMergeWhatsApp::RunWholeMerge(WaEngine& e) {
  auto prepare = [](int t) { return [t](WaEngine& x) { return x.PrepareTable(t); }; };
  auto copy = [](int t, bool last) {
    return [t, last](WaEngine& x) {
      WaStatus s = x.CopyRows(t);
      if (last) x.ReleaseKeyIndex(t);  // nothing is keyed through it
      return s;
    };
  };
  auto relink = [](int t) { return [t](WaEngine& x) { return x.Relink(t); }; };
  auto nothing = [](WaEngine&) { return WaStatus(); };
  // The order of progress reports and stop tests is part of the interface.
  const Step steps[] = {
      {prepare(kChatSession), {3, kStop}},
      {prepare(kGroupInfo), {6, kStop}},
      {prepare(kGroupMember), {9, kStop}},
      {prepare(kMessage), {kStop, 12}},
      {prepare(kMediaItem), {kStop, 18}},
      {prepare(kDataItem), {kStop, 21}},
      {prepare(kProfilePicture), {kStop, 24}},
      {prepare(kPushName), {}},
      {prepare(kMessageInfo), {kStop, 27, kStop}},
      {copy(kChatSession, false), {30, kStop}},
      {copy(kGroupInfo, true), {35, kStop}},
      {copy(kGroupMember, true), {40, kStop}},
      {copy(kMessage, false), {45, kStop}},
      {copy(kMediaItem, true), {50, kStop}},
      {copy(kDataItem, true), {55, kStop}},
      {copy(kProfilePicture, true), {60, kStop}},
      {copy(kPushName, true), {65, kStop}},
      {[](WaEngine& x) {
         WaStatus s = x.CopyRows(kMessageInfo);
         x.ReleaseKeyIndex(kMessageInfo);
         x.ReleaseKeyIndex(kMessage);
         x.ReleaseKeyIndex(kChatSession);
         return s;
       },
       {67, kStop}},
      {[](WaEngine& x) { return Both(x.Relink(kChatSession), [&] { return x.Relink(kGroupInfo); }); },
       {kStop}},
      {relink(kGroupMember), {70}},
      {[](WaEngine& x) { return Both(x.Relink(kMessage), [&] { return x.Relink(kMediaItem); }); },
       {kStop, 75}},
      {nothing, {80, kStop}},  // a message's chat session and member were re-pointed when it was copied
      {nothing, {85, kStop}},
      {relink(kDataItem), {90, kStop}},
      {[](WaEngine& x) { return x.RecomputeChatOrder(); }, {95, kStop}},
      {relink(kMessageInfo), {kStop}},
  };
  for (const Step& step : steps) {
    WaStatus s = step.work(e);
    if (!s.ok()) return s.code;
    for (int then : step.then) {
      if (then == kStop) {
        if (stopFlag) return MERGE_ERR_ABORTED;
      } else {
        ReportProgress(then);
      }
    }
  }
  WaStatus counters = e.RaiseKeyCounters();
  ReportProgress(100);
  return counters.code;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// Column text as a string, "" for NULL.
std::string Text(const CSQLiteStatement& row, const char* column) {
  int c = corvane::whatsapp::FindResultColumn(row, column);
  return c < 0 ? std::string() : row.ColumnString(c);
}

bool HasTable(CSQLiteDB& db, const char* table) {
  bool exists = false;
  return db.TableExists(table, &exists) == SQLITE_OK && exists;
}

// The caller's query (or the whole table) with the natural-key columns a
// record needs from other tables, looked up in the same statement.
std::string Wrap(const char* table, const char* query, const std::string& extras) {
  std::string inner = query ? query : std::string("select * from ") + table;
  return "select t.*" + extras + " from (" + inner + ") t";
}

const char* kChatJidOfSession =
    ", (select c.ZCONTACTJID from ZWACHATSESSION c where c.Z_PK = t.ZCHATSESSION) as wa_chat_jid";
const char* kStanzaOfMessage =
    ", (select m.ZSTANZAID from ZWAMESSAGE m where m.Z_PK = t.ZMESSAGE) as wa_stanza";

template <class R, class KeyFn>
int ReadInto(const std::string& path, const std::string& sql, const SQLParams& params,
             RecordMap<R>& map, KeyFn key) {
  CSQLiteDB db;
  int rc = db.OpenReadOnlyDB(path.c_str());  // reading never creates or changes a file
  if (rc == SQLITE_OK) rc = ReadRecords(db, sql, params, map, key);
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
    if (db.OpenReadOnlyDB(path.c_str()) == SQLITE_OK && HasTable(db, "ZWAMESSAGEINFO"))
      extras +=
          ", (select m.ZSTANZAID from ZWAMESSAGEINFO i join ZWAMESSAGE m on m.Z_PK = i.ZMESSAGE "
          "where i.Z_PK = t.ZMESSAGEINFO) as wa_info_stanza";
  }
  return ReadInto(path, Wrap("ZWAMESSAGE", query, extras), params, map,
                  [](STWhatsAppMessage& r, const CSQLiteStatement& row) {
                    r.chatJid = Text(row, "wa_chat_jid");
                    int has = corvane::whatsapp::FindResultColumn(row, "wa_has_member");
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
                    if (chat.empty()) return chat;
                    return chat + "&" + (r.ZMEMBERJID ? r.ZMEMBERJID : "");
                  });
}

int CMergeWhatsApp::GetZWAMediaitem(std::string path, const char* query, const SQLParams& params,
                                    RecordMap<STWhatsAppMediaitem>& map) {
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
  return db.ReadMaxKey(table, "Z_PK", &max) == SQLITE_OK ? max : 0;
}

namespace {
// The source records whose key the destination lacks; every other record is
// released. A side that could not be read says nothing about what is
// missing: then the list is empty.
template <class R>
RecordMap<R> KeepMissing(RecordMap<R>& dest, RecordMap<R>& source, bool bothRead) {
  RecordMap<R> out;
  for (auto& e : source) {
    if (!bothRead || dest.count(e.first)) delete e.second;
    else out.emplace_hint(out.end(), e.first, e.second);
  }
  for (auto& e : dest) delete e.second;
  return out;
}
}  // namespace

RecordMap<STWhatsAppChatsession> CMergeWhatsApp::GetChatsessionMergeData() {
  RecordMap<STWhatsAppChatsession> dest, source;
  int destRc = GetZWAChatsession(destDBFilePath, nullptr, {}, dest);
  int sourceRc = GetZWAChatsession(sourceDBFilePath, nullptr, {}, source);
  return KeepMissing(dest, source, destRc == SQLITE_OK && sourceRc == SQLITE_OK);
}

RecordMap<STWhatsAppMessage> CMergeWhatsApp::GetMessageMergeData() {
  RecordMap<STWhatsAppMessage> dest, source;
  int destRc = GetZWAMessage(destDBFilePath, nullptr, {}, dest);
  int sourceRc = GetZWAMessage(sourceDBFilePath, nullptr, {}, source);
  return KeepMissing(dest, source, destRc == SQLITE_OK && sourceRc == SQLITE_OK);
}

// ---------------------------------------------------------------------------
// Inserters and updaters: entry points onto the running operation's engine.

int CMergeWhatsApp::InsertRecordsOf(int table, const std::string& path,
                                    std::vector<int64_t*> keys) {
  int rc = SQLITE_OK;
  WaEngine* e = EngineFor(path, &rc);
  if (!e) return rc;
  // The records name their source rows by key; copy those, a few hundred per statement.
  const size_t kChunk = 500;
  for (size_t from = 0; from < keys.size(); from += kChunk) {
    RowFilter filter;
    filter.where = "\"Z_PK\" in (";
    for (size_t i = from; i < keys.size() && i < from + kChunk; ++i) {
      filter.where += i == from ? "?" : ",?";
      filter.params.emplace_back(*keys[i]);
    }
    filter.where += ")";
    WaStatus s = e->CopyRows(table, &filter);
    if (!s.ok()) return s.code;
  }
  for (int64_t* k : keys) *k = e->DestKeyOfSourceRow(table, *k);
  return SQLITE_OK;
}

namespace {
template <class R>
std::vector<int64_t*> KeysOf(RecordMap<R>& map) {
  std::vector<int64_t*> keys;
  for (auto& e : map)
    if (e.second) keys.push_back(&e.second->Z_PK);
  return keys;
}
}  // namespace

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

namespace {
// Runs fn on the operation's engine for the working copy; 0 when there is
// none (nothing was inserted through it, so there is nothing to finish).
template <class Fn>
int OnEngine(CMergeWhatsApp* m, const std::string& workingCopy, Fn fn) {
  WaEngine* e = m->RunningEngine(workingCopy);
  return e ? fn(*e).code : SQLITE_OK;
}
}  // namespace

int CMergeWhatsApp::UpDataCSandGI(RecordMap<STWhatsAppChatsession>,
                                  RecordMap<STWhatsAppGroupinfo>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) {
    return Both(e.Relink(kChatSession), [&] { return e.Relink(kGroupInfo); });
  });
}
int CMergeWhatsApp::UpDataGroupmember(RecordMap<STWhatsAppGroupmember>,
                                      RecordMap<STWhatsAppChatsession>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.Relink(kGroupMember); });
}
int CMergeWhatsApp::UpDataMIandMG(RecordMap<STWhatsAppMessage>, RecordMap<STWhatsAppMediaitem>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) {
    return Both(e.Relink(kMessage), [&] { return e.Relink(kMediaItem); });
  });
}
int CMergeWhatsApp::UpDataMGChatsession(RecordMap<STWhatsAppMessage>,
                                        RecordMap<STWhatsAppChatsession>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.Relink(kMessage); });
}
int CMergeWhatsApp::UpDataMGGroupmember(RecordMap<STWhatsAppMessage>,
                                        RecordMap<STWhatsAppGroupmember>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.Relink(kMessage); });
}
int CMergeWhatsApp::UpDataMsgDataitem(RecordMap<STWhatsAppMsgDataitem>,
                                      RecordMap<STWhatsAppMessage>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.Relink(kDataItem); });
}
int CMergeWhatsApp::UpDataChatSessionLsMsg() {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.RecomputeChatOrder(); });
}
int CMergeWhatsApp::UpDataMsginfoMsg(RecordMap<STWhatsAppMessageinfo>,
                                     RecordMap<STWhatsAppMessage>) {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.Relink(kMessageInfo); });
}
int CMergeWhatsApp::UpDataPrimaykey() {
  return OnEngine(this, destDBtempPath, [](WaEngine& e) { return e.RaiseKeyCounters(); });
}
