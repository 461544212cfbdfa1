#include "merge/db/ValueCell.h"

#include <cstdlib>
#include <cstring>

#include "corvane/std_str.h"

namespace {

bool Is(const std::string& word, const char* name) { return STD_CompareNoCaseA(word, name) == 0; }

}  // namespace

CellForm CellFormOf(const std::string& t) {
  if (Is(t, "INTEGER") || Is(t, "BOOL")) return CellForm::Integer;
  if (Is(t, "VARCHAR") || Is(t, "TEXT") || Is(t, "STRING"))
    return CellForm::Text;
  if (Is(t, "BLOB")) return CellForm::Blob;
  // Real stores declare dates as TIMESTAMP and reals as REAL; reading them as
  // no form would silently turn every date into a null cell.
  if (Is(t, "DOUBLE") || Is(t, "REAL") || Is(t, "TIMESTAMP"))
    return CellForm::Double;
  if (Is(t, "FLOAT")) return CellForm::Float;
  return CellForm::None;
}

std::vector<CellForm> CellFormsOf(const std::vector<std::string>& declaredTypes) {
  std::vector<CellForm> forms;
  forms.reserve(declaredTypes.size());
  for (const auto& t : declaredTypes) forms.push_back(CellFormOf(t));
  return forms;
}

void FreeRowCells(std::vector<void*>& row, const std::vector<std::string>& declaredTypes,
                  int intWidth) {
  for (size_t i = 0; i < row.size(); ++i) {
    CellForm form = i < declaredTypes.size() ? CellFormOf(declaredTypes[i]) : CellForm::None;
    if (form == CellForm::Integer && intWidth == 32) {
      row[i] = nullptr;
      continue;
    }
    free(row[i]);
    row[i] = nullptr;
  }
}

void FreeRows(std::vector<std::vector<void*>>& rows,
              const std::vector<std::string>& declaredTypes, int intWidth) {
  for (auto& row : rows) FreeRowCells(row, declaredTypes, intWidth);
  rows.clear();
}

void LengthPrefixedBlob::WriteHeader(unsigned char* out, size_t n) {
  if (n <= kShortMax) {
    out[0] = static_cast<unsigned char>(n >> 8);
    out[1] = static_cast<unsigned char>(n & 0xFF);
    return;
  }
  out[0] = static_cast<unsigned char>(0x80 | ((n >> 24) & 0x7F));
  out[1] = static_cast<unsigned char>((n >> 16) & 0xFF);
  out[2] = static_cast<unsigned char>((n >> 8) & 0xFF);
  out[3] = static_cast<unsigned char>(n & 0xFF);
}

void* LengthPrefixedBlob::Make(const void* data, size_t n, size_t trailingZeros) {
  if (n > kLongMax) return nullptr;
  size_t header = HeaderSize(n);
  auto* out = static_cast<unsigned char*>(malloc(header + n + trailingZeros));
  if (!out) return nullptr;
  WriteHeader(out, n);
  if (n) memcpy(out + header, data, n);
  if (trailingZeros) memset(out + header + n, 0, trailingZeros);
  return out;
}

size_t LengthPrefixedBlob::DataSize(const void* blob) {
  if (!blob) return 0;
  const auto* p = static_cast<const unsigned char*>(blob);
  if (!(p[0] & 0x80)) return (static_cast<size_t>(p[0]) << 8) | p[1];
  return (static_cast<size_t>(p[0] & 0x7F) << 24) | (static_cast<size_t>(p[1]) << 16) |
         (static_cast<size_t>(p[2]) << 8) | p[3];
}

// The header's own size, from its first byte, so that Data never depends on
// the producer having chosen the shortest form.
static size_t StoredHeaderSize(const void* blob) {
  return (static_cast<const unsigned char*>(blob)[0] & 0x80) ? 4 : 2;
}

size_t LengthPrefixedBlob::TotalSize(const void* blob) {
  if (!blob) return 0;
  return StoredHeaderSize(blob) + DataSize(blob);
}

const unsigned char* LengthPrefixedBlob::Data(const void* blob) {
  if (!blob) return nullptr;
  return static_cast<const unsigned char*>(blob) + StoredHeaderSize(blob);
}

void* LengthPrefixedBlob::Copy(const void* blob) {
  size_t n = DataSize(blob);
  if (n == 0) return nullptr;
  return Make(Data(blob), n, 1);
}
