// CopyEngine: the one machinery behind every store merge. It copies the rows
// of described tables (TableDesc.h) from a source store into a destination
// store (in the merge's transaction), table by table:
//
//   PrepareTable  reads both sides' column lists (by name), checks what the
//                 description needs, reads the key counter and (KeyLookup::
//                 kScan) the natural keys of the destination's rows, and
//                 beside them, on a second thread, the source's;
//   CopyRows      inserts the source rows whose natural key the destination
//                 lacks, every column both sides have with the source's value
//                 (through a transform where one is set), each row under the
//                 key SQLite gives it, references re-pointed by natural key
//                 where the referenced table is known already;
//   Relink        re-points the references left for later (to tables copied
//                 after the row, to the row's own table) and points existing
//                 parents at their new children;
//   RunAfterMergeHooks  the merger's own steps (a chat order, an account repair);
//   RaiseKeyCounters    Z_MAX / sqlite_sequence of the tables that received rows.
//
// A whole merge calls CopyRows without a filter for every table in order.
// Finer merges copy chosen subsets (RowFilter, or Selection.h), in any order
// and several times per table: a reference to a row the destination had
// before, or that an earlier CopyRows inserted, is then found through the
// source row's natural key, looked up on demand; a failed lookup ends the
// operation with its code like any other failed statement.
//
// Natural keys that pass through a reference (a media item is keyed by its
// message) are held as the referenced row's key in the destination, which is
// the same for both sides once the referenced table has been copied; this
// keeps only integer maps for the big tables and needs no join.
//
// A step that fails leaves the engine's maps as they were mid-step: end the
// merge operation (its transaction is rolled back) instead of going on.
//
// A finer merge (KeyLookup::kProbe) reads no table whole: each natural key it
// meets is looked up in the destination where it is needed, through the
// table's indexes on the key's columns, and what was found is kept.
//
// Ownership: the engine shares the two connections it is given (CSQLiteDB
// copies share one connection; a MergeSession owns them) and closes neither;
// end it before the session puts its files back. While a table is prepared,
// the source's connection is used by the engine's second thread alone. Memory: the destination's
// natural keys of each prepared table (kProbe: those looked up), one integer
// per source and per destination key of the referenced tables, the keys
// of the new rows and (kScan) the source's natural keys of each table from
// its preparation to its copy.
// Not thread-safe; one merge operation at a time.
//
//   CopyEngine e(dest, source);
//   int chats = e.AddTable(ChatsDesc()), messages = e.AddTable(MessagesDesc());
//   for (int t : {chats, messages}) if (Status s = e.CopyRows(t); !s.ok()) return s;
//   for (int t : {chats, messages}) if (Status s = e.Relink(t); !s.ok()) return s;
//   if (Status s = e.RunAfterMergeHooks(); !s.ok()) return s;
//   return e.RaiseKeyCounters();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/db/Status.h"
#include "merge/engine/TableDesc.h"

namespace corvane {

// A subset of a table's source rows: the rows of chosen keys, an SQL
// condition on the table's own columns (its alias is the table name) with
// positional parameters ("?") and their values, or both. The text must be
// the program's own, or built from names checked against the table
// (CSQLiteSchema::QuoteColumnOf); values are always bound.
struct RowFilter {
  RowFilter() = default;
  RowFilter(std::string condition, SQLParams values) : where(std::move(condition)), params(std::move(values)) {}

  std::string where;
  SQLParams params;
  // When set, only the rows whose own key (SourceKey) is one of these, each
  // looked up by its key whatever the source's statistics say (RowsByKey.h);
  // a key listed twice is one row, an empty list selects nothing.
  bool byKeys = false;
  std::vector<int64_t> keys;

  static RowFilter OfKeys(std::vector<int64_t> keys) {
    RowFilter f;
    f.byKeys = true;
    f.keys = std::move(keys);
    return f;
  }
};

// A bound JSON array of keys, for "<column> in (select value from
// json_each(?))": the rows of any number of values of a column in one
// statement (the rows of chosen keys: RowFilter::OfKeys).
SQLParam JsonKeys(const std::vector<int64_t>& keys);
extern const char* const kInJsonKeys;  // " in (select value from json_each(?))"

class SideThread;
class KeyIndex;

// How the destination's natural keys of a table are found.
enum class KeyLookup {
  // All of them read into memory when the table is prepared: a whole merge,
  // which meets every source row.
  kScan,
  // Each one looked up in the destination when it is first needed (a prepared
  // statement per table on the key's columns, which an index on them serves;
  // a key part made of an expression is found by a scan of the table), the
  // answer kept. A table whose lookups would cost more than reading its keys
  // once (many chosen rows, lookups no index serves, a copy of the whole
  // table) has its keys read after all. For a few chosen rows in a large store.
  kProbe,
};

class CopyEngine {
 public:
  // dest: the destination, open for writing; source: open read-only.
  CopyEngine(CSQLiteDB dest, CSQLiteDB source);
  ~CopyEngine();
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Adds a table to merge and returns its index (0, 1, ... in the order
  // added, which is the order a whole merge processes them). Tables a key
  // part or a required reference points at must have been added before.
  int AddTable(TableDesc desc);
  // The destination's tables live in this ATTACHed database of dest ("", the
  // default: main). Set before any table is prepared.
  void SetDestSchema(std::string schema) { destSchema_ = std::move(schema); }

  // The index of the table of that name (ASCII case ignored), or -1.
  int TableIndex(const std::string& name) const;
  int TableCount() const;
  const TableDesc& Table(int table) const;
  // Runs after the merge's relinking (RunAfterMergeHooks), in the order added.
  void AddAfterMergeHook(std::function<Status(CopyEngine&)> hook);

  // How natural keys are found in the destination (kScan by default); set
  // before the first table is prepared.
  void SetKeyLookup(KeyLookup lookup) { lookup_ = lookup; }

  // Column lists of both sides, the checks of the description, the key
  // counter and (kScan) the destination's natural keys; prepares the tables
  // the key refers to first. Idempotent. A required table missing on either
  // side, or a needed column missing, is SQLITE_ERROR; an optional table the
  // source lacks is skipped (every later call on it does nothing).
  Status PrepareTable(int table);
  // Sets (or with an empty fn removes) the transform of a column, before its
  // rows are copied; the column is checked when the table is prepared.
  Status SetTransform(int table, const std::string& column, ValueTransform fn);
  // Sets a transform of column that also reads the source row's value of
  // otherColumn, after the column's own transform; for the copies made after
  // it is set.
  void SetRowTransform(int table, const std::string& column, const std::string& otherColumn, RowValueTransform fn);

  // Copies the source rows of table that the destination lacks: all of them,
  // or those filter selects. One transaction; a row refused by a constraint
  // is left out (no key, linked nowhere), unless FailOnRefusedRows, so is a
  // row whose required reference resolves to no row; any other failure
  // returns its code with the transaction rolled back.
  Status CopyRows(int table, const RowFilter* filter = nullptr);
  // A row a constraint refuses ends its copy with the constraint's code
  // instead of being left out (a finer merge: what the host chose arrives
  // whole or not at all).
  void FailOnRefusedRows(bool fail) { failOnRefused_ = fail; }
  // New rows of table are inserted in the order of expr, an SQL expression
  // over the source table's columns (the program's own text: a message's
  // "date"), equal values in key order; "" (the default) is key order. Its
  // values are ordered as SQLite orders them, texts by their bytes whatever
  // a column's collation (each is looked up by its row's key). Each row is
  // then read on its own, so it suits a chosen set better than a whole table.
  void SetInsertOrder(int table, std::string expr);

  // The source rows of table that filter selects and that have a natural
  // key, in key order (*chosen), and those of them whose natural key the
  // destination lacks (*fresh; either may be null). One statement; reads
  // only.
  Status ChooseRows(int table, const RowFilter& filter, std::vector<int64_t>* chosen,
                    std::vector<int64_t>* fresh);
  // Calls each with every source row of table that filter selects, as
  // "select <columns> from <table>" gives it (columns: the program's own
  // text); the rows of chosen keys in key order. Reads only; a failure of
  // each ends the reading with it. An optional table the source lacks has
  // no rows.
  Status ForEachSourceRow(int table, const std::string& columns, const RowFilter& filter,
                          const std::function<Status(const CSQLiteStatement&)>& each);
  // Re-points the references of the rows inserted into table that were left
  // for later, and points existing parents at these rows where they point at
  // no child. One transaction.
  Status Relink(int table);
  Status RunAfterMergeHooks();
  // The counter of each table that received rows becomes the larger of its
  // old value and the table's highest key.
  Status RaiseKeyCounters();

  // Whether table was skipped (an optional table the source lacks).
  bool Skipped(int table) const;
  // Destination keys of the rows inserted into table, in insertion order.
  const std::vector<int64_t>& InsertedKeys(int table) const;
  // The source rows of table the destination refused (a constraint or a
  // trigger's RAISE) and that were left out, over every copy so far.
  int64_t RefusedRows(int table) const;
  // *destKey = the destination row of table with the same natural key as
  // the source row sourceKey (one there before, or inserted); 0 when none.
  Status DestKeyOfSourceRow(int table, int64_t sourceKey, int64_t* destKey);
  // *destKey = the destination row of table whose natural key is made of
  // these stored values (one per key part, for keys of the table's own
  // columns only); 0 when none.
  Status DestKeyOfNaturalKey(int table, const std::vector<SQLParam>& parts, int64_t* destKey);

  // Inserts one row that the caller built rather than copied from the source
  // (a message the host describes): values by column name, of which the
  // destination's table takes those it has (the key column never; Z_ENT
  // always the entity's number); with transform, each value goes through its
  // column's transform. The row counts as inserted (hooks, key counters) and
  // its natural key, when made of own columns only, as the destination's.
  // *key = the key SQLite gave it.
  Status InsertBuiltRow(int table, const std::vector<std::pair<std::string, SQLParam>>& values,
                        int64_t* key, bool transform = false);

  // Frees the natural keys held for table (a whole merge is done with a table
  // once it has been copied and nothing is keyed through it).
  void ReleaseKeyIndex(int table);

  // Reads the natural keys of tables (copied whole, in this order) ahead of
  // their copies, on threads of their own: the destination's through
  // destReaders, the source's through the source's connection (which the
  // copies take back for their inserts) and sourceTwins, each a thread
  // taking the tables in turn. At most a few tables are read ahead.
  // REQUIRES: kScan; each destination reader is another connection to the
  // destination that sees every one of these tables as dest does until the
  // engine writes it (a read transaction on a WAL file whose write lock dest
  // holds in a transaction that has written none of them), and nothing
  // writes to them but their own copies; each twin sees the source as the
  // source's connection does. A table that cannot be read so (a key or
  // reference through another table, a table another refers to, an
  // hook before or after its copy, an ATTACHed destination) is read when its copy comes,
  // as it would be without. Any other work of the engine ends the reading
  // ahead first. false when nothing is read ahead.
  bool ReadAhead(const std::vector<int>& tables, std::vector<CSQLiteDB> destReaders,
                 std::vector<CSQLiteDB> sourceTwins = {});

  CSQLiteDB& Dest() {
    EndReadAhead();
    return dest_;
  }
  CSQLiteDB& Source() {
    EndReadAhead();
    return source_;
  }
  // The table's key column as the destination's statements name it
  // (quoted), and the table's name quoted: for hooks that write SQL.
  const std::string& QuotedKeyColumn(int table) const;
  const std::string& QuotedName(int table) const;
  // The table's key as the source's statements select it; whether the
  // source's table has a column of that name. REQUIRES: the table prepared.
  const std::string& SourceKey(int table) const;
  bool SourceHasColumn(int table, const std::string& column) const;
  // *indexedBy = " indexed by <index>" naming an index of the source's table
  // whose first column is column (one of the table's own), so that a
  // statement written "from <table><indexedBy> where <column> in (...)"
  // looks each value up through it whatever the source's statistics say
  // (they may say a scan costs less); "" when it has no such index. Read
  // once per table and column.
  // values: how many values the statement looks up; so many that a scan
  // of the table costs about as much give "" (the plan is left to SQLite).
  Status SourceIndexOn(int table, const std::string& column, size_t values, std::string* indexedBy);

  struct TableState;
  struct Ahead;

 private:
  Status Prepare(int table);
  // Both sides' layouts and the description's checks, without the keys.
  Status PrepareLayout(int table);
  // The keys ReadAhead read of table, once both sides are done with it.
  Status TakeKeysReadAhead(int table);
  // Stops the reading ahead and drops what it read of tables not yet copied
  // (their keys are then read when their copies come).
  void EndReadAhead();
  // The reading threads' work (CopyEngineAhead.cpp).
  void ReadDestinationAhead(size_t reader);
  void ReadSourceAhead(size_t twin);  // 0: the source's own connection
  // The layouts of the tables read ahead, up to the place upTo.
  void PrepareAhead(size_t upTo);
  // Whether the layout of table (not prepared yet) reads the source's connection.
  bool LayoutReadsSource(int table) const;
  // A reading thread done with every later table of its turn (a failure).
  void GiveUpTurn(std::vector<char>& read, size_t from, size_t step);
  Status ReadKeyRule(int table);
  Status ReadCounter(int table);  // the key rule's counter, as it stands now
  Status ReadLayout(int table, bool* skip);
  Status FindTables(int table, bool* skip);
  // One side's table as SQLite describes it, in one read: whether it is
  // there, its columns and the column that is its rowid ("" when none).
  struct SideLayout {
    bool exists = false;
    std::vector<std::string> columns;
    std::vector<std::string> types;  // each column's declared type
    // Columns NOT NULL without a default: an insert must write them.
    std::vector<std::string> mustWrite;
    std::string rowidAlias;
    bool view = false;          // a view (or a virtual table), not a table
    bool withoutRowid = false;  // a WITHOUT ROWID table
    // Its INTEGER PRIMARY KEY is a column of its own beside the rowid
    // (declared DESC): SQLite then keeps an index for it.
    bool keyBesideRowid = false;
  };
  Status ReadSideLayout(bool destSide, const std::string& name, SideLayout* layout);
  Status DestMaxKey(int table, int64_t* maxKey);
  Status ActiveKeyParts(int table);
  Status BuildColumns(int table);
  Status ScanDestinationKeys(int table);
  // The same through conn (a reader of the destination), counting through
  // indexList (prepared on conn as DestHasIndex's), the index's memory taken
  // from spare where it has some; stopped when *cancel.
  Status ScanDestinationKeysOn(int table, CSQLiteDB& conn, CSQLiteStatement& indexList, KeyIndex* spare,
                               const std::atomic<bool>* cancel);
  Status ScanBothSides(int table);
  bool CanReadSourceAside();
  // gate (when given) lends the source's connection a batch of rows at a
  // time, so that the copies can take it in between.
  // conn: the source's connection or a twin of it.
  Status ReadSourceKeys(int table, struct SourceKeys* keys, struct SourceGate* gate = nullptr,
                        const std::atomic<bool>* cancel = nullptr, CSQLiteDB* conn = nullptr);
  // Whether count keys are so many of the source table's (up to its highest
  // key) that a statement over them may be left to SQLite's plan: a scan
  // then reads a few rows per key.
  Status DenseKeys(int table, size_t count, bool* dense);
  std::string SourceKeySql(int table) const;  // "select <key>, <key parts>"
  Status ReadAllKeys(int table);
  Status ProbeKey(int table, const std::string& key);
  Status RunProbe(int table, const std::string& key, CSQLiteStatement& probe);
  Status ProbeStatement(int table, const std::string& key, CSQLiteStatement** probe);
  std::vector<int64_t> RowsWithKeyOf(int table, int64_t canon) const;
  // rawRefs (source side): each reference part keeps the source's value,
  // its offset in the key appended, instead of being resolved.
  Status BuildKey(int table, const CSQLiteStatement& row, int firstCol, bool sourceSide,
                  std::string* key, bool* keyed, std::vector<uint32_t>* rawRefs = nullptr);
  // A key read with rawRefs, its reference parts resolved; *keyed false when one names no row.
  Status ResolveRawRefs(int table, const uint32_t* refAt, std::string* key, bool* keyed);
  Status ParentShadowed(int table, int64_t srcKey, bool* shadowed);
  Status ResolveSourceRow(int table, int64_t sourceKey, int64_t* destKey);
  Status ChooseNewRows(int table, const RowFilter* filter, struct NewRows* rows);
  Status InsertNewRows(int table, struct NewRows& rows);
  Status RowValues(int table, const CSQLiteStatement& sel, struct RowLinks* links, bool* insert,
                   SQLParams* values);
  Status RelinkDeferred(int table);
  Status PointParentsBack(int table);
  Status RunUpdate(CSQLiteStatement& update, int64_t value, int64_t key, const std::string& doing);

  CSQLiteDB dest_;
  CSQLiteDB source_;
  std::vector<std::unique_ptr<TableState>> tables_;
  std::vector<std::function<Status(CopyEngine&)>> afterMerge_;
  bool failOnRefused_ = false;
  std::string destSchema_;
  // The destination's triggers and conflict clauses, by lower-case table name.
  struct SchemaFacts {
    // The schema cookie they were read at; any value is one a store may
    // have (an app may set it, to -1 too), so whether they were read at all
    // is kept apart.
    bool read = false;
    int64_t version = 0;
    std::set<std::string> triggered;
    std::set<std::string> mayIgnore;
    std::set<std::string> ownConflict;  // a conflict clause of the table's own, which OR FAIL would override
    // ON CONFLICT REPLACE: a conflict would delete the destination's row,
    // so the merge inserts with OR ABORT there (the new row is refused).
    std::set<std::string> replaces;
  };
  // The insert statement's verb for table: "insert", or "insert or abort"
  // where the destination's own clause would replace a row (from the
  // table's own CREATE text).
  Status InsertVerb(int table, std::string* verb);
  SchemaFacts schemaFacts_;
  Status ReadSchemaFacts();
  // The destination's schema reader, of destSchema_.
  CSQLiteSchema DestSchema() const { return CSQLiteSchema(dest_, destSchema_); }
  // A table of the destination's own (sqlite_sequence, Z_PRIMARYKEY) as its statements name it.
  std::string DestTable(const std::string& name) const;
  KeyLookup lookup_ = KeyLookup::kScan;
  // Statements every table's preparation runs, prepared once: a store of a
  // thousand tables would otherwise parse them a thousand times.
  CSQLiteStatement srcLayout_, dstLayout_;
  // What each side's tables are (a view, WITHOUT ROWID, a key beside the
  // rowid). The first few tables of a side are asked for by name (a finer
  // merge needs one or two of a thousand); after that all of them are read
  // at once, by lower-case name (a store of a thousand tables), and a name
  // made since is asked for by itself.
  struct TableKind {
    bool view = false, withoutRowid = false, keyIndex = false;
  };
  std::map<std::string, TableKind> kinds_[2];
  // Read with the kinds: each table's CREATE text without its name, by
  // lower-case name, and the layout read for each such text. Tables whose
  // texts are equal have one layout: a thousand conversation tables are
  // asked for their columns once.
  std::map<std::string, std::string> shapes_[2];
  std::map<std::string, SideLayout> layouts_[2];
  bool kindsRead_[2] = {false, false};
  int kindsAsked_[2] = {0, 0};
  CSQLiteStatement kindOf_[2];
  Status ReadKinds(bool destSide);
  Status ReadKind(bool destSide, const std::string& name, TableKind* kind, bool* found);
  CSQLiteStatement indexList_;  // whether a destination table has an index
  // SourceIndexOn's answers, by table and lower-case column.
  std::map<std::pair<int, std::string>, std::string> sourceIndexOn_;
  int twoThreads_ = -1;  // whether SQLite takes two threads at once; -1: not known yet
  // Reads the source's keys beside the destination's; last, so that it ends
  // before anything its tasks use.
  std::unique_ptr<SideThread> side_;
  // The memory of a released key index that was not large, for the next
  // table's: a merge of a thousand small tables would otherwise grow a
  // thousand indexes from nothing.
  std::unique_ptr<KeyIndex> spareIndex_;
  // Whether the destination's table has an index; a failed read is a failure.
  Status DestHasIndex(int table, bool* has);
  Status DestHasIndexOn(int table, CSQLiteDB& conn, CSQLiteStatement& indexList, bool* has);
  // The reading ahead under way (ReadAhead), null when none; the destructor
  // ends it before anything its threads use goes.
  std::unique_ptr<Ahead> ahead_;
  CSQLiteStatement counterRead_[2];     // Z_PRIMARYKEY, sqlite_sequence
  bool counterTableSeen_[2] = {false, false};  // once there, a counter table stays
};

}  // namespace corvane
