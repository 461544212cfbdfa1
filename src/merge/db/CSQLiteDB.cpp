#include "merge/db/CSQLiteDB.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corvane/MergeResult.h"
#include "corvane/std_path.h"
#include "merge/db/DatabaseFiles.h"
#include "merge/db/SQLiteScope.h"
#include "merge/db/CSQLiteTransaction.h"

using corvane::sqlite_scope::BeginScope;
using corvane::sqlite_scope::CommitScope;
using corvane::sqlite_scope::RollbackScope;
using corvane::sqlite_scope::ScopeState;

namespace {

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a private copy's folder (and all in it) when it goes out of scope.
struct RemovePrivateCopyAtEnd {
  std::string& folder;
  ~RemovePrivateCopyAtEnd() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    folder.clear();
  }
};

// Copies the database at path and its -wal (when there is one) into a new
// private folder, so that SQLite can make the -shm it needs beside the copy.
// The -shm is not copied: it is only an index, rebuilt from the -wal.
int MakePrivateCopy(const std::string& path, std::string* folder, std::string* copy) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-source-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return errno == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  *folder = buffer.data();
  *copy = *folder + "/" + STD_PATH_GetNameA(path, true);
  std::error_code ec;
  std::filesystem::copy_file(path, *copy, ec);
  if (!ec && PathExists(path + "-wal")) std::filesystem::copy_file(path + "-wal", *copy + "-wal", ec);
  if (ec) return ec.value() == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  return SQLITE_OK;
}

}  // namespace

std::string FileNameForSQLite(const std::string& path) {
  // With URIs enabled (this build of SQLite may have them on) a name that
  // begins with "file:" would be parsed as one; "./" keeps it a file name.
  if (path.size() >= 5 && strncasecmp(path.c_str(), "file:", 5) == 0) return "./" + path;
  return path;
}

struct CSQLiteDB::Connection {
  sqlite3* db = nullptr;
  ScopeState bulk = ScopeState::None;  // the open BeginAndPrepare bracket
  // A read-only connection to a WAL database makes "-wal" and "-shm" files
  // beside the source; those it made are removed after it closes, when no
  // other connection may hold them (DatabaseFiles.h).
  corvane::dbfiles::SideFiles sideFiles;  // base empty unless read-only
  // Why the last open failed before SQLite was reached, for LastErrorMessage.
  std::string openError;

  // A source that could not be opened in place (read-only media) is read
  // through a private copy in this folder, removed at close.
  std::string privateFolder;

  void Close() {
    RemovePrivateCopyAtEnd remove{privateFolder};
    if (!db) return;
    // A plain close fails while statements are still alive; the side files
    // are then still in use, and the connection closes when they finish.
    bool closedNow = sqlite3_close(db) == SQLITE_OK;
    if (!closedNow) sqlite3_close_v2(db);
    db = nullptr;
    bulk = ScopeState::None;
    if (closedNow && !sideFiles.base.empty()) corvane::dbfiles::AfterReadOnlyClose(sideFiles);
    sideFiles = {};
  }

  ~Connection() { Close(); }
};

namespace {

void SetErrorMessage(char** errmsg, sqlite3* h, int rc) {
  if (!errmsg) return;
  *errmsg = sqlite3_mprintf("%s", h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
}

// One cell read from result column col in the given form; *oom on malloc failure.
void* ReadCell(sqlite3_stmt* s, int col, CellForm form, int intWidth, bool* oom) {
  bool isNull = sqlite3_column_type(s, col) == SQLITE_NULL;
  switch (form) {
    case CellForm::Integer: {
      int64_t v = isNull ? 0 : sqlite3_column_int64(s, col);
      if (intWidth == 32) return CellFromSlotValue(v);
      auto* p = static_cast<int64_t*>(malloc(sizeof(int64_t)));
      if (!p) break;
      *p = v;
      return p;
    }
    case CellForm::Text: {
      if (isNull) return nullptr;
      const unsigned char* t = sqlite3_column_text(s, col);
      int n = sqlite3_column_bytes(s, col);
      auto* p = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
      if (!p) break;
      if (n) memcpy(p, t, static_cast<size_t>(n));
      p[n] = '\0';
      return p;
    }
    case CellForm::Blob: {
      if (isNull) return nullptr;
      const void* data = sqlite3_column_blob(s, col);
      int n = sqlite3_column_bytes(s, col);
      if (n <= 0) return nullptr;
      void* p = LengthPrefixedBlob::Make(data, static_cast<size_t>(n));
      if (!p) break;
      return p;
    }
    case CellForm::Double: {
      auto* p = static_cast<double*>(malloc(sizeof(double)));
      if (!p) break;
      *p = isNull ? 0.0 : sqlite3_column_double(s, col);
      return p;
    }
    case CellForm::Float: {
      auto* p = static_cast<float*>(malloc(sizeof(float)));
      if (!p) break;
      *p = isNull ? 0.0f : static_cast<float>(sqlite3_column_double(s, col));
      return p;
    }
    case CellForm::None:
      return nullptr;
  }
  *oom = true;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSQLiteDB

CSQLiteDB::CSQLiteDB() : conn_(std::make_shared<Connection>()) {}
CSQLiteDB::~CSQLiteDB() = default;

sqlite3* CSQLiteDB::Handle() const { return conn_ ? conn_->db : nullptr; }
bool CSQLiteDB::IsOpen() const { return Handle() != nullptr; }

int CSQLiteDB::Open(const char* path, int flags, int busyTimeoutMs) {
  CloseDB();
  // A fresh block: copies made earlier keep the closed one and answer 21.
  conn_ = std::make_shared<Connection>();
  if (!path) return SQLITE_MISUSE;
  // SQLite reads "" as a private temporary database: no file, writes lost.
  if (!*path) return SQLITE_CANTOPEN;
  // Refused before SQLite sees it: a FIFO would block its open forever.
  if (int rc = corvane::dbfiles::CheckOpenable(path, &conn_->openError)) return rc;
  const bool readOnly = !(flags & SQLITE_OPEN_READWRITE);
  int rc = OpenFile(FileNameForSQLite(path), flags, busyTimeoutMs, readOnly);
  // A WAL source on read-only media cannot be read in place (SQLite cannot
  // make its -shm there): read a private copy of it and its -wal instead.
  if (readOnly && ((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY) &&
      IsRegularFile(path) && access(path, R_OK) == 0) {
    std::string folder, copy;
    int made = MakePrivateCopy(path, &folder, &copy);
    conn_->privateFolder = folder;
    if (made == SQLITE_OK) made = OpenFile(copy, flags, busyTimeoutMs, /*noteSideFiles=*/false);
    if (made == SQLITE_OK) return SQLITE_OK;
    conn_->Close();  // removes the private copy
  }
  return rc;
}

int CSQLiteDB::OpenFile(const std::string& file, int flags, int busyTimeoutMs,
                        bool noteSideFiles) {
  if (noteSideFiles) conn_->sideFiles = corvane::dbfiles::BeforeReadOnlyOpen(file);
  // One thread at a time uses a connection (and its copies), so SQLite's
  // own per-call mutex is only cost: a tenth of a merge's time.
  int rc = sqlite3_open_v2(file.c_str(), &conn_->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK && busyTimeoutMs > 0) sqlite3_busy_timeout(conn_->db, busyTimeoutMs);
  // SQLite opens lazily; reading the schema now makes a file that is not a
  // database, a corrupt or a locked one fail here rather than at first use.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(conn_->db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string keep = conn_->privateFolder;  // the caller decides about it
    conn_->privateFolder.clear();
    conn_->Close();
    conn_->privateFolder = keep;
  }
  return rc;
}

int CSQLiteDB::OpenDB(const char* path) {
  return Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

int CSQLiteDB::OpenExistingDB(const char* path, int busyTimeoutMs) {
  return Open(path, SQLITE_OPEN_READWRITE, busyTimeoutMs);
}

int CSQLiteDB::OpenReadOnlyDB(const char* path, int busyTimeoutMs) {
  return Open(path, SQLITE_OPEN_READONLY, busyTimeoutMs);
}

int CSQLiteDB::CloseDB() {
  if (conn_) conn_->Close();
  return SQLITE_OK;
}

int CSQLiteDB::DoSQLexec(const char* sql, void* arg, char** errmsg, const SQLParams& params) {
  if (errmsg) *errmsg = nullptr;
  sqlite3* h = Handle();
  if (!h || !sql) return SQLITE_MISUSE;
  if (params.empty()) return sqlite3_exec(h, sql, nullptr, arg, errmsg);
  int rc = Exec(sql, params);
  if (rc != SQLITE_OK) SetErrorMessage(errmsg, h, rc);
  return rc;
}

int CSQLiteDB::Exec(const std::string& sql, const SQLParams& params) {
  if (!Handle()) return SQLITE_MISUSE;
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  if (rc == SQLITE_OK) rc = st.StepToEnd();
  return rc;
}

int CSQLiteDB::ReadTableData(const char* sql, char*** table, int* rows, int* columns,
                             char** errmsg, const SQLParams& params) {
  if (errmsg) *errmsg = nullptr;
  if (table) *table = nullptr;
  if (rows) *rows = 0;
  if (columns) *columns = 0;
  sqlite3* h = Handle();
  if (!h || !sql || !table) return SQLITE_MISUSE;
  if (params.empty()) return sqlite3_get_table(h, sql, table, rows, columns, errmsg);

  // The same layout sqlite3_get_table builds (slot 0 holds the entry count),
  // so FreeTableData releases both kinds alike.
  std::vector<char*> cells(1, nullptr);
  auto freeCells = [&cells] {
    for (size_t i = 1; i < cells.size(); ++i) sqlite3_free(cells[i]);
  };
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc == SQLITE_OK) rc = st.BindAll(params);
  int nRows = 0, nCols = 0;
  bool oom = false;
  while (rc == SQLITE_OK) {
    int s = st.Step();
    if (s == SQLITE_DONE) break;
    if (s != SQLITE_ROW) {
      rc = s;
      break;
    }
    if (nRows == 0) {
      nCols = st.ColumnCount();
      for (int c = 0; c < nCols; ++c) {
        cells.push_back(sqlite3_mprintf("%s", sqlite3_column_name(st.Handle(), c)));
        if (!cells.back()) oom = true;
      }
    }
    for (int c = 0; c < nCols; ++c) {
      const char* t = st.ColumnText(c);
      cells.push_back(t ? sqlite3_mprintf("%s", t) : nullptr);
      if (t && !cells.back()) oom = true;
    }
    ++nRows;
    if (oom) rc = SQLITE_NOMEM;
  }
  char** out = nullptr;
  if (rc == SQLITE_OK) {
    out = static_cast<char**>(sqlite3_malloc64(sizeof(char*) * cells.size()));
    if (!out) rc = SQLITE_NOMEM;
  }
  if (rc != SQLITE_OK) {
    freeCells();
    SetErrorMessage(errmsg, h, rc);
    return rc;
  }
  cells[0] = reinterpret_cast<char*>(static_cast<intptr_t>(cells.size()));
  memcpy(out, cells.data(), sizeof(char*) * cells.size());
  *table = out + 1;
  if (rows) *rows = nRows;
  if (columns) *columns = nCols;
  return SQLITE_OK;
}

void CSQLiteDB::FreeTableData(char** table) {
  if (table) sqlite3_free_table(table);
}

int CSQLiteDB::ReadBinData(const char* sql, const std::vector<std::string>& declaredTypes,
                           std::vector<std::vector<void*>>& rows, int intWidth,
                           const SQLParams& params) {
  if (!Handle()) return SQLITE_MISUSE;
  CSQLiteStatement st;
  int rc = st.Prepare(*this, sql);
  if (rc != SQLITE_OK) return rc;
  if (!params.empty() || st.ParameterCount() != 0) {
    rc = st.BindAll(params);
    if (rc != SQLITE_OK) return rc;
  }
  if (static_cast<int>(declaredTypes.size()) > st.ColumnCount()) return SQLITE_RANGE;

  std::vector<CellForm> forms = CellFormsOf(declaredTypes);
  while ((rc = st.Step()) == SQLITE_ROW) {
    std::vector<void*> row;
    row.reserve(forms.size());
    bool oom = false;
    for (size_t i = 0; i < forms.size() && !oom; ++i)
      row.push_back(ReadCell(st.Handle(), static_cast<int>(i), forms[i], intWidth, &oom));
    if (oom) {
      FreeRowCells(row, declaredTypes, intWidth);
      return SQLITE_NOMEM;
    }
    rows.push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int CSQLiteDB::BindCell(sqlite3_stmt* s, int index, CellForm form, const void* cell,
                        int intWidth) {
  switch (form) {
    case CellForm::Integer: {
      int64_t v = 0;
      if (cell) v = intWidth == 32 ? *static_cast<const int32_t*>(cell) : *static_cast<const int64_t*>(cell);
      return sqlite3_bind_int64(s, index, v);
    }
    case CellForm::Text:
      if (!cell) return sqlite3_bind_null(s, index);
      return sqlite3_bind_text(s, index, static_cast<const char*>(cell), -1, SQLITE_STATIC);
    case CellForm::Blob: {
      if (!cell) return sqlite3_bind_null(s, index);
      size_t n = LengthPrefixedBlob::DataSize(cell);
      if (n == 0) return sqlite3_bind_zeroblob(s, index, 0);
      return sqlite3_bind_blob64(s, index, LengthPrefixedBlob::Data(cell), n, SQLITE_STATIC);
    }
    case CellForm::Double:
      return sqlite3_bind_double(s, index, cell ? *static_cast<const double*>(cell) : 0.0);
    case CellForm::Float:
      return sqlite3_bind_double(s, index, cell ? *static_cast<const float*>(cell) : 0.0);
    case CellForm::None:
      break;
  }
  return sqlite3_bind_null(s, index);
}

int CSQLiteDB::BindRow(sqlite3_stmt* s, const std::vector<CellForm>& forms,
                       const std::vector<void*>& row, int intWidth) {
  for (size_t i = 0; i < forms.size(); ++i) {
    int rc = BindCell(s, static_cast<int>(i) + 1, forms[i], row[i], intWidth);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int CSQLiteDB::StepInsert(sqlite3_stmt* s, int64_t* key) {
  *key = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  // A row ignored by "insert or ignore" changes nothing and gets no key.
  if (rc == SQLITE_DONE && sqlite3_changes(sqlite3_db_handle(s)) > 0)
    *key = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
  // Nothing of this row stays bound, so no pointer into the caller's cells
  // outlives the call.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc;
}

int CSQLiteDB::FastInsertData(const char* sql, const std::vector<std::string>& declaredTypes,
                              const std::vector<void*>& row, int intWidth, int64_t* newKey) {
  if (newKey) *newKey = 0;
  if (declaredTypes.size() != row.size()) return MERGE_ERR_FAILED;
  std::vector<std::vector<void*>> rows(1, row);
  std::vector<int64_t> keys;
  int rc = InsertLayout(sql, CellFormsOf(declaredTypes), rows, intWidth, &keys,
                        /*skipRefused=*/false);
  if (rc == SQLITE_OK && newKey) *newKey = keys[0];
  return rc;
}

int CSQLiteDB::InsertRows(const char* sql, const std::vector<std::string>& declaredTypes,
                          const std::vector<std::vector<void*>>& rows, int intWidth,
                          std::vector<int64_t>* keys) {
  return InsertLayout(sql, CellFormsOf(declaredTypes), rows, intWidth, keys, /*skipRefused=*/true);
}

int CSQLiteDB::InsertLayout(const char* sql, const std::vector<CellForm>& forms,
                            const std::vector<std::vector<void*>>& rows, int intWidth,
                            std::vector<int64_t>* keys, bool skipRefused) {
  if (keys) keys->assign(rows.size(), 0);
  // Every row is checked before anything runs, so a malformed batch changes nothing.
  for (const auto& row : rows)
    if (row.size() < forms.size()) return MERGE_ERR_FAILED;
  sqlite3* h = Handle();
  if (!h || !sql) return SQLITE_MISUSE;

  CSQLiteTransaction tx(*this);
  int rc = tx.Begin();
  if (rc != SQLITE_OK) return rc;
  CSQLiteStatement st;
  rc = st.Prepare(*this, sql);
  if (rc != SQLITE_OK) return rc;
  if (st.ParameterCount() != static_cast<int>(forms.size())) return SQLITE_RANGE;

  std::vector<int64_t> got(rows.size(), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    rc = BindRow(st.Handle(), forms, rows[r], intWidth);
    if (rc != SQLITE_OK) {
      st.Reset();
      return rc;
    }
    rc = StepInsert(st.Handle(), &got[r]);
    if (rc == SQLITE_DONE) continue;
    // A row a constraint refuses is passed over; any other failure (full
    // disk, I/O, busy, corrupt) undoes the whole batch. So does a conflict
    // clause that rolled the transaction back itself ("or rollback").
    if (rc == SQLITE_CONSTRAINT && skipRefused && !sqlite3_get_autocommit(h)) continue;
    return rc;
  }
  st.Finalize();
  rc = tx.Commit();
  if (rc != SQLITE_OK) return rc;
  if (keys) *keys = std::move(got);
  return SQLITE_OK;
}

int CSQLiteDB::BeginAndPrepare(const char* sql, sqlite3_stmt** statement) {
  if (!statement) return SQLITE_MISUSE;
  *statement = nullptr;
  sqlite3* h = Handle();
  if (!h || !sql) return SQLITE_MISUSE;
  if (conn_->bulk != ScopeState::None) return SQLITE_MISUSE;  // one bracket at a time
  ScopeState state;
  int rc = BeginScope(h, &state);
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && !s) rc = SQLITE_ERROR;  // no statement in the text
  if (rc != SQLITE_OK) {
    RollbackScope(h, state);
    return rc;
  }
  conn_->bulk = state;
  *statement = s;
  return SQLITE_OK;
}

int CSQLiteDB::CommitAndFinalize(sqlite3_stmt* statement) {
  if (statement) {
    // A statement left mid-way would keep the commit from completing.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  sqlite3* h = Handle();
  int rc = h ? CommitScope(h, conn_->bulk) : SQLITE_MISUSE;
  if (conn_) conn_->bulk = ScopeState::None;
  int frc = sqlite3_finalize(statement);
  return rc != SQLITE_OK ? rc : frc;
}

int CSQLiteDB::RollbackAndFinalize(sqlite3_stmt* statement) {
  if (statement) sqlite3_reset(statement);
  sqlite3* h = Handle();
  if (h) RollbackScope(h, conn_->bulk);
  if (conn_) conn_->bulk = ScopeState::None;
  sqlite3_finalize(statement);
  return h ? SQLITE_OK : SQLITE_MISUSE;
}

int CSQLiteDB::GetSafeInt(void* cell) { return cell ? *static_cast<int*>(cell) : 0; }
int64_t CSQLiteDB::GetSafeInt64(void* cell) { return cell ? *static_cast<int64_t*>(cell) : 0; }
double CSQLiteDB::GetSafeDouble(void* cell) { return cell ? *static_cast<double*>(cell) : 0.0; }
float CSQLiteDB::GetSafeFloat(void* cell) { return cell ? *static_cast<float*>(cell) : 0.0f; }

int CSQLiteDB::ReadTableInfo(const char* table, std::vector<tagTableKeyValue>& columns) {
  return CSQLiteSchema(*this).Columns(table, columns);
}

int CSQLiteDB::ReadColumnNames(const char* table, std::vector<std::string>& names) {
  return CSQLiteSchema(*this).ColumnNames(table, names);
}

int CSQLiteDB::TableExists(const char* table, bool* exists) {
  return CSQLiteSchema(*this).TableExists(table, exists);
}

int CSQLiteDB::QuoteColumnOf(const char* table, const std::string& column, std::string& quoted) {
  return CSQLiteSchema(*this).QuoteColumnOf(table, column, quoted);
}

int CSQLiteDB::ReadIndexNames(const char* table, std::vector<std::string>& names) {
  return CSQLiteSchema(*this).IndexNames(table, names);
}

int CSQLiteDB::ReadMaxKey(const std::string& table, const std::string& column, int64_t* max) {
  return CSQLiteSchema(*this).MaxKey(table, column, max);
}

int64_t CSQLiteDB::LastInsertRowId() const {
  sqlite3* h = Handle();
  return h ? sqlite3_last_insert_rowid(h) : 0;
}

bool CSQLiteDB::InAutocommit() const {
  sqlite3* h = Handle();
  return h ? sqlite3_get_autocommit(h) != 0 : true;
}

std::string CSQLiteDB::LastErrorMessage() const {
  sqlite3* h = Handle();
  if (h) return sqlite3_errmsg(h);
  if (conn_ && !conn_->openError.empty()) return conn_->openError;
  return "connection closed";
}

int CSQLiteDB::SetBusyTimeout(int ms) {
  sqlite3* h = Handle();
  return h ? sqlite3_busy_timeout(h, ms) : SQLITE_MISUSE;
}
