// The copy engine's state of one table, and what its source files share
// (internal to CopyEngine*.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "merge/engine/CopyEngine.h"
#include "merge/engine/KeyIndex.h"
#include "merge/engine/PkMap.h"
#include "merge/engine/RowsByKey.h"

namespace corvane {

// destIndex values besides real keys: a source row with this natural key was
// refused; kPendingBase - i marks the i-th new row of a copy under way; 0 (as
// after a row left out for a missing required parent) is free again.
constexpr int64_t kRefused = -1;
constexpr int64_t kPendingBase = -2;

struct SourceKeys;

struct CopyEngine::TableState {
  TableDesc desc;
  bool prepared = false;
  bool skipped = false;
  // The keys of both sides (kScan) were read, or are being read ahead.
  bool keysTaken = false;
  // Every keyed source row's destination key is in srcToDst (a copy of the
  // whole table ran): a source key missing there has no destination row.
  bool complete = false;

  std::vector<std::string> srcCols, dstCols;
  std::vector<std::string> dstTypes;     // the destination's declared types, by dstCols
  std::vector<std::string> dstMustWrite;  // the destination's columns NOT NULL without a default
  // A destination column an insert must write but this merge has no value
  // for (the source lacks it, or it is left out): "" when none.
  std::string unwritable;
  std::string srcRowidAlias, dstRowidAlias;  // the column that is the rowid, "" when none
  std::string quotedName;
  // The name as the destination's statements write it (with its schema).
  std::string dstName;
  // The row key: how each side's statements select it, and the name the
  // destination's inserts and updates use ("rowid" or a quoted column).
  std::string srcKey, dstKey;
  std::string dstKeyName;  // the destination's key column, "" for an implicit rowid
  // "<srcKey> = ?" finds the source's row by itself (the rowid, or a
  // unique key): chosen rows are then read a key at a time.
  bool srcKeySeeks = false;
  // The source's highest key (where srcKeySeeks), once read.
  bool srcMaxKeyRead = false;
  int64_t srcMaxKey = 0;

  struct Part {
    std::string srcExpr, dstExpr;
    int parent = -1;  // -1: a stored value
    bool mayBeEmpty = false;
    // The destination column's affinity, which a source value takes as it
    // goes in ('n' numeric, 't' text, 0 none): a source's '5' is the
    // destination's 5 once copied, so it is compared as 5.
    char affinity = 0;
    // KeyPart::Integer: the expressions cast the column, which the reads of
    // every key (srcRead, dstRead) select as stored; either way the part is
    // read back with sqlite3_column_int64, which converts as CAST does.
    bool integer = false;
    std::string srcRead, dstRead;
  };
  std::vector<Part> parts;  // the key parts both sides have

  struct Ref {
    int parent;  // -1: a table the merge does not copy
    int dstCol;  // the column in dstCols, -1 when the destination lacks it
  };
  std::vector<Ref> refs;  // by desc.references index

  enum class Slot { Copy, Entity, Ref, None };
  struct Column {
    Slot kind;
    int srcCol;                 // in srcCols; -1 for a column written from an expression
    int ref;                    // desc.references index for Slot::Ref
    NoneValue none;             // what Slot::None writes
    const ValueTransform* fn;   // Slot::Copy: set for the copy under way
    std::string name;           // the column its transform is named by
    const RowValueTransform* rowFn = nullptr;  // Slot::Copy: set for the copy under way
    int otherSel = -1;                         // the select's column rowFn reads, -1 for none
  };
  std::vector<Column> columns;  // the inserted columns after the key, in dstCols order
  std::string insertSql;
  std::string selectSql;        // the key, then each inserted column's source column, from a key on
  std::string selectOneSql;     // the same of one key
  std::vector<std::pair<std::string, ValueTransform>> transforms;
  struct RowTransform {
    std::string column, other;
    RowValueTransform fn;
  };
  std::vector<RowTransform> rowTransforms;
  std::string insertOrder;      // SetInsertOrder's expression, "" for key order

  // The key rule's counter: Z_PRIMARYKEY's Z_MAX (and Z_ENT) or sqlite_sequence's seq.
  bool haveEntity = false;
  int64_t entity = 0;
  bool haveCounter = false;
  int64_t counter = 0;

  KeyIndex destIndex;  // natural key -> destination key
  PkMap destCanon;  // destination key -> destination key of the first row with its natural key
  // destIndex holds every destination row's natural key (else only those
  // looked up, KeyLookup::kProbe, and those inserted; a key looked up and
  // not found is filed as 0).
  bool scanned = false;
  // The destination rows sharing a natural key, by its first row, where
  // there are several (the rows a child's key through this table may name).
  std::unordered_map<int64_t, std::vector<int64_t>> sharers;
  // kProbe: the lookup statements by the kinds of the key's values, how many
  // lookups ran, and how many may run before the keys are read whole.
  std::map<std::string, std::unique_ptr<CSQLiteStatement>> probes;
  size_t probeCount = 0;
  int64_t probeBudget = -1;  // -1: not known yet
  PkMap srcToDst;   // source key -> destination key of the row with the same natural key

  std::vector<int64_t> inserted;
  int64_t refused = 0;  // source rows the destination refused (a constraint or a trigger)
  struct Deferred {
    int64_t childKey;
    int ref;
    int64_t sourceValue;
  };
  std::vector<Deferred> deferred;
  struct Link {
    int64_t childKey;
    int ref;
    int64_t parentKey;
  };
  std::vector<Link> links;  // resolved references whose parent points back

  CSQLiteStatement keyLookup;  // the natural key of one source row, for on-demand resolution
  // New source rows that repeat the natural key of a lower source key: the
  // lower one stood for it. Of two rows of a child whose key is that of
  // such a parent (the media items of two messages of one stanza id), the
  // one of the row that stood comes.
  std::unordered_set<int64_t> shadowed;
  CSQLiteStatement parentLookup;  // a source row's references that are key parts
  // The source rows' natural keys, read beside the destination's (a whole
  // copy of the table takes them instead of reading them again).
  std::unique_ptr<SourceKeys> sourceKeys;
};

// A table's keyed source rows as a whole copy reads them: each row's key,
// natural key (bytes[ends[i-1], ends[i])) and its hash, in the order read.
// Read before the tables a key part refers to were copied, a row's key holds
// the source's reference in each such part (at refAt[i * refParts + j] in
// the row's bytes), to be replaced by the destination row once known; the
// hashes then come later.
struct SourceKeys {
  std::vector<int64_t> rowKeys;
  std::vector<uint64_t> hashes;
  std::vector<size_t> ends;
  std::string bytes;
  size_t refParts = 0;
  std::vector<uint32_t> refAt;
};

// The source's connection lent to the thread that reads its keys ahead, a
// batch of rows at a time: the copies take it back in between for their
// inserts, and never use it while the reader does.
struct SourceGate {
  std::mutex m;
  std::condition_variable cv;
  bool copyWants = false;  // a copy waits for the connection
  bool copyHas = false;
  bool readerHas = false;
  void ReaderEnter() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return !copyWants && !copyHas; });
    readerHas = true;
  }
  void ReaderLeave() {
    std::lock_guard<std::mutex> lock(m);
    readerHas = false;
    cv.notify_all();
  }
  void CopyEnter() {
    std::unique_lock<std::mutex> lock(m);
    copyWants = true;
    cv.wait(lock, [this] { return !readerHas; });
    copyWants = false;
    copyHas = true;
  }
  void CopyLeave() {
    std::lock_guard<std::mutex> lock(m);
    copyHas = false;
    cv.notify_all();
  }
};

// The reading ahead of CopyEngine::ReadAhead: the tables in order, which of
// them each side has read, and what each read came to. Each side's threads
// take the tables in turn, one connection each. The copies move the window
// (at most kWindow tables past the one being copied are read).
struct CopyEngine::Ahead {
  static constexpr size_t kWindow = 6;
  std::vector<int> tables;
  std::unordered_map<int, size_t> position;  // table -> its place in tables
  std::vector<CSQLiteDB> readers;  // of the destination, a thread each
  std::vector<CSQLiteDB> twins;    // of the source beside its own connection, a thread each
  std::mutex m;
  std::condition_variable cv;
  size_t copying = 0;  // the place of the table being copied
  size_t prepared = 0;  // the tables whose layouts are read, from the first
  std::vector<char> destRead, sourceRead;  // by place: that side is done with it
  std::vector<Status> destStatus, sourceStatus;
  std::atomic<bool> cancel{false};
  // The memory of released key indexes, for the tables read next.
  std::vector<KeyIndex> spare;
  SourceGate gate;
  std::vector<std::thread> threads;
};

// The source rows a copy inserts: their keys in scan order, their natural
// keys, later rows repeating a new row's natural key, and what each got.
struct NewRows {
  bool chosen = false;  // by a filter, not the whole table
  std::vector<int64_t> keys;
  std::vector<std::string> naturalKeys;
  std::vector<std::pair<int64_t, size_t>> duplicates;  // (source key, index of the first)
  std::vector<int64_t> assigned;                       // destination key, 0 while none
};

// Rows read from a statement whose natural keys are looked up in a key index
// a batch at a time: the index's slots and keys are fetched for the whole
// batch first, then each row is handled in the order it was read.
struct KeyBatch {
  static constexpr size_t kSize = 32;
  struct Row {
    int64_t rowKey = 0;
    std::string key;
    uint64_t hash = 0;
  };
  Row rows[kSize];
  size_t size = 0;
  bool Full() const { return size == kSize; }
  // Hashes the batch's keys (unless hashed already) and asks the CPU for
  // their slots, then their bytes.
  void Fetch(const KeyIndex& index, bool hashed = false) {
    for (size_t i = 0; i < size; ++i) {
      if (!hashed) rows[i].hash = KeyIndex::HashOf(rows[i].key);
      index.Prefetch(rows[i].hash);
    }
    for (size_t i = 0; i < size; ++i) index.PrefetchKey(rows[i].hash);
  }
};

// The source rows of a table that a filter selects, through a statement
// "<select> from <table> ...": the rows of chosen keys each by its key (in
// key order) where the key finds its row, else in one statement (ordered
// by orderBy, "" for SQLite's order).
class FilteredRows {
 public:
  // dense: the keys are so many of the table's that one statement over them
  // costs no more than a scan of the table, whatever its plan.
  int Prepare(const CSQLiteDB& db, const CopyEngine::TableState& st, const std::string& select,
              const RowFilter* filter, bool dense, const std::string& orderBy = "");
  int Step() { return byKey_ ? rows_.Step() : q_.Step(); }
  const CSQLiteStatement& Row() const { return byKey_ ? rows_.Row() : q_; }

 private:
  bool byKey_ = false;
  RowsByKey rows_;
  CSQLiteStatement q_;
};

// References of the row being bound: left for Relink, and resolved ones whose
// parent points back.
struct RowLinks {
  std::vector<CopyEngine::TableState::Deferred> deferred;
  std::vector<CopyEngine::TableState::Link> links;
};

namespace engine_detail {

int FindColumn(const std::vector<std::string>& columns, const std::string& name);
std::string Quote(const std::string& name);

// One stored value, as a statement column or a bound value holds it.
struct StoredValue {
  int type;  // SQLITE_INTEGER, _FLOAT, _TEXT, _BLOB, _NULL
  int64_t i;
  double d;
  const char* data;
  size_t n;
};
StoredValue ValueOf(const CSQLiteStatement& row, int col);
StoredValue ValueOf(const SQLParam& value);
// Appends one stored value to a natural key; false when it gives no key (an
// empty value in a part that may not be empty).
bool AppendStoredPart(std::string* key, const StoredValue& v, bool mayBeEmpty, bool composite);
// Appends a reference part: the referenced row's canonical destination key.
void AppendRowPart(std::string* key, int64_t canon, bool composite);
// Whether a reference's source value stands for no row.
bool IsNone(const StoredValue& v, NoneValue none);
// The value a reference to no row is written as.
SQLParam NoneParam(NoneValue none);

}  // namespace engine_detail
}  // namespace corvane
