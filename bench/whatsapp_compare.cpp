/*
 * Judges a WhatsApp merge with read-only SQL: either two stores must hold the same rows, or one
 * merged store must hold what its destination and source call for. Rows are matched by natural key
 * rather than by Z_PK, so two merges may number the same row differently. One store is opened as
 * main and the others are attached to the same connection, which lets a single query span them. A
 * mismatch clears a flag and adds a line to a text report while the run goes on; a store that
 * cannot be opened or attached ends it early.
 */
#include "whatsapp_compare.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "store_sqlite.h"
#include "whatsapp_tables.h"

namespace corvane_bench {

using namespace corvane_storegen;
namespace {

// Good for one Run or Check: the connection stays open and the report keeps growing, so the
// functions below make a new Comparer per call.
class Comparer {
 public:
  CompareResult Run(const std::string& a, const std::string& b, const std::vector<std::string>& tables);
  CompareResult Check(const std::string& merged, const std::string& destination, const std::string& source);

 private:
  // Relies on columns_, which must be loaded for this table first.
  std::string Canonical(const std::string& table, const std::string& schema) {
    return CanonicalSelect(columns_, table, schema);
  }
  void ShowDifference(const std::string& table);
  void CheckStore(const std::string& schema, const std::string& label);
  void Note(const std::string& line) { result_.report += line + "\n"; }
  bool Attach(const std::string& path, const char* schema);
  // Fails the check with what when the query counts anything.
  void ExpectNone(const std::string& countSql, const std::string& what);

  Db db_;
  // Read from main and used for the other schemas too, so both sides of a comparison list the same
  // columns in the same order.
  std::vector<std::string> columns_;  // of the table being compared
  CompareResult result_;
};

void Comparer::ShowDifference(const std::string& table) {
  result_.report += RowsOnlyInEach(db_, Canonical(table, "main"), Canonical(table, "b"));
}

// Checks one store on its own, which a comparison cannot replace: two stores with the same fault
// would still compare as equal.
void Comparer::CheckStore(const std::string& schema, const std::string& label) {
  for (const WaReference& ref : kWaReferences) {
    const std::string t = schema + "." + ref.table;
    int64_t dangling = db_.QueryInt("SELECT count(*) FROM " + t + " c WHERE c." + ref.column +
                                    " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + schema + "." + ref.parent +
                                    " p WHERE p.Z_PK = c." + ref.column + ")");
    if (dangling) {
      result_.same = false;
      Note(label + ": " + std::to_string(dangling) + " rows of " + ref.table + "." + ref.column +
           " point at no row of " + ref.parent);
    }
  }
  // Core Data takes the next Z_PK from Z_MAX, so a Z_MAX of 499 beside a highest key of 500 would
  // make a later insert collide. An empty table counts as 0 and passes with Z_MAX 0 or NULL.
  for (const WaTable& t : kWaTables) {
    int64_t low = db_.QueryInt("SELECT count(*) FROM " + schema + ".Z_PRIMARYKEY WHERE Z_NAME = " + Quote(t.entity) +
                               " AND ifnull(Z_MAX, 0) < (SELECT ifnull(max(Z_PK), 0) FROM " + schema + "." +
                               t.name + ")");
    if (low) {
      result_.same = false;
      Note(label + ": Z_PRIMARYKEY.Z_MAX of " + t.entity + " is below the highest Z_PK of " + t.name);
    }
  }
}

// The path is bound, so quotes in it need no escaping. The schema goes into the SQL text as it is
// and must be a plain identifier.
bool Comparer::Attach(const std::string& path, const char* schema) {
  Stmt attach;
  if (!attach.Prepare(db_, std::string("ATTACH DATABASE ? AS ") + schema)) return false;
  attach.BindText(1, ReadOnlyUri(path));
  return attach.Run();
}

void Comparer::ExpectNone(const std::string& countSql, const std::string& what) {
  // A count is never negative, so -1 can only mean that the query failed. That fails the check as
  // well, with the database's error in place of a number.
  int64_t n = db_.QueryInt(countSql, -1);
  if (n == 0) return;
  result_.same = false;
  Note(n < 0 ? "cannot check " + what + ": " + db_.error() : std::to_string(n) + " " + what);
}

CompareResult Comparer::Run(const std::string& a, const std::string& b,
                            const std::vector<std::string>& tables) {
  result_.same = true;
  if (!db_.Open(ReadOnlyUri(a), true) || !Attach(b, "b")) {
    result_.same = false;
    Note(db_.error());
    return result_;
  }
  char line[160];
  std::snprintf(line, sizeof line, "  %-22s %12s %12s", "table", "rows (a)", "rows (b)");
  Note(line);
  for (const WaTable& t : kWaTables) {
    // An empty list selects every table.
    if (!tables.empty() && std::find(tables.begin(), tables.end(), t.name) == tables.end()) continue;
    columns_ = TableColumns(db_, "main", t.name);
    RowDigest da, db;
    // An unreadable table fails the comparison, but the remaining tables are still compared.
    if (!DigestQuery(db_, Canonical(t.name, "main"), &da) || !DigestQuery(db_, Canonical(t.name, "b"), &db)) {
      result_.same = false;
      Note(std::string("  ") + t.name + ": cannot read: " + db_.error());
      continue;
    }
    const bool same = da == db;
    std::snprintf(line, sizeof line, "  %-22s %12lld %12lld  %s", t.name, static_cast<long long>(da.rows),
                  static_cast<long long>(db.rows), same ? "same" : "DIFFERENT");
    Note(line);
    // Rows are listed only after the digests differ, so equal tables cost no row-by-row
    // comparison.
    if (!same) {
      result_.same = false;
      ShowDifference(t.name);
    }
  }
  // These cover all tables, even when the caller chose only some to compare.
  CheckStore("main", "(a)");
  CheckStore("b", "(b)");
  return result_;
}

CompareResult Comparer::Check(const std::string& merged, const std::string& destination,
                               const std::string& source) {
  result_.same = true;
  if (!db_.Open(ReadOnlyUri(merged), true) || !Attach(destination, "d") || !Attach(source, "s")) {
    result_.same = false;
    Note(db_.error());
    return result_;
  }
  // Columns a merge recomputes, or sets on rows it did not add.
  const std::vector<std::string> derivedChat = {"ZLASTMESSAGE", "ZLASTMESSAGEDATE", "ZGROUPINFO"};
  // ZSORT is left out of the row comparison because old messages may move up to make room; the
  // order checks below cover it.
  const std::vector<std::string> derivedMessage = {"ZSORT", "ZMEDIAITEM", "ZMESSAGEINFO"};
  for (const WaTable& t : kWaTables) {
    const std::string name = t.name;
    columns_ = TableColumns(db_, "main", name);
    // The empty vector makes the whole conditional a temporary copy, which the const reference
    // keeps alive until the end of the iteration.
    const std::vector<std::string>& skip = name == "ZWACHATSESSION" ? derivedChat
                                           : name == "ZWAMESSAGE"   ? derivedMessage
                                                                    : std::vector<std::string>{};
    const std::string mainKey = NaturalKeyExpr(name, "main", "t"), dstKey = NaturalKeyExpr(name, "d", "t"),
                      srcKey = NaturalKeyExpr(name, "s", "t");
    const int64_t rows = db_.QueryInt("SELECT count(*) FROM main." + name);
    const int64_t keys = db_.QueryInt("SELECT count(DISTINCT " + mainKey + ") FROM main." + name + " t");
    // UNION drops keys found in both stores: 100 destination rows and 30 source rows with 20 in
    // common give 110. Rows with a NULL or empty key are not expected in the result.
    const int64_t expected =
        db_.QueryInt("SELECT count(*) FROM (SELECT " + dstKey + " AS k FROM d." + name + " t UNION SELECT " + srcKey +
                     " FROM s." + name + " t) WHERE ifnull(k, '') <> ''");
    char line[160];
    std::snprintf(line, sizeof line, "  %-22s %10lld rows, %10lld keys, %10lld expected", name.c_str(),
                  static_cast<long long>(rows), static_cast<long long>(keys), static_cast<long long>(expected));
    Note(line);
    // More rows than distinct keys means duplicates or rows without a key; a different number of
    // keys means rows were lost or added.
    if (rows != keys || keys != expected) result_.same = false;
    const std::string fromDst = CanonicalSelect(columns_, name, "d", skip);
    const std::string fromSrc = CanonicalSelect(columns_, name, "s", skip);
    const std::string merged = CanonicalSelect(columns_, name, "main", skip);
    ExpectNone("SELECT count(*) FROM (" + fromDst + " EXCEPT " + merged + ")",
               "rows of the destination's " + name + " changed or went missing");
    // Only keys the destination lacks are checked here, because for a shared key the destination's
    // version of the row has to survive.
    ExpectNone("SELECT count(*) FROM (SELECT * FROM (" + fromSrc +
                   ") WHERE natural_key IN (SELECT natural_key FROM (" + fromSrc +
                   ") EXCEPT SELECT natural_key FROM (" + fromDst + ")) EXCEPT " + merged + ")",
               "new rows of " + name + " did not arrive as the source has them");
  }
  // Chats that received messages: the old messages in their old order, none
  // moved down; each new one after the last old one dated at or before it
  // (several there by date); ZSORT strictly increasing, every new or moved
  // row at the lowest value above the row before it.
  const std::string touched =
      "(SELECT DISTINCT m.ZCHATSESSION FROM main.ZWAMESSAGE m WHERE m.ZSTANZAID NOT IN "
      "(SELECT ZSTANZAID FROM d.ZWAMESSAGE WHERE ZSTANZAID IS NOT NULL))";
  // seq pairs each message of a touched chat with its old row by ZSTANZAID; was is NULL for a new
  // one. w walks each chat in ZSORT order and adds the neighbours' values. These are NULL at the
  // ends of a chat, so comparisons with them count nothing. The text stops at WHERE, and each
  // check appends the condition that describes a bad row.
  const std::string order =
      "WITH seq AS (SELECT m.ZCHATSESSION AS cs, m.ZSORT AS sort, m.ZMESSAGEDATE AS date, o.ZSORT AS was, "
      "o.Z_PK IS NOT NULL AS old FROM main.ZWAMESSAGE m LEFT JOIN d.ZWAMESSAGE o ON o.ZSTANZAID = m.ZSTANZAID "
      "WHERE m.ZCHATSESSION IN " +
      touched +
      "), w AS (SELECT *, LAG(sort) OVER c AS prev, LAG(date) OVER c AS prevDate, LAG(old) OVER c AS prevOld, "
      "MAX(CASE WHEN old THEN was END) OVER (c ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prevWas, "
      "MAX(CASE WHEN old THEN sort END) OVER (c ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prevOldSort, "
      "MIN(CASE WHEN old THEN date END) OVER (c ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING) AS laterOldDate "
      "FROM seq WINDOW c AS (PARTITION BY cs ORDER BY sort)) SELECT count(*) FROM w WHERE ";
  // Rows are already sorted by ZSORT, so prev >= sort catches equal values; NULL needs its own
  // test.
  ExpectNone(order + "sort IS NULL OR prev >= sort",
             "messages of chats that received messages do not have strictly increasing ZSORT values");
  // prevWas is the highest former ZSORT among the old messages now before this one, so reaching
  // was means that two of them swapped places.
  ExpectNone(order + "old AND (prevWas >= was OR sort < was)",
             "old messages of chats that received messages lost their order or moved down");
  // With old messages dated 10, 20 and 30, a new one dated 20 belongs between the last two. Before
  // the 20 it fails on laterOldDate, and after the 30 it fails on the date found through
  // prevOldSort.
  ExpectNone(order + "NOT old AND (laterOldDate <= date OR (prevOld = 0 AND prevDate > date) OR "
                     "(SELECT p.date FROM seq p WHERE p.cs = w.cs AND p.sort = w.prevOldSort) > date)",
             "new messages are not after the last old message dated at or before them");
  // If old messages hold 1, 2, 3 and one arrives after the second, it gets 3 and the last moves to
  // 4. With old values 1 and 5 the new one gets 2 and the 5 stays, which the sort <> was test
  // allows.
  ExpectNone(order + "(NOT old OR sort <> was) AND sort <> ifnull(prev, 0) + 1",
             "new or moved messages do not have the lowest ZSORT above the message before them");
  // IS NOT treats NULL as a value, so a chat with messages but no ZLASTMESSAGE is counted, where
  // <> would pass over it.
  ExpectNone("SELECT count(*) FROM main.ZWACHATSESSION c WHERE c.Z_PK IN " + touched +
                 " AND c.ZLASTMESSAGE IS NOT (SELECT m.Z_PK FROM main.ZWAMESSAGE m WHERE m.ZCHATSESSION = c.Z_PK "
                 "ORDER BY m.ZSORT DESC LIMIT 1)",
             "chats that received messages do not point at their last one");
  ExpectNone("SELECT count(*) FROM main.ZWAMESSAGE m JOIN d.ZWAMESSAGE o ON o.ZSTANZAID = m.ZSTANZAID "
             "WHERE m.ZCHATSESSION NOT IN " +
                 touched + " AND m.ZSORT IS NOT o.ZSORT",
             "messages of untouched chats changed their ZSORT");
  // Last messages are compared by ZSTANZAID, not by Z_PK, so the check does not depend on row
  // numbers being equal in both stores.
  ExpectNone("SELECT count(*) FROM main.ZWACHATSESSION c JOIN d.ZWACHATSESSION o ON o.ZCONTACTJID = c.ZCONTACTJID "
             "WHERE c.Z_PK NOT IN " +
                 touched +
                 " AND ((SELECT ZSTANZAID FROM main.ZWAMESSAGE WHERE Z_PK = c.ZLASTMESSAGE) IS NOT "
                 "(SELECT ZSTANZAID FROM d.ZWAMESSAGE WHERE Z_PK = o.ZLASTMESSAGE) OR "
                 "c.ZLASTMESSAGEDATE IS NOT o.ZLASTMESSAGEDATE)",
             "untouched chats changed their last message");
  // Both directions are needed. If children 7 and 8 both name parent 3, which names 7, only this
  // loop finds 8.
  for (const WaBackLink& link : kWaBackLinks)
    ExpectNone(std::string("SELECT count(*) FROM main.") + link.child + " c WHERE c." + link.childColumn +
                   " IS NOT NULL AND (SELECT p." + link.parentColumn + " FROM main." + link.parent +
                   " p WHERE p.Z_PK = c." + link.childColumn + ") IS NOT c.Z_PK",
               std::string("rows of ") + link.child + " not pointed back at by " + link.parent + "." +
                   link.parentColumn);
  // If parents 3 and 4 both name child 7, which names 3, only this loop finds 4.
  for (const WaBackLink& link : kWaBackLinks)
    ExpectNone(std::string("SELECT count(*) FROM main.") + link.parent + " p WHERE p." + link.parentColumn +
                   " IS NOT NULL AND (SELECT c." + link.childColumn + " FROM main." + link.child +
                   " c WHERE c.Z_PK = p." + link.parentColumn + ") IS NOT p.Z_PK",
               std::string("rows of ") + link.parent + " whose " + link.parentColumn + " points at a row of " +
                   link.child + " that is not theirs");
  CheckStore("main", "merged");
  return result_;
}

}  // namespace

CompareResult CompareWhatsAppStores(const std::string& a, const std::string& b,
                                    const std::vector<std::string>& tables) {
  return Comparer().Run(a, b, tables);
}

CompareResult CheckMergedStore(const std::string& merged, const std::string& destination,
                               const std::string& source) {
  return Comparer().Check(merged, destination, source);
}

// Returns -1 when a store cannot be read. Old messages absent from the merged store are not
// counted, since the join drops them.
int64_t CountChangedOldSorts(const std::string& merged, const std::string& destination) {
  Db db;
  Stmt attach;
  if (!db.Open(ReadOnlyUri(merged), true) || !attach.Prepare(db, "ATTACH DATABASE ? AS d")) return -1;
  attach.BindText(1, ReadOnlyUri(destination));
  if (!attach.Run()) return -1;
  return db.QueryInt(
      "SELECT count(*) FROM d.ZWAMESSAGE o JOIN main.ZWAMESSAGE m ON m.ZSTANZAID = o.ZSTANZAID "
      "WHERE m.ZSORT IS NOT o.ZSORT",
      -1);
}

}  // namespace corvane_bench
