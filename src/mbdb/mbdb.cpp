/*
 * Turns the bytes of an mbdb manifest into a list of records and back. Parsing checks the header,
 * keeps copies of the header and the raw input, then walks the records, each one's this_size
 * giving the start of the next. The manifest owns the records in its list, parsed or inserted, and
 * mbdb_free releases them with it. Saving rebuilds the file from the records' current fields; the
 * raw copy in data plays no part in it.
 */
#include "corvane/mbdb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mbdb/mbdb_internal.h"
#include "platform/file_io.h"

namespace {

constexpr unsigned char kHeader[6] = {'m', 'b', 'd', 'b', 0x05, 0x00};

bool IsHeader(const unsigned char* bytes) {
  return bytes != nullptr && std::memcmp(bytes, kHeader, sizeof kHeader) == 0;
}

// Asks for at least one byte because malloc(0) may return null, which the callers would take for
// running out of memory.
unsigned char* CopyBytes(const unsigned char* bytes, size_t size) {
  auto* copy = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (copy != nullptr && size > 0) std::memcpy(copy, bytes, size);
  return copy;
}

}  // namespace

mbdb_t* mbdb_create() { return new (std::nothrow) mbdb_t(); }

mbdb_t* mbdb_parse(const unsigned char* data, unsigned int size) {
  mbdb_t* manifest = mbdb_create();
  if (manifest == nullptr) {
    std::puts("Unable to create mbdb");
    return nullptr;
  }
  if (data == nullptr || size < sizeof kHeader || !IsHeader(data)) {
    std::puts("Unable to identify this filetype");
    mbdb_free(manifest);
    return nullptr;
  }
  manifest->header = CopyBytes(data, sizeof kHeader);
  if (manifest->header == nullptr) {
    std::puts("Allocation error");
    mbdb_free(manifest);
    return nullptr;
  }
  manifest->data = CopyBytes(data, size);
  if (manifest->data == nullptr) {
    std::puts("Allocation Error!!");
    mbdb_free(manifest);
    return nullptr;
  }
  manifest->size = size;

  size_t offset = sizeof kHeader;
  while (offset < size) {
    mbdb_record_t* record = mbdb_record_parse(data + offset, size - offset);
    // A record that does not parse ends the loop, yet the manifest is still returned with the
    // records before it.
    if (record == nullptr) {
      std::printf("Unable to parse record at offset 0x%x!\n", static_cast<unsigned>(offset));
      break;
    }
    try {
      manifest->records.push_back(record);
    } catch (const std::bad_alloc&) {
      mbdb_record_free(record);
      std::puts("Allocation Error!");
      break;
    }
    // The parser sets this_size to the bytes it consumed, at least 50, so the loop always
    // advances: an empty record at offset 6 puts the next one at 56.
    offset += record->this_size;
  }
  return manifest;
}

mbdb_t* mbdb_open(const char* path) {
  if (path == nullptr) return nullptr;
  std::vector<unsigned char> bytes;
  if (!corvane::platform::ReadWholeFile(path, bytes, UINT_MAX) || bytes.empty()) return nullptr;
  mbdb_t* manifest = mbdb_parse(bytes.data(), static_cast<unsigned int>(bytes.size()));
  if (manifest == nullptr) std::puts("Unable to parse mbdb file");
  return manifest;
}

mbdb_t* mbdb_openw(const wchar_t*) { return nullptr; }

mbdb_record_t* mbdb_get_record(mbdb_t*, unsigned int) { return nullptr; }

// With MBDB_INSERT_COPY the caller keeps record and gets back the stored copy, which the manifest
// owns. With MBDB_INSERT_TAKE the result is null even on success, and record then belongs to the
// manifest.
mbdb_record_t* mbdb_insert_record(mbdb_t* manifest, mbdb_record_t* record,
                                  en_mbdb_insert_record_type type) {
  if (manifest == nullptr || record == nullptr) return nullptr;
  if (type != MBDB_INSERT_COPY && type != MBDB_INSERT_TAKE) return nullptr;
  mbdb_record_t* stored = type == MBDB_INSERT_COPY ? corvane::mbdb::CopyRecord(record) : record;
  if (stored == nullptr) return nullptr;
  try {
    manifest->records.push_back(stored);
  } catch (const std::bad_alloc&) {
    // A failed take leaves record with the caller; only a copy made here is freed.
    if (stored != record) mbdb_record_free(stored);
    return nullptr;
  }
  return type == MBDB_INSERT_COPY ? stored : nullptr;
}

bool mbdb_save(const mbdb_t* manifest, const char* path) {
  if (manifest == nullptr || !IsHeader(manifest->header)) {
    std::puts("Unable to identify this filetype");
    return false;
  }
  if (path == nullptr || *path == '\0') return false;
  // All records are checked before any output is built, because AppendRecord relies on it; one
  // incomplete record leaves the file at path as it was.
  for (size_t i = 0; i < manifest->records.size(); ++i) {
    if (!corvane::mbdb::RecordIsWritable(manifest->records[i])) {
      std::printf("Unable to save mbdb: record %u is incomplete\n", static_cast<unsigned>(i));
      return false;
    }
  }
  try {
    std::vector<unsigned char> out(kHeader, kHeader + sizeof kHeader);
    for (const mbdb_record_t* record : manifest->records) corvane::mbdb::AppendRecord(record, out);
    return corvane::platform::ReplaceFileContents(path, out.data(), out.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void mbdb_free(mbdb_t* manifest) {
  if (manifest == nullptr) return;
  for (mbdb_record_t* record : manifest->records) mbdb_record_free(record);
  std::free(manifest->header);
  std::free(manifest->data);
  delete manifest;
}

char* mbdb_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}
