// CMergeWeChatSession: merges WeChat's session list (session.db, table
// SessionAbstract: one row per conversation of the app's chat list, keyed by
// the contact's user name) from a source into a destination. Made by
// CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION).
//
// The whole merge runs on the copy engine like the other mergers: the
// session list is one table description (SessionListTable), copied inside
// one merge session, in place, in one transaction on the destination
// (its write lock taken first, so no other writer can slip a session in
// between what the merge reads and what it writes). Every source session
// whose UsrName the destination lacks arrives whole: every column the
// destination has that the source has too, with the source's stored value
// and storage class (a real stays a real, a text in an integer column stays
// that text); only a NULL time or count of the seven is written as 0. A
// failure leaves the destination as it was; a row that a constraint or
// trigger of the destination refuses is left out and counted. It reports no
// progress and cannot be stopped: it is short and all or nothing.
//
//   CMergeBase* m = CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION);
//   int rc = m->MergeAllData("/dst/session/session.db", "/src/session/session.db");
//   delete m;
//
// Result codes: 0 when every missing session was inserted (or refused by a
// constraint or trigger: counted and logged, LastRefusedRows);
// MERGE_ERR_PARAM for an empty path or a file that does not exist (nothing
// is created); 26 for a file that is not a database, or not a session list
// (no SessionAbstract with a UsrName: an empty file, another app's), or a
// destination whose triggers call an SQL function this library does not
// provide; else SQLite's code of the open, read, insert or commit that
// failed (1 for a SessionAbstract without one of the other six columns, 5
// for a locked database). LastMergeError says why.
//
// Thread safety: one operation at a time; stopMerge does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "merge/engine/CStoreMerger.h"
#include "merge/engine/TableDesc.h"

class CSQLiteDB;

namespace corvane {
class CopyEngine;

namespace wechat {

// SessionAbstract as the copy engine sees it: keyed by UsrName (a row
// without one is never copied; of source rows sharing one, the first in
// rowid order), new rows under the rowid SQLite gives them, the six other
// columns needed on both sides, and CreateTime, unreadcount, ConIntRes1 and
// ConIntRes2 written as 0 where the source has NULL.
TableDesc SessionListTable();

}  // namespace wechat
}  // namespace corvane

// One row of SessionAbstract. Made with new (zero-filled by its initialisers);
// clean() frees the buffers, then the owner deletes the record. Integers keep
// all 64 bits; texts keep every byte (their length is recorded, since a text
// may hold zero bytes); a NULL text or blob is a null pointer.
struct STWeChatSession {
  char* UsrName = nullptr;          // malloc'ed, zero-terminated; never null in a map
  int64_t CreateTime = 0;           // NULL reads as 0
  int64_t unreadcount = 0;
  int64_t ConIntRes1 = 0;
  int64_t ConIntRes2 = 0;
  char* ConStrRes1 = nullptr;       // malloc'ed, zero-terminated; null for NULL
  size_t ConStrRes1Length = 0;      // bytes of ConStrRes1 before its terminating zero
  void* ConStrRes2 = nullptr;       // LengthPrefixedBlob (ValueCell.h); null for NULL

  // Frees the buffers (null afterwards); may run twice.
  void clean();
};

// Sessions by UsrName, ordered byte-wise; the map owns its records unless
// said otherwise.
typedef std::map<std::string, STWeChatSession*> WeChatSessionMap;

// It stands on the store mergers' base for its paths, its merge frame and
// its exception wrapper, on the copy engine for the merge and the inserts,
// and on the record reader (fields by name) for the reads.
class CMergeWeChatSession : public CStoreMerger {
 public:
  CMergeWeChatSession();

  // The session merge described above.
  int MergeAllData(std::string destination, std::string source) override;
  // The session list has no finer merges: these do nothing and return 0.
  int MergeMessage(std::string destination, std::string source, std::string a,
                   std::string b) override;
  int MergeChatSession(std::string destination, std::string source, std::string a,
                       std::string b) override;
  int MergeMessageData(std::string destination, std::string source, MessageFieldMap fields) override;
  // Does nothing: the merge cannot be stopped.
  void stopMerge() override;

  // Reads the sessions of the database at path (opened read-only) into
  // sessions; sql null means the default query of the seven columns (another
  // query must give the same seven columns, read by name, or MERGE_ERR_FAILED
  // and nothing is read). Rows whose
  // UsrName is NULL or empty are skipped; of rows sharing a UsrName the first
  // read is kept. On failure the rows read so far stay in sessions.
  int GetSessionAbstract(std::string path, const char* sql, WeChatSessionMap& sessions);
  // Inserts every session of the map into the database at path, which must
  // exist (else MERGE_ERR_PARAM, nothing created), in one transaction, the
  // seven fields by column name; a row a constraint or trigger of the
  // database refuses is passed over. 0, or the code of what failed, with
  // nothing inserted (LastMergeError says why).
  int InsertSessionAbstract(std::string path, const WeChatSessionMap& sessions);
  // The source sessions whose key the destination lacks, in key order; the
  // result borrows the source's records.
  WeChatSessionMap MergeDBMap(const WeChatSessionMap& source,
                              const WeChatSessionMap& destination);
  // clean() and delete every record of the map, then empty it.
  void mapClean(WeChatSessionMap& sessions);

 private:
  // The whole merge's steps, in the order they run, on one merge session.
  // *refused receives the rows the destination refused.
  corvane::Status MergeWhole(corvane::MergeSession& session, int64_t* refused);
  corvane::Status OpenStores(corvane::MergeSession& session, CSQLiteDB* dest, CSQLiteDB* source);
  corvane::Status CheckStores(corvane::CopyEngine& e) const;
  // InsertSessionAbstract's step, on the engine of a merge session.
  corvane::Status InsertRecords(corvane::CopyEngine& e, int table, const WeChatSessionMap& sessions);
  // GetSessionAbstract's reading, on a connection the caller holds.
  int ReadSessions(const CSQLiteDB& db, const char* sql, WeChatSessionMap& sessions);
};
