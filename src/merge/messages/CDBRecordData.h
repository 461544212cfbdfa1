// CDBRecordData: one table of an iOS Messages store (message, chat,
// attachment or handle) as the Messages merger holds it: the table's columns
// read from its schema, the insert statement for them, the schema generation
// of a message table and the unit of its dates, and rows cached as (column name -> value cell) maps
// under their natural key.
//
// Calling order: set recordTable (and keyColumn, keyColumn2 for rows to be
// cached), init() on a connection, then either insertRecord() per row read
// with CSQLiteDB::ReadBinData (intWidth 64, the record's columnTypes), or, on
// the destination's record, MakeArgsCompatibility(source record) followed by
// getRecord() per cached source row, each bound with
// MessageSQLite::FastInsertMessageData(statement, insertSQL, columnTypes,
// row without its first cell, intWidth).
//
//   CDBRecordData dest, source;
//   dest.recordTable = source.recordTable = "handle";
//   dest.init(destDb); source.init(sourceDb);
//   dest.MakeArgsCompatibility(source);
//   std::vector<void*> row = dest.getRecord(sourceRow, dest.columnTypes.size() + 1);
//   row.erase(row.begin());  // the source's ROWID: SQLite gives the new row its own
//
// The insert statement names the destination's columns by name, quoted, and
// the row holds the source's cells for them in the same order (which columns:
// MessagesSchema.h); cells are bound in the form they were read in, integers
// in 64 bits, dates converted between the two generations into new values.
//
// Ownership: the record owns every cell held in cacheData and frees it when
// destroyed. getCacheData() and the rows of getRecord() point at those cells
// and must not outlive the record; the converted dates of a row belong to the
// record and stay valid until its next getRecord(). A record is never copied
// (its cells would be freed twice).
//
// Not thread-safe: a record belongs to the merge operation that made it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"
#include "merge/messages/MessagesSchema.h"

class CDBRecordData {
 public:
  CDBRecordData() = default;
  ~CDBRecordData();
  CDBRecordData(const CDBRecordData&) = delete;
  CDBRecordData& operator=(const CDBRecordData&) = delete;

  // Reads recordTable's columns through db and builds insertSQL: 0, or -1
  // when the schema cannot be read or the table has no column.
  int init(CSQLiteDB db);
  // columnFields from the table's schema (pragma_table_info) and, for
  // "message", generation and datesInNanoseconds; returns the code of
  // CSQLiteDB::ReadTableInfo, or of the read of the dates.
  int ReadTableInfo(CSQLiteDB db);
  // Rebuilds columnTypes and the column plan from columnFields and returns
  // the insert statement of every column but ROWID ("" without columns).
  std::string GetInsertSQL();
  // Appends one column entry / removes the last count ones, then rebuilds
  // insertSQL from columnFields.
  void pushKeyField(tagTableKeyValue field);
  void popKeyField(int count);

  // Caches one row read in columnFields order (cells handed over: kept in
  // the cache, or freed). Returns 0 when cached or when its key was cached
  // already (the first row per key wins), -1 when refused: no columns, or a
  // null key cell.
  int insertRecord(std::vector<void*> row);
  // A new map of the cached rows pointing at the record's cells.
  std::map<std::string, std::map<std::string, void*>> getCacheData() const;

  // On the destination's record, once both records are initialised: the
  // columns a row of other (the source's record) is written into, and
  // insertSQL, columnTypes, intWidth, otherGeneration and
  // otherDatesInNanoseconds for them.
  void MakeArgsCompatibility(const CDBRecordData& other);
  // One cached source row as the row for insertSQL: the row's ROWID cell,
  // then one cell per parameter (at most count - 1), absent columns as null
  // cells, dates converted.
  std::vector<void*> getRecord(const std::map<std::string, void*>& record, int count);

  int intWidth = 64;                  // width of the integer cells bound: always 64
  const char* recordTable = nullptr;  // "message", "chat", "attachment" or "handle"
  const char* keyColumn = nullptr;    // natural key column: "guid" ("id" for handle)
  const char* keyColumn2 = nullptr;   // its second part, or null: "service" for handle
  std::vector<tagTableKeyValue> columnFields;  // schema order, ROWID first
  std::vector<std::string> columnTypes;        // one declared type word per parameter
  std::string insertSQL;
  std::map<std::string, std::map<std::string, void*>> cacheData;  // key -> column -> cell
  int generation = 0;       // of this side's message table: 9, 10, 11; 0 when not known
  int otherGeneration = 0;  // of the other side, set by MakeArgsCompatibility
  // The unit of this side's message dates (ReadDateUnit), and of the other's.
  bool datesInNanoseconds = false;
  bool otherDatesInNanoseconds = false;

 private:
  // One parameter of insertSQL: where its cell comes from in a source row.
  struct Parameter {
    std::string sourceName;
    std::string fallbackName;  // used when sourceName's cell is null or absent
    bool date = false;
  };
  void BuildStatement(const std::vector<corvane::messages::WrittenColumn>& columns);
  void ReleaseMadeCells();

  std::vector<Parameter> parameters_;
  std::vector<void*> madeCells_;  // converted dates of the last getRecord row
};

// The natural key of a cached row: the key column's text, and for a
// two-part key a zero byte and the second part's text (so that no two
// different pairs give one key). False when the first part is null.
bool RecordKeyText(const std::map<std::string, void*>& row, const char* keyColumn,
                   const char* keyColumn2, std::string* key);
