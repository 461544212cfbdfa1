// Helpers shared by every test: a self-cleaning temporary folder, real SQLite
// databases built from schema texts and short row tables, a readable dump of
// tables for one-assertion comparisons, the shared real-world fixtures, and a
// progress recorder that can stop a merge at a chosen percentage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

class CMergeBase;
struct sqlite3_stmt;

namespace corvane_test {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// A test program's environment that gives the library's log a folder of its
// own (SetMainBundleFolder); LogText() is what has been logged so far.
class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override;
  std::string LogText() const;

 private:
  TempDir dir_;
};

struct Blob {
  std::vector<unsigned char> bytes;
};

// One SQL value: NULL, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// Runs SQL (one or more statements) on the database at path, creating it if
// needed. Fails the current test (ADD_FAILURE) and returns false on error.
bool ExecSql(const std::string& dbPath, const std::string& sql);

// The files of the WAL database at live as a backup finds them, at copy and
// copy-wal (no -shm): pending runs on a connection of its own with no
// checkpoint, so its rows are only in the -wal, and both files are copied
// while that connection is open. live is put in WAL mode first. Fails the
// current test (ADD_FAILURE) and returns false on error.
bool CopyWithPendingWal(const std::string& live, const std::string& copy, const std::string& pending);
// Copies the rollback-journal database live to copy (and copy-journal) with
// a hot journal, as a copy taken while a writer was mid-transaction leaves
// it: pending runs in an open transaction with a two-page cache, so that its
// changes spill into the database file, and both files are copied before it
// rolls back. live keeps only what was committed. Fails the current test
// (ADD_FAILURE) and returns false on error.
bool CopyWithHotJournal(const std::string& live, const std::string& copy, const std::string& pending);
// The WeChat session list's table, as the app creates it.
extern const char kSessionTable[];
// A session list of rows committed sessions (ConStrRes1 = value) made at
// live, copied to copy with a hot journal whose changes (every text
// rewritten, every session doubled) never committed.
bool SessionListWithHotJournal(const std::string& live, const std::string& copy, int rows, const std::string& value);

// Creates a database from a schema text: every statement is run except the
// comments and the CREATE TABLE of sqlite_sequence / sqlite_stat1 that some
// real dumps carry and SQLite refuses.
bool CreateDb(const std::string& dbPath, const std::string& schemaSql);

// Inserts rows (values bound by position) into table's named columns.
bool InsertRows(const std::string& dbPath, const std::string& table,
                const std::vector<std::string>& columns, const std::vector<Row>& rows);

// One column of a statement's row as DumpQuery writes it.
void AppendValue(std::ostringstream& out, sqlite3_stmt* st, int i);

// One query result as text, a line per row: "col=value|col=value". Integers
// print as decimal, reals with full precision, texts quoted, blobs as x'hex'.
std::string DumpQuery(const std::string& dbPath, const std::string& sql);
// A table's rows ordered by orderBy (default: its rowid).
std::string DumpTable(const std::string& dbPath, const std::string& table,
                      const std::string& orderBy = "rowid");
// Every user table of the database, by name, each headed "== name".
std::string DumpDatabase(const std::string& dbPath);

// A single integer from a query (e.g. "select count(*) from t"); -1 on error.
int64_t QueryInt(const std::string& dbPath, const std::string& sql);
// The column names of a table, in table order (empty when it is missing).
std::vector<std::string> ColumnNames(const std::string& dbPath, const std::string& table);

// The shared real-world fixtures (../shared beside the checkout). Tests using
// them call CORVANE_REQUIRE_SHARED() first so they skip where it is absent.
std::string SharedDir();
bool HaveShared();
#define CORVANE_REQUIRE_SHARED()                                         \
  do {                                                                   \
    if (!::corvane_test::HaveShared()) GTEST_SKIP() << "../shared absent"; \
  } while (0)

// Text of shared/fixtures/schemas/<name>; empty when missing.
std::string ReadSchemaFixture(const std::string& name);
// Copies shared/fixtures/<relPath> (and its -wal / -shm, if any) to
// dir/<newName> and makes the copy writable; returns the copy's path.
std::string CopyFixture(const std::string& relPath, const TempDir& dir,
                        const std::string& newName);

// Reads a whole file; empty when unreadable.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Caps the size of every file this process writes (RLIMIT_FSIZE) while it
// lives, with SIGXFSZ ignored, so a write beyond it fails as on a full disk.
// Runs body in a child process of its own (for what a test must not do to
// itself: drop root, change its mounts) and puts the text body returned in
// *said. A child that does not end cleanly fails the test.
void RunInChild(const std::function<std::string()>& body, std::string* said);

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t savedCur_ = 0;
  void (*oldHandler_)(int) = nullptr;
};

// Records every progress call and can ask the merger to stop once a chosen
// percentage has been reported.
class ProgressRecorder {
 public:
  // Registers itself as the merger's callback with this as context.
  void Attach(CMergeBase* merger, int stopAtPercent = -1);
  static void Callback(int percent, void* context);

  std::vector<int> values;
  std::vector<void*> contexts;

 private:
  CMergeBase* merger_ = nullptr;
  int stopAt_ = -1;
};

}  // namespace corvane_test
