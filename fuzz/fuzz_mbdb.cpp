// The backup manifest reader and writer on any bytes after the header: a
// record it reads is whole and writes back as the bytes it came from, a copy
// writes the same, and what the writer makes reads back the same.
#include <cstring>
#include <vector>

#include "corvane/mbdb.h"
#include "fuzz_common.h"
#include "mbdb/mbdb_internal.h"

namespace {

const unsigned char kHeader[6] = {'m', 'b', 'd', 'b', 0x05, 0x00};

std::vector<unsigned char> Written(const mbdb_t* m) {
  std::vector<unsigned char> out(kHeader, kHeader + sizeof kHeader);
  for (const mbdb_record_t* r : m->records) {
    FUZZ_EXPECT(corvane::mbdb::RecordIsWritable(r));
    corvane::mbdb::AppendRecord(r, out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A lone record, at the very end of what it may read.
  if (mbdb_record_t* r = mbdb_record_parse(data, size)) {
    FUZZ_EXPECT(r->this_size >= 50 && r->this_size <= size);
    mbdb_record_free(r);
  }

  std::vector<unsigned char> bytes(kHeader, kHeader + sizeof kHeader);
  bytes.insert(bytes.end(), data, data + size);
  mbdb_t* m = mbdb_parse(bytes.data(), static_cast<unsigned>(bytes.size()));
  FUZZ_EXPECT(m != nullptr);
  size_t consumed = sizeof kHeader;
  for (const mbdb_record_t* r : m->records) consumed += r->this_size;
  FUZZ_EXPECT(consumed <= bytes.size());

  // The records read write back as the bytes they were read from.
  const std::vector<unsigned char> out = Written(m);
  FUZZ_EXPECT(out.size() == consumed);
  FUZZ_EXPECT(std::memcmp(out.data(), bytes.data(), consumed) == 0);

  // A deep copy of each writes the same.
  mbdb_t* copies = mbdb_parse(kHeader, sizeof kHeader);
  FUZZ_EXPECT(copies != nullptr);
  for (mbdb_record_t* r : m->records) FUZZ_EXPECT(mbdb_insert_record(copies, r, MBDB_INSERT_COPY) != nullptr);
  FUZZ_EXPECT(Written(copies) == out);

  // What was written reads back whole.
  mbdb_t* again = mbdb_parse(out.data(), static_cast<unsigned>(out.size()));
  FUZZ_EXPECT(again != nullptr && again->records.size() == m->records.size());
  FUZZ_EXPECT(Written(again) == out);

  mbdb_free(again);
  mbdb_free(copies);
  mbdb_free(m);
  return 0;
}
