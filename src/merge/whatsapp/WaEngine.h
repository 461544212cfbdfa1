// WaEngine: the one machinery behind every WhatsApp merge operation.
//
// It copies rows of the nine merged tables (WaSchema.h) from a source store
// into a destination store (the working copy), table by table:
//
//   PrepareTable   reads both sides' column lists (by name) and the natural
//                  keys of the destination's rows;
//   CopyRows       inserts the source rows whose natural key the destination
//                  lacks, every column with the source's value, each row under
//                  the key SQLite gives it, references re-pointed by natural
//                  key (or NULL) where the referenced table is known already;
//   Relink         re-points the references left for later (to tables copied
//                  after the row, to the row's own table) and points existing
//                  parents at their new children;
//   RecomputeChatOrder  ZSORT, ZLASTMESSAGE (and ZLASTMESSAGEDATE) of the
//                  chats that received messages;
//   RaiseKeyCounters    Z_PRIMARYKEY.Z_MAX of the tables that received rows.
//
// Whole merges call CopyRows without a filter for every table in WaTable
// order. Finer merges may copy a chosen subset of source rows (RowFilter), in
// any order and several times per table: a reference to a row the destination
// had before, or that an earlier CopyRows inserted, is then found through the
// source row's natural key, looked up on demand.
//
// Natural keys that pass through a reference (a media item is keyed by its
// message) are held as the referenced row's key in the destination, which is
// the same for both sides once the referenced table has been copied; this
// keeps only integer maps for the big tables and needs no join.
//
// A step that fails leaves the engine's maps as they were mid-step: end the
// merge operation (its working copy is discarded) instead of going on.
//
// Ownership: the engine shares the two connections it is given (CSQLiteDB
// copies share one connection) and closes neither. Memory: the destination's
// natural keys of each prepared table, one integer per source and per
// destination key of the referenced tables, and the keys of the new rows.
// Not thread-safe; one merge operation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "merge/CSQLiteDB.h"
#include "merge/whatsapp/WaKeyMap.h"
#include "merge/whatsapp/WaSchema.h"

namespace corvane {
namespace whatsapp {

// The outcome of one step: 0, or a SQLite result code (or MERGE_ERR_*) with a
// short account of what failed.
struct [[nodiscard]] WaStatus {
  int code = 0;
  std::string what;
  bool ok() const { return code == 0; }
};

// A subset of a table's source rows: an SQL condition on the table's own
// columns (its alias is the table name) with positional parameters ("?") and
// their values. The text must be the program's own, or built from names
// checked against the table (QuoteColumnOf); values are always bound.
struct RowFilter {
  std::string where;
  SQLParams params;
};

class WaEngine {
 public:
  // dest: the working copy, open for writing; source: open read-only.
  WaEngine(CSQLiteDB dest, CSQLiteDB source);
  ~WaEngine();
  WaEngine(const WaEngine&) = delete;
  WaEngine& operator=(const WaEngine&) = delete;

  // Tunes the working copy's connection for one big writer (it is private to
  // the merge and thrown away on failure).
  WaStatus TuneWorkingCopy();

  // Column lists of both sides, checks that the merge finds what it needs, and
  // the destination's natural keys. Prepares the tables the key refers to
  // first. Idempotent. A required table missing on either side, or a needed
  // column missing, is SQLITE_ERROR; an optional table the source lacks is
  // skipped (every later call on it does nothing).
  WaStatus PrepareTable(int table);

  // Copies the source rows of table that the destination lacks: all of them,
  // or those filter selects. One transaction; a row refused by a constraint is
  // left out (no key, linked nowhere); any other failure returns its code
  // with the transaction rolled back.
  WaStatus CopyRows(int table, const RowFilter* filter = nullptr);

  // Re-points the references of the rows inserted into table that were left
  // for later, and points existing parents at these rows where they point at
  // no child. One transaction.
  WaStatus Relink(int table);

  // For every chat that received messages: its messages numbered 1..n in ZSORT
  // by ZMESSAGEDATE (ties: the earlier ZSORT, then Z_PK), ZLASTMESSAGE set to
  // the last of them and, when that changed, ZLASTMESSAGEDATE to its date.
  // Chats that received nothing keep every value.
  WaStatus RecomputeChatOrder();

  // Z_MAX of each table that received rows becomes the larger of its old value
  // and the table's highest Z_PK.
  WaStatus RaiseKeyCounters();

  // Whether table was skipped (an optional table the source lacks).
  bool Skipped(int table) const;
  // Destination keys of the rows inserted into table, in insertion order.
  const std::vector<int64_t>& InsertedKeys(int table) const;
  // The destination row of table with the same natural key as the source row
  // sourceKey (one there before, or inserted); 0 when there is none.
  int64_t DestKeyOfSourceRow(int table, int64_t sourceKey);

  // The destination row of table whose natural key is the single text key
  // (a message's stanza id, a chat's JID); 0 when there is none. Only for
  // tables keyed by one column of their own.
  int64_t DestKeyOfTextKey(int table, const std::string& key);

  // Inserts one row that the caller built rather than copied from the source
  // (a message the host describes): values by column name, of which the
  // destination's table takes those it has; Z_ENT is the entity's number
  // from Z_PRIMARYKEY. The row counts as inserted (chat order, key counters)
  // and its natural key as the destination's. *key = the key SQLite gave it.
  WaStatus InsertBuiltRow(int table, const std::vector<std::pair<std::string, SQLParam>>& values,
                          int64_t* key);

  // Frees the natural keys held for table (a whole merge is done with a table
  // once it has been copied and nothing is keyed through it).
  void ReleaseKeyIndex(int table);

  struct TableState;

 private:
  WaStatus Prepare(int table);
  WaStatus ReadLayout(int table, bool* skip);
  WaStatus ScanDestinationKeys(int table);
  WaStatus CheckEntity(int table);
  bool BuildKey(int table, const CSQLiteStatement& row, const int* keyCols, bool sourceSide,
                std::string* key);
  int64_t ResolveSourceRow(int table, int64_t sourceKey);
  WaStatus FillTempKeys(const char* table, const std::vector<int64_t>& keys);

  CSQLiteDB dest_;
  CSQLiteDB source_;
  std::vector<std::unique_ptr<TableState>> tables_;
};

}  // namespace whatsapp
}  // namespace corvane
