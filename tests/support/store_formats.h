// The same database content stored another way: a database file rebuilt
// with another page size, text encoding, auto-vacuum mode or schema format,
// keeping its schema text, every row under its rowid, its key counters and
// its header's numbers, so that a merge into (or from) it must end as a
// merge of the original does.
#pragma once

#include <string>

namespace corvane_test {

struct FileFormat {
  int pageSize = 0;                 // 0: SQLite's default
  std::string encoding;             // "UTF-8", "UTF-16le", "UTF-16be"; empty: UTF-8
  int autoVacuum = 0;               // 0 NONE, 1 FULL, 2 INCREMENTAL
  bool legacySchemaFormat = false;  // schema format 1 (SQLITE_DBCONFIG_LEGACY_FILE_FORMAT)
  // Pages left free inside the file: a table of about this many pages is
  // filled and dropped after the copy (with auto_vacuum FULL they go again
  // at once, with INCREMENTAL they stay on the freelist).
  int freePages = 0;
};

// Rebuilds the database at path (in rollback-journal mode, no side files) in
// format. Fails the current test (ADD_FAILURE) and returns false on error.
bool RebuildInFormat(const std::string& path, const FileFormat& format);

// What a file's header says, for checking a merge kept it: page size,
// encoding, auto_vacuum, schema format, user_version and application_id, as
// "page_size=4096 encoding=UTF-8 ...".
std::string FileHeaderSummary(const std::string& path);

}  // namespace corvane_test
