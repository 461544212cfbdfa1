// CMergeMessage: the merger of the iOS Messages store (sms.db), made by
// CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES).
//
// MergeAllData(destination, source) adds to the destination, in one
// transaction, every handle, chat, attachment and message of the source that
// it lacks (by natural key, MessagesTables.h), in the destination's schema
// generation (columns by name, dates between seconds and nanoseconds), with
// new ROWIDs from SQLite above the table's highest ROWID and its
// sqlite_sequence, the join rows of the source whose two rows the
// destination then has, the new messages pointed at the destination's
// handles, and the chats and messages given the destination's own account
// ids; it commits only when all of that succeeded. Progress: 6,
// 9, 12, 15, 18, 25, 30, 35, 40, 80, 100; a stop request is honoured at the
// stop points after 6, 9, 12, 15, 18, after the join reads, after 25, 30, 35
// and 80 (10005, the destination as it was). It logs one line when a whole
// merge begins and one when it ends (result and processor time), never a
// message's content, a handle or a number. Every operation first checks
// both stores: one without a message table (an empty file, another app's
// database) or a destination whose triggers call an SQL function this
// library does not provide is refused with 26 (the two chosen-row merges:
// 10001) before anything is written, LastMergeError naming the file and the
// table or function. Rows the whole merge's destination refuses are left
// out, counted per table and logged (LastRefusedRows).
//
// The finer merges (MessagesFinerMerges.cpp) copy a chosen set instead, on
// the same descriptions, with what its references need brought along:
// MergeMessage(destination, source, column, value) the source's messages
// whose column of table message equals value, with every chat their join
// rows name (and its members), their senders and their attachments;
// MergeChatSession(...) the chats whose column of table chat equals value,
// with their members, messages (in date order), senders and attachments;
// MergeMessageData(destination, source, fields) one message the host
// describes (MessagesHostMessage.h), in its one-to-one, group or contact
// chat. The column must be one of the table's own (else nothing matches) and
// the value is always bound. A row is new when the destination lacks its
// natural key, whatever column chose it. Results: 0; -10002 when every
// chosen message (chat) is there; -10003 when the source has none; 10005
// for a stop; 10001 for an empty argument or a destination that cannot be
// opened for writing (in the
// two chosen-row merges also for a store that cannot be opened); a SQLite
// code otherwise. Every result but 0 leaves the destination as it was.
// Progress: MergeMessage 15; MergeChatSession 5, 10, 15, 40, 75, 100;
// MergeMessageData 5, 15; each value but 10 and 100 followed by a stop test.
//
// It is the seven table descriptions of MessagesTables.h and the account
// repair on the copy engine (engine/CopyEngine.h), run in a merge session
// (engine/MergeSession.h) whose every connection has the stand-ins of the
// phone's SQL functions (PhoneFunctions.h), as a list of steps
// (engine/CStoreMerger.h). The readers (Get*), inserters (Insert*) and
// repairs (UpDataMGHandle, UpdataChatAccoutID) are thin entry points onto the
// same machinery for the finer merges, on the two connections
// destConnection (the working copy) and sourceConnection, which
// PrepareInitDB opens.
//
// Thread safety: one operation at a time; stopMerge from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "merge/db/MessageSQLite.h"
#include "merge/engine/CStoreMerger.h"
#include "merge/engine/CopyEngine.h"
#include "merge/messages/CDBRecordData.h"
#include "merge/messages/MessageJoinRecords.h"

namespace corvane {
namespace messages {
struct HostMessage;
}  // namespace messages
}  // namespace corvane

class CMergeMessage : public CStoreMerger {
 public:
  // One table's records: natural key -> (column name -> value cell), the
  // cells belonging to the CDBRecordData they were read into.
  using RecordMap = std::map<std::string, std::map<std::string, void*>>;

  CMergeMessage();
  ~CMergeMessage() override;

  int MergeAllData(std::string destination, std::string source) override;
  int MergeMessage(std::string destination, std::string source, std::string column,
                   std::string value) override;
  int MergeMessageData(std::string destination, std::string source, MessageFieldMap fields) override;
  int MergeChatSession(std::string destination, std::string source, std::string column,
                       std::string value) override;

  // The Messages merger offers the host no candidate lists: both are empty.
  virtual RecordMap GetChatsessionMergeData();
  virtual RecordMap GetMessageMergeData();

  // Readers. path chooses the connection: destDBtempPath the working copy's,
  // sourceDBFilePath the source's; any other path reads nothing and gives
  // SQLITE_MISUSE (21). sql null reads the whole table, else a query of the
  // table's rows (any column order) with params for its "?". The table
  // readers fill record (MessagesReaders.h); the join readers add records to
  // joins, which the caller frees (mapClean). Result: SQLite's code.
  virtual int GetSMSMessage(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record);
  virtual int GetChatsession(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record);
  virtual int GetAttachment(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record);
  virtual int GetHandles(std::string path, const char* sql, const SQLParams& params, CDBRecordData* record);
  virtual int GetChatHandleJoin(std::string path, const char* sql, const SQLParams& params, ChatHandleJoinMap& joins);
  virtual int GetChatMessageJoin(std::string path, const char* sql, const SQLParams& params,
                                 ChatMessageJoinMap& joins);
  virtual int GetMsgAttachmentJoin(std::string path, const char* sql, const SQLParams& params,
                                   MessageAttachmentJoinMap& joins);
  // The highest ROWID of "message", "chat", "attachment" or "handle" in the
  // working copy: 0 when the table is empty or missing, -1 for another name
  // or when it cannot be read.
  virtual int64_t GetTableMaxZPK(const char* table);
  // The whole merge on destConnection and sourceConnection (opened on
  // destDBtempPath and sourceDBFilePath when they are not open).
  virtual int MergeData();

  // The entries of source whose key destination lacks (pointing at source's cells).
  RecordMap MergeDBMap(RecordMap source, RecordMap destination);
  // Copies the source rows behind records (their "ROWID" cells, as read from
  // the source) into table of the working copy, whole, converted to its
  // generation, references re-pointed; each record's "ROWID" cell then holds
  // the destination ROWID of the row with its natural key (0 when a
  // constraint refused it). 0, or the code that ended the copy (nothing of it
  // is kept then).
  int InsertMessage(RecordMap& records, const char* table);
  // Insert join rows between destination ROWIDs (fields 3 and 4; a
  // chat_message_join row also takes its message's date); rows with an end of
  // 0 or less, and rows already there, are passed over. 0 or SQLite's code.
  int InsertChatHandleJoin(ChatHandleJoinMap& joins);
  int InsertChatMsgJoin(ChatMessageJoinMap& joins);
  int InsertMsgAttachmentJoin(MessageAttachmentJoinMap& joins);
  // Points the handle_id and other_handle of the working copy's messages
  // with these keys (guids) at the destination's handle with the id and
  // service of the source message's handle, or 0 when it has none. One
  // transaction; 0 or SQLite's code.
  int UpDataMGHandle(RecordMap messages);
  // The account_id of the working copy's first chat of the service SMS /
  // iMessage (each left unchanged when there is none). Returns SQLite's code.
  int GetChatAccoutID(std::string& sms, std::string& iMessage);
  // Gives every chat of a service the account id (when not empty) and every
  // message of it that account_guid, and sets has_dd_results to 0 in every
  // message. One transaction; 0 or SQLite's code.
  int UpdataChatAccoutID(std::string sms, std::string iMessage);
  // Stores both paths, makes the working copy of destination and opens
  // destConnection on it and sourceConnection on source (read-only).
  // MERGE_ERR_PARAM without a working copy, else SQLite's code of an open.
  int PrepareInitDB(std::string destination, std::string source);
  // Closes both connections (and the engine of the finer steps).
  void CloseConnections();
  // Both close the connections first: they are on the copy being removed or
  // replaced, and a later MergeData opens its own on the new copy.
  void CreateDestDBtempPath(std::string destination) override;
  void RemoveDestDBtempPath() override;
  // Another source closes them too: they read the source they were opened on.
  void SetSourceDBFilePath(std::string path) override;

  // Deletes every record of a join map (the map's pointers are stale afterwards).
  template <class T>
  void mapClean(std::map<std::string, T*> joins) {
    for (auto& e : joins) delete e.second;
  }

 protected:
  MessageSQLite destConnection;    // the working copy
  MessageSQLite sourceConnection;  // the source, read-only

 private:
  // MergeData's work, without clearing the stop flag (MergeAllData cleared
  // it on entry: a stop asked for since then is honoured).
  int RunMergeData();
  corvane::Status WholeMerge();
  corvane::Status CheckStores(const CSQLiteDB& dest, const CSQLiteDB& source, int code) const;
  // Runs merge on destConnection (destDBFilePath, in the session's
  // transaction) and sourceConnection, opened in a session of its own that
  // commits when merge succeeded. An open that fails gives its code, or
  // openFailure when that is not 0.
  int OnWorkingCopy(const std::function<corvane::Status()>& merge, int openFailure = 0);
  // The finer merges' own steps (MessagesFinerMerges.cpp).
  using ChosenRowsMerge = corvane::Status (CMergeMessage::*)(const std::string& column, const std::string& value);
  int MergeChosen(std::string destination, std::string source, const std::string& column, const std::string& value,
                  ChosenRowsMerge merge);
  corvane::Status MergeChosenMessages(const std::string& column, const std::string& value);
  corvane::Status MergeChosenChats(const std::string& column, const std::string& value);
  corvane::Status MergeHostMessage(const corvane::messages::HostMessage& message);
  // The account repair (UpdataChatAccoutID with the destination's ids read
  // before the merge) as an after-merge hook of e; with when, only once
  // *when is true.
  void AddAccountRepair(corvane::CopyEngine& e, const std::string& sms, const std::string& iMessage,
                        const bool* when = nullptr);
  // A whole merge writes the repair's values into the rows it copies, so the
  // repair has no new row to write again.
  void WriteRepairedAccounts(corvane::CopyEngine& e, const std::string& sms, const std::string& iMessage);
  // Opens both connections in session_ (working copy, read-only source).
  int OpenConnections(const std::string& workingCopy, const std::string& source);
  CSQLiteDB* ConnectionFor(const std::string& path);
  int ReadTable(const std::string& path, const char* table, const char* sql, const SQLParams& params,
                CDBRecordData* record);
  // The engine of the finer steps on the two connections, made on first use.
  corvane::CopyEngine* Engine(int* rc);

  std::unique_ptr<corvane::MergeSession> session_;  // of PrepareInitDB / MergeData on its own
  std::unique_ptr<corvane::CopyEngine> engine_;
  corvane::Status lastStatus_;  // of the last MergeData, with what failed
};
