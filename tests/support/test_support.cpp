/*
 * Gives tests their surroundings: temporary folders, databases built from SQL or copied in the
 * middle of a transaction, text dumps to compare, progress recording, a file size limit and code
 * run in a child process. The database helpers take a path and open a connection of their own for
 * each call, so state passes between them only through the file. Most failures are reported to the
 * current test and also show in the return value. Folders, connections and the size limit are tied
 * to objects whose destructors undo them.
 */
#include "support/test_support.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/Corvane.h"
#include "corvane/Public.h"

namespace fs = std::filesystem;

namespace corvane_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // path_ stays empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The overloads taking an error code are used because a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // The chmod comes before the iterator's increment, which is what opens the folder to descend
    // into it. Symbolic links are left out because chmod would change their target, perhaps
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void LogFolder::SetUp() { SetMainBundleFolder(dir_.path().c_str()); }

// Before a log exists this is an empty string, as ReadFile gives for any file it cannot open.
std::string LogFolder::LogText() const { return ReadFile(dir_.file("Contents/MacOS/Log/ZoRazavoRuvad.log")); }

namespace {

// Ties a connection to a scope. sqlite3_open usually leaves a handle even when it fails, and that
// handle needs closing too; closing null does nothing. Statements must be finalized before the
// scope ends, or sqlite3_close refuses to close. A missing file is created.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << (db ? sqlite3_errmsg(db) : "?");
    }
  }
  ~Db() { sqlite3_close(db); }
};

// Finds the CREATE statements for SQLite's own tables, which appear in a dumped schema but which
// SQLite refuses to run. Case is ignored, but the words must be one space apart and the name
// unquoted.
bool SkipStatement(const std::string& stmt) {
  std::string lower;
  for (char c : stmt) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("create table sqlite_sequence") != std::string::npos ||
         lower.find("create table sqlite_stat1") != std::string::npos;
}

std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote within the name is written twice, so the result stays a single identifier.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Writes a value so that its storage class shows: integer 1 gives 1, real 1 gives 1r, text gives
// '1', and a blob holding that same character gives x'31'. Dumps of two databases therefore differ
// even where only the type does.
void AppendValue(std::ostringstream& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      out << "NULL";
      break;
    case SQLITE_INTEGER:
      out << sqlite3_column_int64(st, i);
      break;
    case SQLITE_FLOAT: {
      char buf[64];
      // Seventeen significant digits are enough to tell any two different doubles apart.
      snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
      out << buf << "r";
      break;
    }
    case SQLITE_TEXT:
      // The explicit byte count keeps text that contains zero characters whole.
      out << "'" << std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                sqlite3_column_bytes(st, i))
          << "'";
      break;
    default: {
      const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      out << "x'";
      // Room for two hex digits and the terminator.
      char buf[3];
      for (int k = 0; k < n; ++k) {
        snprintf(buf, sizeof buf, "%02x", p[k]);
        out << buf;
      }
      out << "'";
    }
  }
}

bool ExecSql(const std::string& dbPath, const std::string& sql) {
  Db d(dbPath);
  if (!d.db) return false;
  char* err = nullptr;
  // Statements run in order up to the first failure; those before it stay in effect unless sql
  // opened a transaction.
  int rc = sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed (" << rc << "): " << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
    return false;
  }
  return true;
}

namespace {

// Runs sql on a connection of its own to live and, while that connection is
// still open, copies live and its side file (live + side) to copy; the
// connection closes afterwards (rolling back what sql left open).
bool CopyWhilePending(const std::string& live, const std::string& copy, const std::string& sql,
                      const std::string& side) {
  // The connection has to outlive both copies: closing it would roll back an open transaction and
  // delete the journal, or, as the last connection, checkpoint the WAL and remove it.
  Db writer(live);
  if (!writer.db) return false;
  char* err = nullptr;
  if (sqlite3_exec(writer.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
    return false;
  }
  std::error_code ec;
  // Without options copy_file refuses an existing target, so copy must be a new name.
  std::filesystem::copy_file(live, copy, ec);
  if (!ec) std::filesystem::copy_file(live + side, copy + side, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << live << ": " << ec.message();
  return !ec;
}

}  // namespace

bool CopyWithPendingWal(const std::string& live, const std::string& copy, const std::string& pending) {
  // WAL mode is recorded in the file, so the connection opened next is in it as well.
  if (!ExecSql(live, "pragma journal_mode = wal;")) return false;
  // Automatic checkpoints are a setting of the connection. With them off, what pending commits
  // stays in the -wal file and is absent from the copied main file.
  return CopyWhilePending(live, copy, "pragma wal_autocheckpoint = 0;" + pending, "-wal");
}

const char kSessionTable[] =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";

bool SessionListWithHotJournal(const std::string& live, const std::string& copy, int rows, const std::string& value) {
  // Builds one INSERT for all rows, with names u0, u1 and so on. rows must be at least 1, since
  // VALUES cannot be empty, and value is pasted between single quotes, so a quote inside it must
  // already be doubled.
  std::string sql = std::string(kSessionTable) + "insert into SessionAbstract values";
  for (int i = 0; i < rows; ++i)
    sql += std::string(i ? "," : "") + "('u" + std::to_string(i) + "', 1, 0, 0, 0, '" + value + "', null)";
  // The pending part changes every row and then doubles them: with 100 rows the open transaction
  // sees 200, and rolling back the journal must return to 100 with the old value.
  return ExecSql(live, sql + ";") &&
         CopyWithHotJournal(live, copy,
                            "update SessionAbstract set ConStrRes1 = 'not committed';"
                            "insert into SessionAbstract select 'x' || UsrName, 1, 0, 0, 0,"
                            " 'not committed', null from SessionAbstract;");
}

bool CopyWithHotJournal(const std::string& live, const std::string& copy, const std::string& pending) {
  // A cache of two pages makes SQLite write changed pages into the database file before any
  // commit, once pending changes more than fits. The copied file then holds uncommitted pages that
  // only its journal can undo. pending must not end the transaction.
  return CopyWhilePending(live, copy, "pragma cache_size = 2; begin;" + pending, "-journal");
}

bool CreateDb(const std::string& dbPath, const std::string& schemaSql) {
  // Split into complete statements so the ones SQLite refuses can be dropped.
  std::string kept, current;
  std::istringstream in(schemaSql);
  std::string line;
  while (std::getline(in, line)) {
    // Comment lines are dropped only between statements; inside one they are kept with it.
    if (current.empty() && line.rfind("--", 0) == 0) continue;
    current += line + "\n";
    // sqlite3_complete knows that the semicolons inside a trigger body do not end the statement,
    // so a trigger of many lines stays in one piece.
    if (sqlite3_complete(current.c_str())) {
      if (!SkipStatement(current)) kept += current;
      current.clear();
    }
  }
  // A last statement without a semicolon never counts as complete, and is added here.
  if (!current.empty() && !SkipStatement(current)) kept += current;
  return ExecSql(dbPath, kept);
}

bool InsertRows(const std::string& dbPath, const std::string& table,
                const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  Db d(dbPath);
  if (!d.db) return false;
  // Columns a and b of table t give INSERT INTO "t" ("a","b") VALUES (?,?); names are quoted, and
  // values are bound rather than pasted in.
  std::string sql = "INSERT INTO " + Quote(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + Quote(columns[i]);
  sql += ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(d.db) << "\n" << sql;
    return false;
  }
  // One transaction makes the call all or nothing: a bad row undoes the rows before it.
  sqlite3_exec(d.db, "BEGIN", nullptr, nullptr, nullptr);
  bool ok = true;
  for (const Row& row : rows) {
    if (row.size() != columns.size()) {
      ADD_FAILURE() << "row of " << row.size() << " values for " << columns.size() << " columns";
      ok = false;
      break;
    }
    sqlite3_reset(st);
    // A reset keeps the old bindings, so they are cleared to keep a value of the previous row from
    // being carried over.
    sqlite3_clear_bindings(st);
    for (size_t i = 0; i < row.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const Value& v = row[i];
      // The variant's type picks the storage class, and whatever matches no branch is bound as
      // NULL. SQLITE_TRANSIENT makes SQLite take its own copy of text and blobs.
      if (auto p = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, idx, *p);
      else if (auto p = std::get_if<double>(&v)) sqlite3_bind_double(st, idx, *p);
      else if (auto p = std::get_if<std::string>(&v))
        sqlite3_bind_text(st, idx, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
      else if (auto p = std::get_if<Blob>(&v))
        sqlite3_bind_blob(st, idx, p->bytes.data(), static_cast<int>(p->bytes.size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, idx);
    }
    if (sqlite3_step(st) != SQLITE_DONE) {
      ADD_FAILURE() << "insert into " << table << " failed: " << sqlite3_errmsg(d.db);
      ok = false;
      break;
    }
  }
  // Finalizing first leaves no statement active when the transaction ends, and lets d close its
  // connection.
  sqlite3_finalize(st);
  sqlite3_exec(d.db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return ok;
}

// Writes one line per row, such as id=1|name='a'. Errors become part of the text, so a comparison
// with an expected dump fails and shows the reason.
std::string DumpQuery(const std::string& dbPath, const std::string& sql) {
  Db d(dbPath);
  if (!d.db) return "<cannot open>";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return std::string("<error: ") + sqlite3_errmsg(d.db) + ">";
  }
  std::ostringstream out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out << "|";
      out << sqlite3_column_name(st, i) << "=";
      AppendValue(out, st, i);
    }
    out << "\n";
  }
  // The loop also ends on an error, perhaps after some rows; the marker keeps a partial result
  // from looking complete.
  if (rc != SQLITE_DONE) out << "<error: " << sqlite3_errmsg(d.db) << ">\n";
  sqlite3_finalize(st);
  return out.str();
}

std::string DumpTable(const std::string& dbPath, const std::string& table,
                      const std::string& orderBy) {
  return DumpQuery(dbPath, "SELECT * FROM " + Quote(table) + " ORDER BY " + orderBy);
}

std::string DumpDatabase(const std::string& dbPath) {
  std::vector<std::string> tables;
  {
    // The inner scope closes this connection before DumpTable opens others for the tables found.
    Db d(dbPath);
    if (!d.db) return "<cannot open>";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.db,
                       "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  std::string out;
  for (const auto& t : tables) out += "== " + t + "\n" + DumpTable(dbPath, t);
  return out;
}

// Returns -1 when the query fails or has no row, which a caller cannot tell from a stored -1.
int64_t QueryInt(const std::string& dbPath, const std::string& sql) {
  Db d(dbPath);
  if (!d.db) return -1;
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

std::vector<std::string> ColumnNames(const std::string& dbPath, const std::string& table) {
  Db d(dbPath);
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  if (d.db && sqlite3_prepare_v2(d.db, "select name from pragma_table_info(?)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return names;
}

std::string SharedDir() {
  // The environment variable wins at run time over the path compiled in.
  if (const char* env = getenv("CORVANE_SHARED_DIR")) return env;
  return CORVANE_SHARED_DIR;
}

bool HaveShared() { return fs::is_directory(SharedDir() + "/fixtures"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadSchemaFixture(const std::string& name) {
  return ReadFile(SharedDir() + "/fixtures/schemas/" + name);
}

std::string CopyFixture(const std::string& relPath, const TempDir& dir,
                        const std::string& newName) {
  std::string src = SharedDir() + "/fixtures/" + relPath;
  std::string dst = dir.file(newName);
  // The side files travel with the database, because recent commits may be only in the -wal file;
  // those that do not exist are skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    if (!fs::exists(src + suffix)) continue;
    fs::copy_file(src + suffix, dst + suffix, fs::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "cannot copy fixture " << src << suffix << ": " << ec.message();
    // copy_file carries over the permissions, so the copy of a read-only fixture has to be made
    // writable.
    chmod((dst + suffix).c_str(), 0644);
  }
  return dst;
}

void ProgressRecorder::Attach(CMergeBase* merger, int stopAtPercent) {
  merger_ = merger;
  stopAt_ = stopAtPercent;
  // The merger is given this object's address as context, so the recorder must stay alive and in
  // place while a merge can report progress.
  merger->setCallBack(&ProgressRecorder::Callback, this);
}

void ProgressRecorder::Callback(int percent, void* context) {
  auto* self = static_cast<ProgressRecorder*>(context);
  self->values.push_back(percent);
  self->contexts.push_back(context);
  // With stopAt_ 50, a report of 49 passes and 50 or more asks for a stop, again at each later
  // report; a negative value never stops.
  if (self->merger_ && self->stopAt_ >= 0 && percent >= self->stopAt_) self->merger_->stopMerge();
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  savedCur_ = limit.rlim_cur;
  // Ignoring the signal comes before the limit is lowered. Otherwise a write past the limit would
  // end the process instead of failing with EFBIG.
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes, since an unprivileged process could not raise a lowered hard
  // limit again. The limit holds for the whole process.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

void RunInChild(const std::function<std::string()>& body, std::string* said) {
  said->clear();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  // These assertions return from this function alone; a caller has to check HasFatalFailure before
  // it relies on said.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    const std::string text = body();
    ssize_t ignored = write(out[1], text.data(), text.size());
    (void)ignored;
    // Leaves without running the test program's exit handlers or flushing its inherited buffers a
    // second time.
    _exit(0);
  }
  // While the parent held this end open, the read loop would never see the end of the pipe.
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) said->append(buffer, size_t(n));
  // Everything is read before waitpid; waiting first would deadlock once the child's text filled
  // the pipe.
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash or a signal in the child becomes a fatal failure here, showing whatever text arrived.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *said;
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(savedCur_);
  // The limit goes up before the old signal handler returns, the reverse of the constructor's
  // order, so no write meets the low limit with the signal active.
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, oldHandler_);
}

}  // namespace corvane_test
