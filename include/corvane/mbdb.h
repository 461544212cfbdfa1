// Reader and writer of the legacy iOS backup manifest "Manifest.mbdb": the
// bytes "mbdb" 05 00, then records (see mbdb_record.h) back to back up to the
// end of the file, with no count and no padding.
//
// A manifest is read whole into memory, can be extended with records and is
// written back; a manifest that was parsed without error and not changed is
// written back byte for byte as it was read.
//
// Ownership: a manifest owns its header and data copies and every record in
// `records` with all it holds; release it with mbdb_free. Records are
// malloc'ed (see mbdb_record.h).
//
// Thread safety: a manifest may be used by one thread at a time.
//
// Example:
//   mbdb_t* m = mbdb_open("Manifest.mbdb");
//   if (m) {
//     for (mbdb_record_t* r : m->records) { ... }
//     mbdb_record_t* copy = mbdb_insert_record(m, mine, MBDB_INSERT_COPY);
//     bool saved = mbdb_save(m, "Manifest.mbdb");  // old file kept on failure
//     mbdb_free(m);
//   }
#pragma once

#include <cstddef>
#include <vector>

#include "corvane/export.h"
#include "corvane/mbdb_record.h"

struct mbdb_t {
  unsigned int size = 0;          // bytes of the file data
  unsigned char* data = nullptr;  // a copy of the whole file as read
  unsigned char* header = nullptr;  // a copy of its first 6 bytes; null from mbdb_create
  std::vector<mbdb_record_t*> records;  // file order, then order of insertion
};

enum en_mbdb_insert_record_type {
  MBDB_INSERT_COPY = 0,  // insert a deep copy; the caller keeps its record
  MBDB_INSERT_TAKE = 1,  // insert the record itself; the manifest takes it over
};

// A new empty manifest without a header (so it cannot be saved); null when
// memory runs out.
CORVANE_API mbdb_t* mbdb_create();

// Parses `size` bytes. Null (with a message on standard output) when the data
// does not begin with "mbdb" 05 00 or memory runs out. When a record cannot be
// parsed, "Unable to parse record at offset 0x..!" is printed and the manifest
// is returned with the records before it only: the bad record and everything
// after it are dropped, so saving such a manifest would lose them.
CORVANE_API mbdb_t* mbdb_parse(const unsigned char* data, unsigned int size);

// Reads the whole file and parses it. Null when it cannot be read, is empty,
// is larger than 4 GiB, or does not parse ("Unable to parse mbdb file").
CORVANE_API mbdb_t* mbdb_open(const char* path);

// Wide paths are not supported: always null, no file is read.
CORVANE_API mbdb_t* mbdb_openw(const wchar_t* path);

// Kept for the interface: always null. Use `records` directly.
CORVANE_API mbdb_record_t* mbdb_get_record(mbdb_t* manifest, unsigned int index);

// MBDB_INSERT_COPY appends a deep copy of record and returns it;
// MBDB_INSERT_TAKE appends record itself (the manifest then owns and frees it)
// and returns null. Any other type, a null argument or a failed allocation
// changes nothing and returns null.
CORVANE_API mbdb_record_t* mbdb_insert_record(mbdb_t* manifest, mbdb_record_t* record,
                                              en_mbdb_insert_record_type type);

// Writes the manifest to path. Every record is checked first (a string or
// property whose size promises bytes it does not have, a missing property,
// a null record): then nothing is written. The bytes go to a new file beside
// the target, are synced and renamed over it, so any failure (a full disk
// included) leaves the old file as it was and returns false. A path naming
// an existing non-regular file (a device, a FIFO) is written in place.
// False, with "Unable to identify this filetype", for a null manifest or
// one without the "mbdb" 05 00 header.
CORVANE_API bool mbdb_save(const mbdb_t* manifest, const char* path);

// Releases the manifest and everything it owns; null is ignored.
CORVANE_API void mbdb_free(mbdb_t* manifest);

// A malloc'ed copy of text; null for a null text or when memory runs out.
CORVANE_API char* mbdb_strdup(const char* text);
