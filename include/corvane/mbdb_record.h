// One record of a legacy iOS backup manifest ("Manifest.mbdb"): the domain,
// path, hashes, ownership, times, size and extended properties of one file of
// a device backup.
//
// On disk a record is, all numbers big-endian:
//   domain, path, target, datahash, unknown1   string fields: u16 length L
//                                              and L bytes; L = 0xFFFF marks
//                                              an absent string, L = 0 an
//                                              empty one (no bytes follow)
//   mode u16, unknown2 u32, inode u32, uid u32, gid u32,
//   time1 u32, time2 u32, time3 u32, length u64, flag u8, property_count u8
//   property_count pairs (name, value), each u16 length and that many bytes
//   (no absent marker)
// The smallest record is 50 bytes.
//
// Ownership: a record owns its strings, its properties and their array, all
// allocated with malloc; release a record with mbdb_record_free (or let the
// manifest that holds it do so). Every string buffer, datahash included, is
// followed by a zero byte that its size does not count, so texts can be
// printed directly even when they hold raw bytes.
//
// Thread safety: a record may be used by one thread at a time.
//
// Example:
//   mbdb_record_t* r = mbdb_record_create();
//   mbdb_record_init(r);                  // an empty record of 50 bytes
//   mbdb_record_set_domain(r, "HomeDomain");
//   mbdb_record_set_path(r, "Library/a.plist");
//   ...
//   mbdb_record_free(r);
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/export.h"

// The length field value that marks an absent string.
constexpr uint16_t MBDB_ABSENT = 0xFFFF;

struct mbdb_record_property_t {
  uint16_t name_size;
  char* name;  // name_size bytes and a zero byte
  uint16_t value_size;
  char* value;  // value_size bytes and a zero byte
};

struct mbdb_record_t {
  uint16_t domain_size;  // the length field as stored: 0, 0xFFFF or L
  char* domain;          // null when absent or empty
  uint16_t path_size;
  char* path;
  uint16_t target_size;
  char* target;
  uint16_t datahash_size;
  unsigned char* datahash;
  uint16_t unknown1_size;
  char* unknown1;
  uint16_t mode;
  uint32_t unknown2;
  uint32_t inode;
  uint32_t uid;
  uint32_t gid;
  uint32_t time1;
  uint32_t time2;
  uint32_t time3;
  uint64_t length;
  uint8_t flag;
  uint8_t property_count;
  mbdb_record_property_t** properties;  // property_count entries; null when none
  uint32_t this_size;                   // the record's size in the file
};

// A new record with every field zero; prints "Allocation Error!" and returns
// null when memory runs out.
CORVANE_API mbdb_record_t* mbdb_record_create();

// Zeroes every field (without releasing anything: call it on a new record),
// then marks target, datahash and unknown1 absent; this_size becomes 50.
// A null record is ignored.
CORVANE_API void mbdb_record_init(mbdb_record_t* record);

// Reads one record from the `available` bytes at `data`. Null when a field
// would run past the end of the data or memory runs out; nothing leaks then.
CORVANE_API mbdb_record_t* mbdb_record_parse(const unsigned char* data, size_t available);

// Releases the record and everything it owns; null is ignored.
CORVANE_API void mbdb_record_free(mbdb_record_t* record);

// Prints the record's fields on standard output (not its properties; the
// datahash as its address).
CORVANE_API void mbdb_record_debug(const mbdb_record_t* record);

// String setters. Each replaces the string and keeps this_size equal to the
// record's size in the file. They return false and change nothing for a
// null record, a text of 65535 bytes or more (the length field cannot hold
// it: 0xFFFF is the absent marker), or when memory runs out.
//
// domain and path: a null or empty text makes the string empty (size 0).
CORVANE_API bool mbdb_record_set_domain(mbdb_record_t* record, const char* text);
CORVANE_API bool mbdb_record_set_path(mbdb_record_t* record, const char* text);
// target: a null or empty text makes the target absent (size 0xFFFF).
CORVANE_API bool mbdb_record_set_target(mbdb_record_t* record, const char* text);
// Byte strings: count bytes are copied; null bytes or a count of 0 make the
// string absent (size 0xFFFF). A count of 0xFFFF is refused.
CORVANE_API bool mbdb_record_set_datahash(mbdb_record_t* record, const char* bytes,
                                          unsigned short count);
CORVANE_API bool mbdb_record_set_unknown1(mbdb_record_t* record, const char* bytes,
                                          unsigned short count);

// Numeric setters; a null record is ignored.
CORVANE_API void mbdb_record_set_mode(mbdb_record_t* record, unsigned short mode);
CORVANE_API void mbdb_record_set_unknown2(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_inode(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_uid(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_gid(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_time1(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_time2(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_time3(mbdb_record_t* record, unsigned int value);
CORVANE_API void mbdb_record_set_length(mbdb_record_t* record, unsigned long long value);
CORVANE_API void mbdb_record_set_flag(mbdb_record_t* record, unsigned char value);
