#include "merge/engine/StoreCheck.h"

#include <sqlite3.h>

#include <cstring>
#include <set>

#include "corvane/log.h"
#include "merge/db/CSQLiteSchema.h"
#include "merge/db/CSQLiteStatement.h"
#include "merge/engine/CopyEngine.h"

namespace corvane {

namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return sqlite3_stricmp(a.c_str(), b.c_str()) < 0;
  }
};

std::string Named(const StoreName& store) { return store.role + " " + store.file; }

// The tables of db that have triggers, ASCII case ignored.
// The name of table as statements on the store's connection write it.
std::string InStore(const StoreName& store, const std::string& quotedTable) {
  std::string schema;
  if (store.schema.empty() || !QuoteIdentifier(store.schema, schema)) return quotedTable;
  return schema + "." + quotedTable;
}

Status TriggeredTables(const CSQLiteDB& db, const StoreName& store, std::set<std::string, NoCase>* tables) {
  CSQLiteStatement q;
  int rc = q.Prepare(db, "select distinct tbl_name from " + InStore(store, "sqlite_master") + " where type = 'trigger'");
  while (rc == SQLITE_OK && (rc = q.Step()) == SQLITE_ROW) {
    tables->insert(q.ColumnString(0));
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return SqlFail(rc, db, "reading the triggers of " + Named(store));
  return {};
}

// The function a failed compile names, or "" when it failed for another reason.
std::string MissingFunction(const CSQLiteDB& db) {
  static const char kPrefix[] = "no such function: ";
  const std::string message = db.LastErrorMessage();
  if (message.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return "";
  return message.substr(sizeof(kPrefix) - 1);
}

// "an iOS Messages store", "a WhatsApp chat store".
std::string WithArticle(const std::string& kind) {
  const bool vowel = !kind.empty() && std::strchr("aeiouAEIOU", kind[0]) != nullptr;
  return (vowel ? "an " : "a ") + kind;
}

}  // namespace

Status RequireTables(const CSQLiteDB& db, const StoreName& store, const std::string& kind,
                     const std::vector<std::string>& tables, int code) {
  std::vector<std::string> names;
  int rc = CSQLiteSchema(db, store.schema).TableNames("", names);
  if (rc != SQLITE_OK) return SqlFail(rc, db, "reading the tables of " + Named(store));
  if (names.empty())
    return Fail(code, Named(store) + " is not " + WithArticle(kind) + ": it holds no table (an empty file?)");
  const std::set<std::string, NoCase> present(names.begin(), names.end());
  for (const std::string& table : tables)
    if (!present.count(table))
      return Fail(code, Named(store) + " is not " + WithArticle(kind) + ": it has no table " + table);
  return {};
}

Status RequireKnownFunctions(const CSQLiteDB& db, const StoreName& store,
                             const std::vector<WrittenTable>& tables, int code) {
  std::set<std::string, NoCase> triggered;
  Status s = TriggeredTables(db, store, &triggered);
  if (!s.ok() || triggered.empty()) return s;
  for (const WrittenTable& table : tables) {
    if (!triggered.count(table.name)) continue;
    std::string quoted;
    std::vector<std::string> columns;
    int rc = CSQLiteSchema(db, store.schema).ColumnNames(table.name.c_str(), columns);
    if (rc != SQLITE_OK) return SqlFail(rc, db, "reading the columns of " + table.name + " in " + Named(store));
    if (!QuoteIdentifier(table.name, quoted) || columns.empty()) continue;
    quoted = InStore(store, quoted);
    const std::set<std::string, NoCase> updated(table.updated.begin(), table.updated.end());
    std::string update;
    for (const std::string& c : columns) {
      std::string column;
      if (!updated.count(c) || !QuoteIdentifier(c, column)) continue;
      update += (update.empty() ? "update " + quoted + " set " : ",") + column + " = " + column;
    }
    for (const std::string& sql : {"insert into " + quoted + " default values", update}) {
      if (sql.empty()) continue;
      CSQLiteStatement compiled;
      if (compiled.Prepare(db, sql) == SQLITE_OK) continue;
      // Any other failure to compile is the merge's own to report, with its code.
      const std::string function = MissingFunction(db);
      if (!function.empty())
        return Fail(code, Named(store) + " cannot be merged into: a trigger of its table " + table.name +
                              " calls the SQL function " + function + ", which this library does not provide");
    }
  }
  return {};
}

Status RequireEngineStores(CopyEngine& e, const StoreName& dest, const StoreName& source,
                           const std::string& kind, int code, const std::vector<WrittenTable>& extra) {
  std::vector<std::string> needed;
  std::vector<WrittenTable> written = extra;
  auto of = [&written](const std::string& name) -> WrittenTable& {
    for (WrittenTable& w : written)
      if (sqlite3_stricmp(w.name.c_str(), name.c_str()) == 0) return w;
    written.push_back({name, {}});
    return written.back();
  };
  for (int t = 0; t < e.TableCount(); ++t) {
    const TableDesc& desc = e.Table(t);
    if (!desc.optional) needed.push_back(desc.name);
    of(desc.name);
    for (const Reference& ref : desc.references) {
      of(desc.name).updated.push_back(ref.column);
      if (!ref.backColumn.empty() && !ref.parent.empty()) of(ref.parent).updated.push_back(ref.backColumn);
    }
  }
  Status s = RequireTables(e.Dest(), dest, kind, needed, code);
  if (s.ok()) s = RequireTables(e.Source(), source, kind, needed, code);
  if (s.ok()) s = RequireKnownFunctions(e.Dest(), dest, written, code);
  return s;
}

void ReportRefusedRows(const std::string& table, long long count, const char* merger,
                       const std::function<void(const std::string& table, long long count)>& note) {
  if (count <= 0) return;
  CORVANE_LOG(CORVANE_LOG_WARN, "[Corvane]%s the destination refused %lld new rows of %s: left out", merger,
              count, table.c_str());
  note(table, count);
}

void ReportRefusedRows(const CopyEngine& e, const char* merger,
                       const std::function<void(const std::string& table, long long count)>& note) {
  for (int t = 0; t < e.TableCount(); ++t) ReportRefusedRows(e.Table(t).name, e.RefusedRows(t), merger, note);
}

}  // namespace corvane
