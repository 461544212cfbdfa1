/*
 * Reads, edits, copies and writes single manifest records, stored as five length-prefixed strings,
 * a run of fixed-width big-endian numbers and a list of properties. Parsing goes through a
 * bounds-checked Reader, and AppendRecord writes the fields in the same order, so a change to the
 * layout has to be made on both sides. Records, their strings and their properties are malloc'ed
 * or calloc'ed, and mbdb_record_free also copes with half-filled ones, which is how the failure
 * paths clean up. this_size holds the record's length in its file form; the parser sets it and the
 * string setters adjust it.
 */
#include "corvane/mbdb_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mbdb/mbdb_internal.h"

namespace {

// The numbers after the strings: mode 2, seven 4-byte fields 28, length 8, flag 1 and
// property_count 1, together 40.
constexpr uint32_t kFixedBytes = 40;
// Adds the five 2-byte string lengths, which are present even when a string is empty or absent: 40
// + 10 = 50.
constexpr uint32_t kEmptyRecordBytes = kFixedBytes + 5 * 2;

// Zero and MBDB_ABSENT both mean that no bytes follow the length. The size field keeps the two
// apart, so a parsed record is written back with the same marker.
bool HoldsBytes(uint16_t size) { return size != 0 && size != MBDB_ABSENT; }

// size bytes and a zero byte in a new malloc'ed buffer; null when memory
// runs out.
template <typename T>
T* CopyTerminated(const void* bytes, size_t size) {
  // The extra byte also keeps the request above zero, so a null result here means that memory ran
  // out, even for size 0.
  char* copy = static_cast<char*>(std::malloc(size + 1));
  if (copy == nullptr) return nullptr;
  if (size > 0) std::memcpy(copy, bytes, size);
  copy[size] = '\0';
  return reinterpret_cast<T*>(copy);
}

void FreeProperty(mbdb_record_property_t* property) {
  if (property == nullptr) return;
  std::free(property->name);
  std::free(property->value);
  std::free(property);
}

// Bounds-checked big-endian reader over one record's bytes.
class Reader {
 public:
  Reader(const unsigned char* data, size_t available) : data_(data), left_(available) {}

  // Checks the length first, so a failed read consumes nothing and leaves value alone. The bytes
  // 01 02 give 0x01, then 0x0102, which is 258.
  bool Uint(int bytes, uint64_t& value) {
    if (left_ < static_cast<size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | data_[used_ + i];
    Skip(bytes);
    return true;
  }
  // The width read from the file is the size of the field's own type, so changing a type in the
  // record struct changes the layout that is parsed.
  template <typename T>
  bool Field(T& field) {
    uint64_t value;
    if (!Uint(sizeof(T), value)) return false;
    field = static_cast<T>(value);
    return true;
  }
  // n bytes into a new terminated buffer; null buffer with false when they
  // run past the end or memory runs out (outOfMemory tells which).
  template <typename T>
  bool Bytes(size_t n, T*& out, bool& outOfMemory) {
    if (left_ < n) return false;
    out = CopyTerminated<T>(data_ + used_, n);
    if (out == nullptr) {
      outOfMemory = true;
      return false;
    }
    Skip(n);
    return true;
  }
  size_t used() const { return used_; }

 private:
  // Keeps used_ + left_ equal to the bytes given at construction. Callers must have checked n
  // against left_, or the subtraction would wrap.
  void Skip(size_t n) {
    used_ += n;
    left_ -= n;
  }
  const unsigned char* data_;
  size_t left_;
  size_t used_ = 0;
};

// An empty or absent string counts as success and leaves text as it was, which is null in a
// freshly created record.
template <typename T>
bool ReadString(Reader& in, uint16_t& size, T*& text, bool& outOfMemory) {
  if (!in.Field(size)) return false;
  if (!HoldsBytes(size)) return true;
  return in.Bytes(size, text, outOfMemory);
}

// Unlike the record's strings, a property's name and value have no absent marker: MBDB_ABSENT
// would be read as a plain length, and length 0 gives an empty terminated buffer instead of null.
// out is set only once the whole property has been read.
bool ReadProperty(Reader& in, mbdb_record_property_t*& out, bool& outOfMemory) {
  auto* property = static_cast<mbdb_record_property_t*>(std::calloc(1, sizeof(mbdb_record_property_t)));
  if (property == nullptr) {
    outOfMemory = true;
    return false;
  }
  bool ok = in.Field(property->name_size) &&
            in.Bytes(property->name_size, property->name, outOfMemory) &&
            in.Field(property->value_size) &&
            in.Bytes(property->value_size, property->value, outOfMemory);
  if (!ok) {
    FreeProperty(property);
    return false;
  }
  out = property;
  return true;
}

bool ParseInto(Reader& in, mbdb_record_t* r, bool& outOfMemory) {
  if (!ReadString(in, r->domain_size, r->domain, outOfMemory) ||
      !ReadString(in, r->path_size, r->path, outOfMemory) ||
      !ReadString(in, r->target_size, r->target, outOfMemory) ||
      !ReadString(in, r->datahash_size, r->datahash, outOfMemory) ||
      !ReadString(in, r->unknown1_size, r->unknown1, outOfMemory)) {
    return false;
  }
  if (!in.Field(r->mode) || !in.Field(r->unknown2) || !in.Field(r->inode) ||
      !in.Field(r->uid) || !in.Field(r->gid) || !in.Field(r->time1) ||
      !in.Field(r->time2) || !in.Field(r->time3) || !in.Field(r->length) ||
      !in.Field(r->flag) || !in.Field(r->property_count)) {
    return false;
  }
  if (r->property_count > 0) {
    // calloc leaves the slots null, so when a later property fails, mbdb_record_free can walk all
    // property_count slots and skip the unread ones.
    r->properties = static_cast<mbdb_record_property_t**>(
        std::calloc(r->property_count, sizeof(mbdb_record_property_t*)));
    if (r->properties == nullptr) {
      outOfMemory = true;
      return false;
    }
    for (unsigned i = 0; i < r->property_count; ++i) {
      if (!ReadProperty(in, r->properties[i], outOfMemory)) return false;
    }
  }
  r->this_size = static_cast<uint32_t>(in.used());
  return true;
}

// Replaces one string field; see the header for the rules.
template <typename T>
bool SetString(mbdb_record_t* r, uint16_t& size, T*& field, const void* bytes, size_t count,
               uint16_t sizeWhenEmpty) {
  // A count equal to MBDB_ABSENT is refused too, since as a size it would read as the marker.
  if (r == nullptr || count >= MBDB_ABSENT) return false;
  T* copy = nullptr;
  // The copy is made before the old buffer is freed, so running out of memory leaves the record
  // unchanged, and bytes may even point into the field being replaced.
  if (bytes != nullptr && count > 0) {
    copy = CopyTerminated<T>(bytes, count);
    if (copy == nullptr) return false;
  }
  // Only text bytes are exchanged, as the 2-byte length is already counted: replacing "abc" by
  // "hello" takes this_size from 53 to 50 and then to 55. The marker must not be subtracted as if
  // it were a length.
  if (HoldsBytes(size)) r->this_size -= size;
  std::free(field);
  field = copy;
  size = copy != nullptr ? static_cast<uint16_t>(count) : sizeWhenEmpty;
  if (HoldsBytes(size)) r->this_size += size;
  return true;
}

// Mirror of Reader::Uint, highest byte first: 0x0102 in 2 bytes is written as 01, then 02.
void Put(std::vector<unsigned char>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutString(std::vector<unsigned char>& out, uint16_t size, const void* bytes) {
  Put(out, size, 2);
  if (HoldsBytes(size)) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), p, p + size);
  }
}

bool StringIsWritable(uint16_t size, const void* bytes) {
  return !HoldsBytes(size) || bytes != nullptr;
}

// Returns false only when memory runs out. With nothing to copy, to stays as it is, so the caller
// has to null it beforehand.
template <typename T>
bool CopyString(uint16_t size, const T* from, T*& to) {
  if (from == nullptr || !HoldsBytes(size)) return true;
  to = CopyTerminated<T>(from, size);
  return to != nullptr;
}

const char* OrNull(const void* text) {
  return text != nullptr ? static_cast<const char*>(text) : "(null)";
}

}  // namespace

// Everything is zero here, this_size included, and no string is marked absent; mbdb_record_init or
// the parser sets those values.
mbdb_record_t* mbdb_record_create() {
  auto* record = static_cast<mbdb_record_t*>(std::calloc(1, sizeof(mbdb_record_t)));
  if (record == nullptr) std::puts("Allocation Error!");
  return record;
}

// Overwrites the pointers without freeing them, so use it before the record holds any buffers.
void mbdb_record_init(mbdb_record_t* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof *record);
  record->target_size = MBDB_ABSENT;
  record->datahash_size = MBDB_ABSENT;
  record->unknown1_size = MBDB_ABSENT;
  record->this_size = kEmptyRecordBytes;
}

mbdb_record_t* mbdb_record_parse(const unsigned char* data, size_t available) {
  mbdb_record_t* record = mbdb_record_create();
  if (record == nullptr) {
    std::puts("Unable to parse mbdb record");
    return nullptr;
  }
  // With no bytes available the first read fails, so null data ends like truncated input and is
  // never dereferenced.
  if (data == nullptr) available = 0;
  Reader in(data, available);
  bool outOfMemory = false;
  if (!ParseInto(in, record, outOfMemory)) {
    if (outOfMemory) std::puts("Allocation Error!");
    mbdb_record_free(record);
    return nullptr;
  }
  return record;
}

void mbdb_record_free(mbdb_record_t* record) {
  if (record == nullptr) return;
  std::free(record->domain);
  std::free(record->path);
  std::free(record->target);
  std::free(record->datahash);
  std::free(record->unknown1);
  // property_count can be above zero while properties is null, when parsing stopped before the
  // array was allocated.
  if (record->properties != nullptr) {
    for (unsigned i = 0; i < record->property_count; ++i) FreeProperty(record->properties[i]);
    std::free(record->properties);
  }
  std::free(record);
}

void mbdb_record_debug(const mbdb_record_t* r) {
  if (r == nullptr) return;
  std::printf("mbdb record\n");
  std::printf("\tdomain = %s\n", OrNull(r->domain));
  std::printf("\tpath = %s\n", OrNull(r->path));
  std::printf("\ttarget = %s\n", OrNull(r->target));
  std::printf("\tdatahash = %p\n", static_cast<const void*>(r->datahash));
  std::printf("\tunknown1 = %s\n", OrNull(r->unknown1));
  std::printf("\tmode = 0%o (0x%x)\n", r->mode, r->mode);
  std::printf("\tunknown2 = 0x%x\n", r->unknown2);
  std::printf("\tinode = 0x%x\n", r->inode);
  std::printf("\tuid = %d\n", static_cast<int>(r->uid));
  std::printf("\tgid = %d\n", static_cast<int>(r->gid));
  std::printf("\ttime1 = 0x%x\n", r->time1);
  std::printf("\ttime2 = 0x%x\n", r->time2);
  std::printf("\ttime3 = 0x%x\n", r->time3);
  std::printf("\tlength = %llu\n", static_cast<unsigned long long>(r->length));
  std::printf("\tflag = 0x%x\n", r->flag);
  std::printf("\tproperty_count = %d\n", r->property_count);
}

bool mbdb_record_set_domain(mbdb_record_t* r, const char* text) {
  // Tested here as well as in SetString, because passing r->domain_size by reference already needs
  // a valid record.
  if (r == nullptr) return false;
  return SetString(r, r->domain_size, r->domain, text, text ? std::strlen(text) : 0, 0);
}

bool mbdb_record_set_path(mbdb_record_t* r, const char* text) {
  if (r == nullptr) return false;
  return SetString(r, r->path_size, r->path, text, text ? std::strlen(text) : 0, 0);
}

// Null or empty text makes the target absent, whereas the domain and path setters store length 0.
bool mbdb_record_set_target(mbdb_record_t* r, const char* text) {
  if (r == nullptr) return false;
  return SetString(r, r->target_size, r->target, text, text ? std::strlen(text) : 0,
                   MBDB_ABSENT);
}

// The explicit count lets the bytes contain zeros; a count of 0 or null bytes marks the hash
// absent.
bool mbdb_record_set_datahash(mbdb_record_t* r, const char* bytes, unsigned short count) {
  if (r == nullptr) return false;
  return SetString(r, r->datahash_size, r->datahash, bytes, count, MBDB_ABSENT);
}

bool mbdb_record_set_unknown1(mbdb_record_t* r, const char* bytes, unsigned short count) {
  if (r == nullptr) return false;
  return SetString(r, r->unknown1_size, r->unknown1, bytes, count, MBDB_ABSENT);
}

// These setters leave this_size alone because the fields take the same space in the file whatever
// their value.
#define CORVANE_MBDB_SETTER(name, field, type) \
  void mbdb_record_set_##name(mbdb_record_t* r, type value) { \
    if (r != nullptr) r->field = value;                        \
  }
CORVANE_MBDB_SETTER(mode, mode, unsigned short)
CORVANE_MBDB_SETTER(unknown2, unknown2, unsigned int)
CORVANE_MBDB_SETTER(inode, inode, unsigned int)
CORVANE_MBDB_SETTER(uid, uid, unsigned int)
CORVANE_MBDB_SETTER(gid, gid, unsigned int)
CORVANE_MBDB_SETTER(time1, time1, unsigned int)
CORVANE_MBDB_SETTER(time2, time2, unsigned int)
CORVANE_MBDB_SETTER(time3, time3, unsigned int)
CORVANE_MBDB_SETTER(length, length, unsigned long long)
CORVANE_MBDB_SETTER(flag, flag, unsigned char)
#undef CORVANE_MBDB_SETTER

namespace corvane::mbdb {

bool RecordIsWritable(const mbdb_record_t* r) {
  if (r == nullptr) return false;
  if (!StringIsWritable(r->domain_size, r->domain) || !StringIsWritable(r->path_size, r->path) ||
      !StringIsWritable(r->target_size, r->target) ||
      !StringIsWritable(r->datahash_size, r->datahash) ||
      !StringIsWritable(r->unknown1_size, r->unknown1)) {
    return false;
  }
  if (r->property_count == 0) return true;
  if (r->properties == nullptr) return false;
  for (unsigned i = 0; i < r->property_count; ++i) {
    const mbdb_record_property_t* p = r->properties[i];
    // A null name or value is accepted when its size is 0, since AppendRecord then never touches
    // the pointer.
    if (p == nullptr || (p->name_size > 0 && p->name == nullptr) ||
        (p->value_size > 0 && p->value == nullptr)) {
      return false;
    }
  }
  return true;
}

// Takes its lengths from the individual sizes, not from this_size. The byte widths given to Put
// must match the field types that Reader::Field uses when parsing.
void AppendRecord(const mbdb_record_t* r, std::vector<unsigned char>& out) {
  PutString(out, r->domain_size, r->domain);
  PutString(out, r->path_size, r->path);
  PutString(out, r->target_size, r->target);
  PutString(out, r->datahash_size, r->datahash);
  PutString(out, r->unknown1_size, r->unknown1);
  Put(out, r->mode, 2);
  Put(out, r->unknown2, 4);
  Put(out, r->inode, 4);
  Put(out, r->uid, 4);
  Put(out, r->gid, 4);
  Put(out, r->time1, 4);
  Put(out, r->time2, 4);
  Put(out, r->time3, 4);
  Put(out, r->length, 8);
  Put(out, r->flag, 1);
  Put(out, r->property_count, 1);
  for (unsigned i = 0; i < r->property_count; ++i) {
    const mbdb_record_property_t* p = r->properties[i];
    // Property lengths have no absent marker: every length is a byte count.
    Put(out, p->name_size, 2);
    if (p->name_size > 0) out.insert(out.end(), p->name, p->name + p->name_size);
    Put(out, p->value_size, 2);
    if (p->value_size > 0) out.insert(out.end(), p->value, p->value + p->value_size);
  }
}

mbdb_record_t* CopyRecord(const mbdb_record_t* from) {
  mbdb_record_t* to = mbdb_record_create();
  if (to == nullptr) return nullptr;
  *to = *from;
  // The struct assignment also copied the pointers. They are cleared before anything can fail, or
  // mbdb_record_free(to) would release buffers that still belong to from.
  to->domain = to->path = to->target = to->unknown1 = nullptr;
  to->datahash = nullptr;
  to->properties = nullptr;
  to->property_count = 0;  // raised as properties are copied, so a failure frees only those
  bool ok = CopyString(from->domain_size, from->domain, to->domain) &&
            CopyString(from->path_size, from->path, to->path) &&
            CopyString(from->target_size, from->target, to->target) &&
            CopyString(from->datahash_size, from->datahash, to->datahash) &&
            CopyString(from->unknown1_size, from->unknown1, to->unknown1);
  if (ok && from->property_count > 0 && from->properties != nullptr) {
    to->properties = static_cast<mbdb_record_property_t**>(
        std::calloc(from->property_count, sizeof(mbdb_record_property_t*)));
    ok = to->properties != nullptr;
    for (unsigned i = 0; ok && i < from->property_count; ++i) {
      const mbdb_record_property_t* p = from->properties[i];
      // Raised before the slot is filled, so that if copying a name or value fails, the cleanup
      // reaches this property as well.
      to->property_count = static_cast<uint8_t>(i + 1);
      // A missing property stays a null slot in the copy, keeping the later ones at their index.
      if (p == nullptr) continue;
      auto* q = static_cast<mbdb_record_property_t*>(std::calloc(1, sizeof(mbdb_record_property_t)));
      ok = q != nullptr;
      if (!ok) break;
      to->properties[i] = q;
      q->name_size = p->name_size;
      q->value_size = p->value_size;
      if (p->name != nullptr) ok = (q->name = CopyTerminated<char>(p->name, p->name_size)) != nullptr;
      if (ok && p->value != nullptr)
        ok = (q->value = CopyTerminated<char>(p->value, p->value_size)) != nullptr;
    }
  }
  if (!ok) {
    std::puts("Allocation Error!");
    mbdb_record_free(to);
    return nullptr;
  }
  // Matters when from has a count but no properties array: the loop was skipped, and the copy
  // should still show the same count.
  to->property_count = from->property_count;
  return to;
}

}  // namespace corvane::mbdb
