// CWechat: the merger of WeChat's messages and contacts, made by
// CMergeBase::MergeFactory(MERGE_TYPE_WECHAT).
//
// One side of a merge is two SQLite files named by one argument,
// "<messages>^#^#<contacts>" (WeChatNames.h): the message database
// MM.sqlite, with one table "Chat_<md5 of the user name>" per conversation,
// and the contact database WCDB_Contact.sqlite with the table Friend.
//
// MergeAllData(destination, source) merges every conversation of the
// source into both destination files, in a transaction on each, committed
// when the merge succeeded (the messages first: see CWechat.cpp):
//   - the source's conversations are its tables whose md5 is that of a
//     Friend user name, and the account owner's own conversation, found
//     through the Manifest.db of the iOS backup the source lies in
//     (WeChatOwner.h); a table of no known contact is not merged;
//   - a conversation's contact gets the source's Friend row (by column name,
//     every value in its stored type) when the destination has no row of
//     that user name; a table the destination lacks is made;
//   - a source message is added unless the destination's table of the same
//     name holds one with the same CreateTime, MesSvrID, Des and Type, read
//     as 64-bit integers (NULL as 0), and, when MesSvrID is 0 (a message
//     that never went through the server), the same Message text. Messages
//     are copied by column name, MesLocalID from the table's AUTOINCREMENT,
//     in the source's order, one transaction per table.
// MergeChatSession(destination, source, userName, unused) does the same for
// the one conversation of userName.
// MergeMessage(destination, source, userName, message) brings, of that one
// conversation, only the messages whose Message is message byte for byte
// (the same rule for what is new; equal ones of the source each arrive); a
// conversation the destination lacks gets its contact and table as above,
// once one of its messages arrives. MergeMessageData(destination, source,
// fields) adds the one message the host describes (CWechatSingleMessage.cpp)
// to the destination's table fields["MD5"], unless that table holds it by the
// same rule; a map without its six keys, with a null value or with an "MD5"
// that is no conversation table name is refused (10001) before anything is
// copied, a table the destination lacks fails the merge (10005).
//
// Progress: 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80,
// 85, 90, 95, 100 (MergeChatSession: 5 to 90); a stop request is honoured at
// each of them up to 90 (10005), and leaves both destination files as they
// were and nothing beside them; a stop seen after the commit is ignored.
//
// Result codes: 0; 10001 for a path pair that is empty, lacks "^#^#" or
// has an empty half (nothing is opened) or a destination that cannot be
// opened for writing (MergeChatSession: -10005); 6001 when a source cannot
// be opened (a source is read-only and never created) or is not a WeChat
// database of its half (an empty file, another app's, the halves swapped),
// 6002 when a destination file is not one, or its triggers call an SQL
// function this library does not provide (LastMergeError names the file);
// 10005 for a stop or a
// reading or writing step that failed (LastMergeError says which, where and
// SQLite's reason); SQLite's code when a commit failed
// (the file that failed keeps its old content). A merge that finds nothing
// to add returns 0 and leaves both files untouched. Rows the destination
// refuses (a constraint or a trigger) are left out, counted per table and
// logged (LastRefusedRows); a conversation whose contact it refuses is not
// made, and its messages wait for a later merge. Diagnostics go to standard
// output.
//
// Thread safety: one operation at a time; stopMerge from any thread.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "corvane/wechat.h"
#include "merge/db/CSQLiteDB.h"
#include "merge/engine/CStoreMerger.h"
#include "merge/frame/WorkingCopy.h"
#include "merge/engine/MergeSession.h"
#include "merge/wechat/WeChatOwner.h"

namespace corvane {
struct RowFilter;
class CopyEngine;
}

class CWechat : public CStoreMerger {
 public:
  // One contact.
  struct FriendData {
    std::string reserved;   // no operation sets it; carried along by copies
    std::string userName;   // Friend.userName; empty for the owner's pseudo-contact
    std::string remark;     // the three Friend columns a conversation merge reads,
    std::string chatRoom;   // not kept
    std::string headImage;
    std::string userTag;    // ksUserTag for the owner's pseudo-contact, else empty
  };
  // One message, its values as text, and its table.
  struct MessageChat {
    std::string CreateTime;
    std::string Message;
    std::string MesSvrID;
    std::string Status;
    std::string ImgStatus;
    std::string Des;
    std::string Type;
    std::string tableName;  // "Chat_" + 32 lower-case hexadecimal digits
  };
  // A message with its contact.
  struct ChatData {
    FriendData friendData;
    MessageChat messageChat;
  };
  // One conversation table. Its first element stands for the whole
  // conversation (its contact and tableName); the messages themselves stay
  // in the table and are streamed when it is written, so a merge holds one
  // element per conversation, not one per message.
  typedef std::vector<ChatData> Conversation;
  // A contact with the md5 naming its conversation table.
  struct FirendMD5 {
    std::string md5;
    FriendData friendData;
  };
  // One file listed by a backup manifest.
  typedef corvane::wechat::ManifestFile MBFileRecord;

  // Merge kinds of MergeData.
  enum : int { MERGE_KIND_ALL_DATA = 1, MERGE_KIND_CHAT_SESSION = 2, MERGE_KIND_MESSAGE = 3 };

  CWechat();
  ~CWechat() override;

  // The operations of CMergeBase, in its order.
  int MergeAllData(std::string destination, std::string source) override;
  int MergeMessage(std::string destination, std::string source, std::string userName,
                   std::string message) override;
  int MergeMessageData(std::string destination, std::string source,
                       MessageFieldMap fields) override;
  int MergeChatSession(std::string destination, std::string source, std::string userName,
                       std::string unused) override;
  void stopMerge() override;
  void SetDestDBFilePath(std::string pair) override;
  void SetSourceDBFilePath(std::string pair) override;
  void CreateDestDBtempPath(std::string pair) override;
  void RemoveDestDBtempPath() override;
  // The interface's form: puts both working copies back over the files of
  // pair, as CoverDestDB() does over those they were made of; a text that is
  // no pair, or a pair naming one file twice, puts nothing back
  // (LastCoverResult -1).
  void CoverDestDB(std::string pair) override;

  // Own operations, in this order.
  // Reads the conversation of userName on one side (0 source, 1 destination).
  virtual int ChatSeesion(std::string userName, int which);
  // The single-message work of MergeMessage (mode 0) and MergeMessageData
  // (mode 1).
  virtual int ChatsingularMsg(std::string message, int mode);
  // Closes the connections and empties the conversation lists.
  virtual void CleanData();
  // Puts both working copies back over the destination files, together.
  virtual void CoverDestDB();
  // Opens the connections and runs one merge kind.
  virtual int MergeData(int kind, std::string userName, std::string message);

  // Reading (CWechatReading.cpp). which: 0 the source, 1 the destination.
  int OpenWCDBSqlite(std::string messagePath, int which);
  int AnalysisUserDialog(std::vector<FriendData> contacts, int which, std::string messagePath);
  // Appends the WeChat contact databases a manifest lists (db 1: manifestDB;
  // 0: spareManifestDB, never opened), from its Files (kind 0) or a cloud
  // backup's download_file (kind 1): 1 after the read, SQLite's code when
  // the query fails, -1 for another db.
  int ReadWCDB_Contact(int db, std::vector<MBFileRecord>& records, int kind);
  // *value = column 0 of the query's first row as a 64-bit integer (0 when
  // there is no row); 1 when a row was read, 0 when none, MERGE_ERR_FAILED
  // when the query could not be prepared or run.
  int Sql_SelectID(std::string query, const SQLParams& params, int64_t& value,
                   const CSQLiteDB& db);
  int AnalysisMD5chatTable(std::list<std::string>& md5s, int which);
  int ProotMD5UserName(std::vector<FirendMD5> entries, std::list<std::string> md5s);
  // tableListed: the caller has just found the table in the schema, which
  // then is not asked again (a thousand tables cost a query each).
  int ManageChatNote(std::string md5, FriendData contact, std::string tableMd5, bool tableListed = false);

  // Writing (CWechatWriting.cpp).
  int InsertMD5OldTable();
  int EstimateData();
  // Runs one statement of the program's own on the destination's message
  // (0) or contact (1) working copy: 101 (done) on success, 0 when it could
  // not be prepared.
  int Sql_CreateTable(std::string statement, int which);

 protected:
  std::vector<Conversation> destConversations;
  std::vector<Conversation> sourceConversations;
  // What the reading is reading, which says where a conversation it finds
  // goes (ManageChatNote).
  enum class Reading {
    kNothing,
    kSource,       // the source's conversations
    kDestination,  // the destination's
    kPartners,     // the destination's partners of unpaired source conversations
  };
  Reading reading_ = Reading::kNothing;
  CSQLiteDB spareManifestDB;  // never opened
  CSQLiteDB destContactDB;
  CSQLiteDB destMessageDB;
  CSQLiteDB manifestDB;
  CSQLiteDB sourceContactDB;
  CSQLiteDB sourceMessageDB;
  std::string destMessageDBPath;
  std::string sourceMessageDBPath;
  std::string destMessageDBtempPath;
  std::string destMessageDBtempFolder;
  std::string destContactDBPath;
  std::string sourceContactDBPath;
  std::string destContactDBtempPath;
  std::string destContactDBtempFolder;
  // (The stop flag is CStoreMerger's stopFlag.)
  MessageFieldMap messageFields;

 private:
  // The frame of the entry points: the pairs checked, both destination
  // files opened in place in a transaction each, MergeData of kind, the
  // commit (messages first), the clean-up, with each one's progress.
  int RunMerge(const std::string& destination, const std::string& source, int kind,
               const std::string& userName, const std::string& message);
  // The Friend rows of heads' contacts that the destination lacks (copied
  // in one transaction; the owner has none) and the conversation tables it
  // lacks (made): what a source conversation needs before its messages can
  // arrive. 0 or 10005.
  int AddContactsAndTables(const std::vector<ChatData>& heads);
  // Copies the source messages of conversation table name (those filter
  // selects) that the destination's table of that name lacks, in one
  // transaction; *inserted = how many. 0 or 10005.
  int CopyMessages(const std::string& name, const corvane::RowFilter* filter, size_t* inserted);
  // Of tables (the engine's ids), those whose keys other connections to the
  // destination's messages, opened in *readers, can read ahead of their
  // copies; none (and no reader) where they would not see them as the
  // merge's connection does.
  std::vector<int> TablesToReadAhead(const std::vector<std::string>& tables, const std::vector<int>& ids,
                                     std::vector<CSQLiteDB>* readers);
  // After messages copied the rows of table: logs and notes the rows the
  // destination refused, and whether anything was written.
  void NoteCopied(const corvane::CopyEngine& messages, int table);
  // Whether the four files are WeChat's message and contact databases, and
  // the destination's triggers call only functions this library provides,
  // before anything is written: else 6001 (a source) or 6002 (a
  // destination), the reason noted.
  int CheckStores();
  // After friends copied the contacts of names into table (Friend): logs and
  // notes the rows the destination refused, and keeps the conversation
  // tables of those contacts in contactRefused_. 0 or 10005.
  int NoteRefusedContacts(const corvane::CopyEngine& friends, int table, const std::vector<std::string>& names);
  // The single-message work (CWechatSingleMessage.cpp). *chosen = the heads
  // of the source conversations with a message whose text is message, in
  // ascending order of their tables; then their messages of that text that
  // the destination lacks are copied (MergeMessage). AddBuiltMessage adds
  // the message messageFields describes (MergeMessageData). 0 or 10005.
  int ChooseConversationsWithText(const std::string& message, std::vector<ChatData>* chosen);
  int CopyMessagesWithText(const std::vector<ChatData>& chosen, const std::string& message);
  int AddBuiltMessage();
  // Opens both destination files of pair in session_, each in its
  // transaction (messages first, the order of the commits).
  corvane::Status BeginInPlace(const std::string& pair);
  // Rolls back what did not commit, closes every connection, ends session_.
  void EndSession();
  // Puts the working copies back over these files, the messages first.
  void PutBackCopies(const std::string& messages, const std::string& contacts);
  CSQLiteDB& ContactDB(int which);
  CSQLiteDB& MessageDB(int which);
  // A step that failed: notes why (LastMergeError) and gives code. The
  // first failure of an operation is its cause; what fails after it only
  // follows from it, so a reason already noted is kept.
  int FailWith(int code, const corvane::Status& why);
  // FailWith 10005, the code of every failure of the merge after its checks.
  int Aborted(const corvane::Status& why);
  // 14 when a file of either pair names something other than a regular
  // file (nothing is then opened), else 0.
  int RefuseUnopenablePairs(const std::string& destination, const std::string& source);
  // db's last failure, as what doing failed with: for the calls that answer
  // only that they failed (Sql_SelectID, Sql_CreateTable).
  static corvane::Status FailureOf(const CSQLiteDB& db, const std::string& doing);
  // *exists = whether db has the table (or a view) named table.
  static corvane::Status TableExists(const CSQLiteDB& db, const std::string& table, bool* exists);
  // *has = whether the destination's Friend holds a row of userName.
  corvane::Status DestHasContact(const std::string& userName, bool* has);
  // A step's result as a plan takes it: 0 is done, any other code a failure of what.
  static corvane::Status StepResult(int rc, const char* what);
  // MergeData's steps: the source's conversations (all of them, or the one
  // of userName), the destination's, then the writing of kind.
  corvane::Status ReadSourceConversations(int kind, const std::string& userName);
  corvane::Status ReadDestinationConversations(int kind, const std::string& userName);
  corvane::Status WriteMerge(int kind, const std::string& message);

  // Every connection of the merge operation under way (the destination's
  // two files in their transactions, or the host's working copies); null
  // between operations.
  std::unique_ptr<corvane::MergeSession> session_;
  // The name the destination's contact database is ATTACHed under on the
  // messages' connection (destContactDB is then that connection), "" while
  // it has a connection of its own.
  std::string contactsSchema_;
  // Friend as statements on destContactDB name it.
  std::string DestFriend() const;
  // The working copies CreateDestDBtempPath made (contacts, messages).
  std::vector<corvane::WorkingCopy> hostCopies_;
  // Whether the operation under way wrote anything (else nothing is put back).
  bool wrote_ = false;
  // The conversation tables of the operation under way that are not made
  // because the destination refused their contact's Friend row: their
  // messages wait for a later merge.
  std::set<std::string> contactRefused_;
  // The result of the last CoverDestDB: 0, or the code of the failed copy back.
  int coverResult_ = 0;
  // The mode of ChatsingularMsg that MergeData's single-message kind runs:
  // 1 (the message messageFields describes) during MergeMessageData, else 0.
  int singularMode_ = 0;
};
