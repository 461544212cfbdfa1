// CMergeWhatsApp: the merger of the WhatsApp chat store (ChatStorage.sqlite),
// made by CMergeBase::MergeFactory(MERGE_TYPE_WHATSAPP).
//
// MergeAllData(destination, source) copies every row of the nine merged
// tables that the destination lacks (matched by natural key, WaSchema.h) into
// the destination, in one transaction, re-points their references,
// recomputes the order of the chats that received messages, raises
// Z_PRIMARYKEY, and commits only when all of that succeeded. Progress is reported at
// 3, 6, 9, 12, 18, 21, 24, 27, 30, 35, 40, 45, 50, 55, 60, 65, 67, 70, 75, 80,
// 85, 90, 95 and 100; a stop request is honoured between steps (10005).
// Every operation first checks both stores: one that is not a WhatsApp chat
// store (an empty file, another app's database, one without the five tables
// every version has) or a destination whose triggers call an SQL function
// this library does not provide is refused with 26 before anything is
// written (LastMergeError names the file and the table or function). Rows
// the destination refuses are left out, counted per table and logged
// (LastRefusedRows).
//
// It is the nine table descriptions of WhatsAppSchema.h and the chat order
// (ChatOrderHook.h) on the copy engine (engine/CopyEngine.h), run in a merge
// session (engine/MergeSession.h) as a list of steps (engine/CStoreMerger.h).
// The readers (GetZWA*), inserters (InsertZWA*) and updaters (UpData*) are
// thin entry points onto the same machinery for hosts that drive the steps:
//   - readers fill record views (WhatsAppRecords.h) from any store, read-only;
//   - inserters copy the source rows behind the given records (their Z_PK in
//     sourceDBFilePath) into the given store, whole, and write each record's
//     new key into its Z_PK (0 when it was refused);
//   - the updaters finish the references of what the inserters copied, the
//     chat order and the key counters.
// The inserters and updaters of one operation share an engine (EngineFor) on
// the working copy the host made (CreateDestDBtempPath) and the source set,
// released by EndEngine(), which putting the copy back, removing it or making
// a new one does first.
//
// Thread safety: one operation at a time; stopMerge from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/engine/CStoreMerger.h"
#include "merge/engine/CopyEngine.h"
#include "merge/engine/FinerMerge.h"
#include "merge/db/RecordReader.h"
#include "merge/whatsapp/WhatsAppRecords.h"

namespace corvane {
namespace whatsapp {
struct HostMessage;
}  // namespace whatsapp
}  // namespace corvane

class CMergeWhatsApp : public CStoreMerger {
 public:
  CMergeWhatsApp();
  ~CMergeWhatsApp() override;

  int MergeAllData(std::string destination, std::string source) override;

  // Finer merges (CMergeWhatsAppSelect.cpp). MergeMessage and
  // MergeChatSession merge the source's messages / chat sessions whose column
  // (one the table has, ASCII case ignored) equals value, bound as a text;
  // what the destination has by natural key (stanza id, contact JID) is never
  // inserted again: nothing new gives MERGE_ERR_MESSAGE_EXISTS /
  // MERGE_ERR_SESSION_EXISTS, no match MERGE_ERR_NOT_IN_SOURCE, an empty
  // argument or unknown column MERGE_ERR_ABORTED / MERGE_ERR_PARAM. A merged
  // message brings its chat (with group info and members) when the
  // destination lacks it, its sender, media item, message info and data
  // items; a merged chat brings its group info, members and messages.
  // MergeMessageData inserts one message the host describes: see
  // WhatsAppHostMessage.h for the keys and who frees which buffer.
  int MergeMessage(std::string destination, std::string source, std::string column,
                   std::string value) override;
  int MergeMessageData(std::string destination, std::string source,
                       MessageFieldMap fields) override;
  int MergeChatSession(std::string destination, std::string source, std::string column,
                       std::string value) override;

  // The chat sessions / messages of sourceDBFilePath that destDBFilePath lacks.
  // The caller owns the records (mapClean).
  virtual RecordMap<STWhatsAppChatsession> GetChatsessionMergeData();
  virtual RecordMap<STWhatsAppMessage> GetMessageMergeData();

  // Merges sourceDBFilePath into the working copy destDBtempPath (made by
  // CreateDestDBtempPath; the host puts it back).
  virtual int MergeData();

  // Readers: query null means the whole table; otherwise a query over the
  // table returning its rows (any column order), with params for its "?".
  virtual int GetZWAMessage(std::string path, const char* query, const SQLParams& params,
                            RecordMap<STWhatsAppMessage>& map);
  virtual int GetZWAChatsession(std::string path, const char* query, const SQLParams& params,
                                RecordMap<STWhatsAppChatsession>& map);
  virtual int GetZWAGroupinfo(std::string path, const char* query, const SQLParams& params,
                              RecordMap<STWhatsAppGroupinfo>& map);
  virtual int GetZWAGroupmember(std::string path, const char* query, const SQLParams& params,
                                RecordMap<STWhatsAppGroupmember>& map);
  virtual int GetZWAMediaitem(std::string path, const char* query, const SQLParams& params,
                              RecordMap<STWhatsAppMediaitem>& map);
  virtual int GetZWAMsgDataitem(std::string path, RecordMap<STWhatsAppMsgDataitem>& map);
  virtual int GetZWAProfilePicture(std::string path, RecordMap<STWhatsAppProfilePicture>& map);
  virtual int GetZWAProfilePushname(std::string path, RecordMap<STWhatsAppProfilePushname>& map);
  virtual int GetZWAMessageinfo(std::string path, RecordMap<STWhatsAppMessageinfo>& map);
  // Highest Z_PK of one of the merged tables: 0 when empty or missing, -1 when
  // the database cannot be opened (or the name is not a table of it).
  virtual int64_t GetTableMaxZPK(std::string path, const char* table);

  // Inserters: 0, or the code that ended the copy (nothing of it is kept then).
  int InsertZWAMessage(std::string path, RecordMap<STWhatsAppMessage>& map);
  int InsertZWAChatsession(std::string path, RecordMap<STWhatsAppChatsession>& map);
  int InsertZWAGroupinfo(std::string path, RecordMap<STWhatsAppGroupinfo>& map);
  int InsertZWAGroupmember(std::string path, RecordMap<STWhatsAppGroupmember>& map);
  int InsertZWAMediaitem(std::string path, RecordMap<STWhatsAppMediaitem>& map);
  int InsertMsgDataitem(std::string path, RecordMap<STWhatsAppMsgDataitem>& map);
  int InsertZWAProfilePicture(std::string path, RecordMap<STWhatsAppProfilePicture>& map);
  int InsertZWAProfilePushname(std::string path, RecordMap<STWhatsAppProfilePushname>& map);
  int InsertZWAMessageinfo(std::string path, RecordMap<STWhatsAppMessageinfo>& map);

  // Updaters on the working copy, in this order. The maps are accepted for
  // the callers' sake: the engine knows what its inserters copied.
  int UpDataCSandGI(RecordMap<STWhatsAppChatsession>, RecordMap<STWhatsAppGroupinfo>);
  int UpDataGroupmember(RecordMap<STWhatsAppGroupmember>, RecordMap<STWhatsAppChatsession>);
  int UpDataMIandMG(RecordMap<STWhatsAppMessage>, RecordMap<STWhatsAppMediaitem>);
  int UpDataMGChatsession(RecordMap<STWhatsAppMessage>, RecordMap<STWhatsAppChatsession>);
  int UpDataMGGroupmember(RecordMap<STWhatsAppMessage>, RecordMap<STWhatsAppGroupmember>);
  int UpDataMsgDataitem(RecordMap<STWhatsAppMsgDataitem>, RecordMap<STWhatsAppMessage>);
  int UpDataChatSessionLsMsg();
  int UpDataMsginfoMsg(RecordMap<STWhatsAppMessageinfo>, RecordMap<STWhatsAppMessage>);
  int UpDataPrimaykey();

  // The entries of a whose key b lacks (pointing at a's records).
  template <class R>
  RecordMap<R> MergeDBMap(RecordMap<R> a, RecordMap<R> b) {
    return corvane::MissingFrom(a, b);
  }
  // Releases every record of map (the map's pointers are stale afterwards).
  template <class R>
  void mapClean(RecordMap<R> map) {
    for (auto& e : map) delete e.second;
  }

  // The engine of the running operation on the working copy at destination
  // (and sourceDBFilePath), opened on first use; null with *rc set when a
  // database cannot be opened.
  // The working copy's frame ends the inserters' engine first: a copy put
  // back, removed or made anew is no longer the one the engine writes.
  void CreateDestDBtempPath(std::string destination) override;
  void CoverDestDB(std::string destination) override;
  void RemoveDestDBtempPath() override;

  corvane::CopyEngine* EngineFor(const std::string& destination, int* rc);
  // That engine if it runs on destination, else null (nothing is opened).
  corvane::CopyEngine* RunningEngine(const std::string& destination);
  // Releases the engine and its connections.
  void EndEngine();
  // Ends a merge operation's engine (and its connections) on every way out,
  // before the working copy is put back.
  struct EngineGuard {
    CMergeWhatsApp* merger;
    ~EngineGuard() { merger->EndEngine(); }
  };

 private:
  corvane::Status MergeWhole(corvane::MergeSession& session);
  corvane::Status RunWholeMerge(corvane::CopyEngine& engine);
  corvane::Status CheckStores(corvane::CopyEngine& engine) const;
  // The frame of MergeMessage and MergeChatSession: the argument checks
  // (refusal for an empty one, or a column table does not have), then into
  // on the working copy with the column quoted as the source spells it.
  using ChosenRowsMerge = corvane::Status (CMergeWhatsApp::*)(const CSQLiteDB&, const CSQLiteDB&,
                                                              const std::string&, const std::string&);
  int MergeChosenRows(std::string destination, std::string source, const std::string& column,
                      const std::string& value, int table, int refusal, ChosenRowsMerge into);
  // The finer merges on the working copy, after their argument checks.
  corvane::Status MergeMessagesInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                    const std::string& column, const std::string& value);
  corvane::Status MergeSessionsInto(const CSQLiteDB& dest, const CSQLiteDB& source,
                                    const std::string& column, const std::string& value);
  corvane::Status MergeBuiltMessageInto(corvane::MergeSession& session, const CSQLiteDB& dest,
                                        corvane::whatsapp::HostMessage& message);
  // The finer merges' own steps: the stores checked and every table they
  // touch prepared; the host's message inserted once its chat and sender are in.
  corvane::Status PrepareFinerMerge(corvane::CopyEngine& engine) const;
  corvane::Status InsertHostMessage(corvane::CopyEngine& engine, const corvane::whatsapp::HostMessage& message);
  // The finish of every finer merge (relinking, chat order, key counters)
  // with its progress values, and the run of a finer merge's plan that
  // reports the rows the destination refused.
  static corvane::Plan FinishingSteps();
  corvane::Status RunFinerMerge(corvane::FinerMerge& merge, const corvane::Plan& plan);
  int InsertRecordsOf(int table, const std::string& path, std::vector<int64_t*> keys);
  // The updaters' run on the engine of the working copy.
  int OnEngine(const corvane::PlanActions& actions);

  std::unique_ptr<corvane::MergeSession> session_;  // of the inserters and updaters
  std::unique_ptr<corvane::CopyEngine> engine_;
  std::string engineDest_;
  std::string engineSource_;  // the source the engine reads: a new one needs a new engine
};
