// CSQLiteDB's typed rows: query results read as value cells of declared
// types (ValueCell.h), cells bound to a statement's parameters, and the cell
// readers.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "merge/db/CSQLiteDB.h"

namespace {

// One cell read from result column col in the given form; *oom on malloc failure.
void* ReadCell(sqlite3_stmt* s, int col, CellForm form, int intWidth, bool* oom) {
  bool isNull = sqlite3_column_type(s, col) == SQLITE_NULL;
  switch (form) {
    case CellForm::Integer: {
      int64_t v = isNull ? 0 : sqlite3_column_int64(s, col);
      if (intWidth == 32) return CellFromSlotValue(v);
      auto* p = static_cast<int64_t*>(malloc(sizeof(int64_t)));
      if (!p) break;
      *p = v;
      return p;
    }
    case CellForm::Text: {
      if (isNull) return nullptr;
      const unsigned char* t = sqlite3_column_text(s, col);
      int n = sqlite3_column_bytes(s, col);
      auto* p = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
      if (!p) break;
      if (n) memcpy(p, t, static_cast<size_t>(n));
      p[n] = '\0';
      return p;
    }
    case CellForm::Blob: {
      if (isNull) return nullptr;
      const void* data = sqlite3_column_blob(s, col);
      int n = sqlite3_column_bytes(s, col);
      if (n <= 0) return nullptr;
      void* p = LengthPrefixedBlob::Make(data, static_cast<size_t>(n));
      if (!p) break;
      return p;
    }
    case CellForm::Double: {
      auto* p = static_cast<double*>(malloc(sizeof(double)));
      if (!p) break;
      *p = isNull ? 0.0 : sqlite3_column_double(s, col);
      return p;
    }
    case CellForm::Float: {
      auto* p = static_cast<float*>(malloc(sizeof(float)));
      if (!p) break;
      *p = isNull ? 0.0f : static_cast<float>(sqlite3_column_double(s, col));
      return p;
    }
    case CellForm::None:
      return nullptr;
  }
  *oom = true;
  return nullptr;
}

}  // namespace

int CSQLiteDB::ReadBinData(const char* sql, const std::vector<std::string>& declaredTypes,
                           std::vector<std::vector<void*>>& rows, int intWidth,
                           const SQLParams& params) {
  if (!Handle()) return NoteFailure(SQLITE_MISUSE, corvane::DoingSql("reading", sql));
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc != SQLITE_OK) return rc;
  if (!params.empty() || st.ParameterCount() != 0) {
    rc = st.BindAll(params);
    if (rc != SQLITE_OK) return rc;
  }
  if (static_cast<int>(declaredTypes.size()) > st.ColumnCount()) {
    const std::string detail = std::to_string(declaredTypes.size()) + " types for " +
                               std::to_string(st.ColumnCount()) + " result columns";
    return NoteFailure(SQLITE_RANGE, corvane::DoingSql("reading", sql), detail.c_str());
  }

  std::vector<CellForm> forms = CellFormsOf(declaredTypes);
  while ((rc = st.Step()) == SQLITE_ROW) {
    std::vector<void*> row;
    row.reserve(forms.size());
    bool oom = false;
    for (size_t i = 0; i < forms.size() && !oom; ++i)
      row.push_back(ReadCell(st.Handle(), static_cast<int>(i), forms[i], intWidth, &oom));
    if (oom) {
      FreeRowCells(row, declaredTypes, intWidth);
      return NoteFailure(SQLITE_NOMEM, corvane::DoingSql("reading", sql), "out of memory");
    }
    rows.push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int CSQLiteDB::BindCell(sqlite3_stmt* s, int index, CellForm form, const void* cell,
                        int intWidth) {
  switch (form) {
    case CellForm::Integer: {
      int64_t v = 0;
      if (cell) v = intWidth == 32 ? *static_cast<const int32_t*>(cell) : *static_cast<const int64_t*>(cell);
      return sqlite3_bind_int64(s, index, v);
    }
    case CellForm::Text:
      if (!cell) return sqlite3_bind_null(s, index);
      return sqlite3_bind_text(s, index, static_cast<const char*>(cell), -1, SQLITE_STATIC);
    case CellForm::Blob: {
      if (!cell) return sqlite3_bind_null(s, index);
      size_t n = LengthPrefixedBlob::DataSize(cell);
      if (n == 0) return sqlite3_bind_zeroblob(s, index, 0);
      return sqlite3_bind_blob64(s, index, LengthPrefixedBlob::Data(cell), n, SQLITE_STATIC);
    }
    case CellForm::Double:
      return sqlite3_bind_double(s, index, cell ? *static_cast<const double*>(cell) : 0.0);
    case CellForm::Float:
      return sqlite3_bind_double(s, index, cell ? *static_cast<const float*>(cell) : 0.0);
    case CellForm::None:
      break;
  }
  return sqlite3_bind_null(s, index);
}

int CSQLiteDB::BindRow(sqlite3_stmt* s, const std::vector<CellForm>& forms,
                       const std::vector<void*>& row, int intWidth) {
  for (size_t i = 0; i < forms.size(); ++i) {
    int rc = BindCell(s, static_cast<int>(i) + 1, forms[i], row[i], intWidth);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int CSQLiteDB::GetSafeInt(void* cell) { return cell ? *static_cast<int*>(cell) : 0; }
int64_t CSQLiteDB::GetSafeInt64(void* cell) { return cell ? *static_cast<int64_t*>(cell) : 0; }
double CSQLiteDB::GetSafeDouble(void* cell) { return cell ? *static_cast<double*>(cell) : 0.0; }
float CSQLiteDB::GetSafeFloat(void* cell) { return cell ? *static_cast<float*>(cell) : 0.0f; }
