// Value cells: the untyped per-column values that rows carry between the
// database layer and the mergers, and the length-prefixed blob form.
//
// A row is a std::vector<void*>, one cell per declared column type. The form
// of a cell follows the column's declared type word (CellFormOf):
//
//   integer  intWidth 32, read:    the value itself in the pointer slot
//                                   (CellSlotValue); never a pointer.
//            intWidth 32, written: points to an int32_t.
//            other widths:         points to a malloc'ed int64_t.
//   text     malloc'ed, zero-terminated; null for SQL NULL.
//   blob     a LengthPrefixedBlob; null for SQL NULL or an empty blob.
//   double   points to a malloc'ed double.
//   float    points to a malloc'ed float (bound and read through double).
//   none     always null.
//
// Ownership: cells made by the readers belong to the caller (FreeRowCells);
// cells handed to the writers stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class CellForm { None, Integer, Text, Blob, Double, Float };

// The form a declared type word selects, matched whole and ignoring ASCII
// case: INTEGER/BOOL, VARCHAR/TEXT/STRING, BLOB, DOUBLE/REAL/TIMESTAMP, FLOAT.
// Anything else (NUMERIC, VARCHAR(20), "") selects CellForm::None.
CellForm CellFormOf(const std::string& declaredType);
// CellFormOf of each word.
std::vector<CellForm> CellFormsOf(const std::vector<std::string>& declaredTypes);

// The integer held in the slot of an integer cell read with intWidth 32. The
// slot keeps the full 64-bit value, so a value that does not fit 32 bits is
// never cut here; narrowing is the caller's explicit choice.
inline int64_t CellSlotValue(const void* cell) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(cell));
}
inline void* CellFromSlotValue(int64_t value) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// Frees every pointer cell of row (by the forms of declaredTypes; integer
// cells read with intWidth 32 are values and are left alone) and nulls it.
void FreeRowCells(std::vector<void*>& row, const std::vector<std::string>& declaredTypes,
                  int intWidth);
// FreeRowCells for every row, then clears rows.
void FreeRows(std::vector<std::vector<void*>>& rows,
              const std::vector<std::string>& declaredTypes, int intWidth);

// A LengthPrefixedBlob is a malloc'ed buffer: a length header, then the data.
//   1 .. 32767 bytes:  2 bytes, big-endian (high bit of the first byte clear).
//   32768 and more:    4 bytes, big-endian, with the high bit of the first
//                      byte set (up to 2^31 - 1 bytes, SQLite's own ceiling).
// A header of 00 00 is an empty blob. Every producer and consumer goes through
// these helpers so that no blob is ever cut.
struct LengthPrefixedBlob {
  static constexpr size_t kShortMax = 32767;
  static constexpr size_t kLongMax = 0x7FFFFFFF;

  // Header bytes needed for n data bytes (2 or 4).
  static size_t HeaderSize(size_t n) { return n <= kShortMax ? 2 : 4; }
  // Writes the header for n into out (HeaderSize(n) bytes). REQUIRES n <= kLongMax.
  static void WriteHeader(unsigned char* out, size_t n);
  // A new malloc'ed blob holding n bytes of data plus `trailingZeros` zero
  // bytes after them (not counted in the length). Null when malloc fails or
  // n > kLongMax. The caller frees it with free().
  static void* Make(const void* data, size_t n, size_t trailingZeros = 0);
  // Data length recorded in the header; 0 for a null cell.
  static size_t DataSize(const void* blob);
  // Header plus data; 0 for a null cell.
  static size_t TotalSize(const void* blob);
  // Start of the data bytes; null for a null cell.
  static const unsigned char* Data(const void* blob);
  // A copy of blob (header and data) followed by one zero byte; null when blob
  // is null or empty. The caller frees it with free().
  static void* Copy(const void* blob);
};
