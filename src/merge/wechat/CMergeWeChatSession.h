// CMergeWeChatSession: merges WeChat's session list (session.db, table
// SessionAbstract: one row per conversation of the app's chat list, keyed by
// the contact's user name) from a source into a destination. Made by
// CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION).
//
// The whole merge reads the source (opened read-only) and the destination
// completely, then inserts every source session whose UsrName the destination
// lacks, in one transaction through one prepared statement, straight into the
// destination (no working copy). A new row arrives whole: every column the
// destination has that the source has too, with the source's stored value
// and storage class (a real stays a real, a text in an integer column stays
// that text); only a NULL time or count of the seven is written as 0. A failure leaves the destination as it was;
// a row that a constraint of the destination refuses is skipped. It reports
// no progress and cannot be stopped: it is short and all or nothing.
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

class CSQLiteDB;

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

// It stands on the store mergers' base for its paths, its exception wrapper
// and the record reader (fields by name); the insert statement is its own.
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
  // exist, in one transaction.
  int InsertSessionAbstract(std::string path, const WeChatSessionMap& sessions);
  // The source sessions whose key the destination lacks, in key order; the
  // result borrows the source's records.
  WeChatSessionMap MergeDBMap(const WeChatSessionMap& source,
                              const WeChatSessionMap& destination);
  // clean() and delete every record of the map, then empty it.
  void mapClean(WeChatSessionMap& sessions);

 private:
  // The same two steps on a connection the caller holds.
  int ReadSessions(const CSQLiteDB& db, const char* sql, WeChatSessionMap& sessions);
  int InsertSessions(const CSQLiteDB& db, const WeChatSessionMap& sessions);
  // The whole merge's insert: the source rows of the missing sessions, every
  // column the destination has that the source has too, each with its stored
  // value and storage class (a NULL count or time of the seven as 0).
  // *refused counts the rows a constraint or trigger of the destination refused.
  int CopySessionRows(const CSQLiteDB& source, const CSQLiteDB& dest,
                      const WeChatSessionMap& missing, long long* refused);
  corvane::Status CheckStores(const CSQLiteDB& dest, const CSQLiteDB& source) const;
};
