#include "merge/messages/CDBRecordData.h"

#include <cstdlib>
#include <cstring>

#include "corvane/MergeResult.h"

using corvane::messages::WrittenColumn;

namespace {

// The cell of column name in row (names as SQLite compares them), or null.
void* CellOf(const std::map<std::string, void*>& row, const std::string& name, bool* present) {
  // The exact name is tried first because it is a map lookup; only a miss costs the scan with
  // SQLite's name comparison.
  auto it = row.find(name);
  if (it == row.end())
    for (it = row.begin(); it != row.end() && !SameColumnName(it->first, name); ++it) {
    }
  // Tells a column that holds null from a column that is absent, which the returned pointer alone
  // cannot.
  if (present) *present = it != row.end();
  return it == row.end() ? nullptr : it->second;
}

}  // namespace

bool RecordKeyText(const std::map<std::string, void*>& row, const char* keyColumn,
                   const char* keyColumn2, std::string* key) {
  if (!keyColumn) return false;
  const char* first = static_cast<const char*>(CellOf(row, keyColumn, nullptr));
  if (!first) return false;
  *key = first;
  bool present = false;
  const char* second = keyColumn2 ? static_cast<const char*>(CellOf(row, keyColumn2, &present)) : nullptr;
  // A second column that exists but is null still adds the zero byte, while an absent one adds
  // nothing: id "a" gives "a" plus a zero byte in the first case and plain "a" in the second.
  if (present) {
    key->push_back('\0');
    if (second) key->append(second);
  }
  return true;
}

CDBRecordData::~CDBRecordData() {
  ReleaseMadeCells();
  for (auto& row : cacheData)
    for (auto& cell : row.second) free(cell.second);
}

void CDBRecordData::ReleaseMadeCells() {
  for (void* cell : madeCells_) free(cell);
  madeCells_.clear();
}

int CDBRecordData::init(CSQLiteDB db) {
  if (ReadTableInfo(db) != 0 || columnFields.empty()) return MERGE_ERR_FAILED;
  insertSQL = GetInsertSQL();
  return insertSQL.empty() ? MERGE_ERR_FAILED : 0;
}

int CDBRecordData::ReadTableInfo(CSQLiteDB db) {
  columnFields.clear();
  if (!recordTable) return MERGE_ERR_FAILED;
  int rc = db.ReadTableInfo(recordTable, columnFields);
  if (rc == 0 && std::strcmp(recordTable, "message") == 0 && !columnFields.empty()) {
    generation = corvane::messages::MessageGeneration(columnFields.size(), generation);
    std::vector<std::string> names;
    for (const tagTableKeyValue& f : columnFields) names.push_back(f.key);
    rc = corvane::messages::ReadDateUnit(db, names, &datesInNanoseconds);
  }
  return rc;
}

std::string CDBRecordData::GetInsertSQL() {
  std::vector<WrittenColumn> own;
  for (const tagTableKeyValue& f : columnFields) {
    // Left out so that SQLite assigns the new row's ROWID instead of taking over the source's.
    if (SameColumnName(f.key, "ROWID")) continue;
    WrittenColumn c;
    c.destName = c.sourceName = f.key;
    own.push_back(c);
  }
  BuildStatement(own);
  // Before the two sides are reconciled, one type per column entry.
  columnTypes.clear();
  // ROWID's type is included here, so ROWID, id and service give three types but two parameters;
  // rows read in columnFields order need all three.
  for (const tagTableKeyValue& f : columnFields) columnTypes.push_back(f.value);
  return insertSQL;
}

void CDBRecordData::BuildStatement(const std::vector<WrittenColumn>& columns) {
  // Cleared before the early return, so a failed build leaves an empty statement and not the
  // previous one.
  parameters_.clear();
  insertSQL.clear();
  std::string table, names, marks;
  if (!recordTable || columns.empty() || !QuoteIdentifier(recordTable, table)) return;
  for (const WrittenColumn& c : columns) {
    std::string quoted;
    // A skipped column is missing from names, marks and parameters_ alike, which keeps the nth
    // mark matched to the nth parameter.
    if (!QuoteIdentifier(c.destName, quoted)) continue;
    names += (names.empty() ? "" : ",") + quoted;
    marks += marks.empty() ? "?" : ",?";
    parameters_.push_back({c.sourceName, c.fallbackSourceName, c.date});
  }
  if (!parameters_.empty()) insertSQL = "insert into " + table + " (" + names + ")values(" + marks + ")";
}

void CDBRecordData::pushKeyField(tagTableKeyValue field) {
  columnFields.push_back(std::move(field));
  insertSQL = GetInsertSQL();
}

void CDBRecordData::popKeyField(int count) {
  // The sizes are unsigned, so the subtraction is guarded against wrapping: removing 5 of 3
  // entries leaves 0.
  if (count > 0) columnFields.resize(columnFields.size() > static_cast<size_t>(count)
                                         ? columnFields.size() - static_cast<size_t>(count)
                                         : 0);
  insertSQL = GetInsertSQL();
}

int CDBRecordData::insertRecord(std::vector<void*> row) {
  std::map<std::string, void*> cells;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i >= columnFields.size() || !cells.emplace(columnFields[i].key, row[i]).second) {
      free(row[i]);  // a cell without a column, or a repeated name: the first one is kept
      row[i] = nullptr;
    }
  }
  std::string key;
  const bool keyed = !columnFields.empty() && RecordKeyText(cells, keyColumn, keyColumn2, &key);
  if (!keyed || cacheData.count(key)) {
    // Cells refused above were freed there and are not in the map, so each cell is freed once.
    for (auto& c : cells) free(c.second);
    return keyed ? 0 : MERGE_ERR_FAILED;
  }
  cacheData.emplace(std::move(key), std::move(cells));
  return 0;
}

std::map<std::string, std::map<std::string, void*>> CDBRecordData::getCacheData() const {
  return cacheData;
}

void CDBRecordData::MakeArgsCompatibility(const CDBRecordData& other) {
  otherGeneration = other.generation;
  otherDatesInNanoseconds = other.datesInNanoseconds;
  intWidth = 64;
  std::vector<std::string> dest, source;
  for (const tagTableKeyValue& f : columnFields) dest.push_back(f.key);
  for (const tagTableKeyValue& f : other.columnFields) source.push_back(f.key);
  const std::vector<WrittenColumn> written =
      corvane::messages::WrittenColumns(recordTable ? recordTable : "", dest, source);
  BuildStatement(written);
  // Each cell is bound in the form the source read it in; only integer
  // cells hold a date that can be converted.
  columnTypes.clear();
  for (Parameter& p : parameters_) {
    const std::string& name = p.sourceName.empty() ? p.fallbackName : p.sourceName;
    std::string type;
    for (const tagTableKeyValue& f : other.columnFields)
      if (SameColumnName(f.key, name)) type = f.value;
    if (CellFormOf(type) != CellForm::Integer) p.date = false;
    columnTypes.push_back(type);
  }
}

std::vector<void*> CDBRecordData::getRecord(const std::map<std::string, void*>& record, int count) {
  ReleaseMadeCells();
  std::vector<void*> row;
  if (count <= 0) return row;
  row.push_back(CellOf(record, "ROWID", nullptr));
  const bool convert = datesInNanoseconds != otherDatesInNanoseconds;
  for (size_t i = 0; i + 1 < static_cast<size_t>(count) && i < parameters_.size(); ++i) {
    const Parameter& p = parameters_[i];
    void* cell = p.sourceName.empty() ? nullptr : CellOf(record, p.sourceName, nullptr);
    if (!cell && !p.fallbackName.empty()) cell = CellOf(record, p.fallbackName, nullptr);
    if (cell && p.date && convert) {
      auto* converted = static_cast<int64_t*>(malloc(sizeof(int64_t)));
      if (converted) {
        *converted = corvane::messages::ConvertDateUnit(*static_cast<int64_t*>(cell), otherDatesInNanoseconds,
                                                        datesInNanoseconds);
        madeCells_.push_back(converted);
      }
      cell = converted;
    }
    row.push_back(cell);
  }
  return row;
}
