// Record helpers shared by the manifest reader and writer.
#pragma once

#include <vector>

#include "corvane/mbdb_record.h"

namespace corvane::mbdb {

// True when the record can be written without reading past what it holds:
// every string whose size promises bytes has them, every property and its
// bytes are there.
bool RecordIsWritable(const mbdb_record_t* record);

// Appends the record's file form. REQUIRES: RecordIsWritable(record).
void AppendRecord(const mbdb_record_t* record, std::vector<unsigned char>& out);

// A deep copy (every buffer terminated); null when memory runs out.
mbdb_record_t* CopyRecord(const mbdb_record_t* record);

}  // namespace corvane::mbdb
