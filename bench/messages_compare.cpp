/*
 * Builds SQL text for each row and join table and hands it to a StoreComparer, which runs it on
 * one connection with the other stores attached, so a single statement can reach across all of
 * them. Comparing two results digests the same canonical select on both sides; checking one merge
 * works with natural keys and EXCEPT against the two inputs. Both paths finish with the same
 * checks of a store on its own. Findings gather in the comparer's result, so a failed check does
 * not stop the later ones; only a store that will not open ends the work early.
 */
#include "messages_compare.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "messages_tables.h"

namespace corvane_bench {

using namespace corvane_storegen;

// CheckMergedMessagesStore leaves these out of its row comparison; the two account columns and
// has_dd_results get checks of their own after the table loop.
const std::vector<std::string> kSmsRepairedColumns = {"account_id", "account_guid", "has_dd_results",
                                                      "cache_roomnames", "cache_has_attachments"};

namespace {

std::vector<const char*> AllTables() {
  std::vector<const char*> all = kSmsRowTables;
  all.insert(all.end(), kSmsJoinTables.begin(), kSmsJoinTables.end());
  return all;
}

void CheckStore(StoreComparer& c, const std::string& schema, const std::string& label) {
  Db& db = c.db();
  Stmt integrity;
  // integrity_check gives the single row "ok" when it finds nothing, so the first row is enough.
  // Step must succeed before the column is read.
  if (!integrity.Prepare(db, "PRAGMA " + schema + ".integrity_check") || !integrity.Step() ||
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(integrity.handle(), 0))) != "ok")
    c.Fail(label + ": integrity_check fails");
  c.ExpectNone("SELECT count(*) FROM pragma_foreign_key_check(NULL, '" + schema + "')",
               label + ": rows fail foreign_key_check");
  for (const SmsReference& ref : kSmsReferences) {
    // With zeroForNone a 0 means "no reference" and is passed over, as NULL is for every
    // reference.
    const std::string none = ref.zeroForNone ? " AND c." + std::string(ref.column) + " <> 0" : "";
    c.ExpectNone("SELECT count(*) FROM " + schema + "." + ref.table + " c WHERE c." + ref.column +
                     " IS NOT NULL" + none + " AND NOT EXISTS (SELECT 1 FROM " + schema + "." + ref.parent +
                     " p WHERE p.ROWID = c." + ref.column + ")",
                 label + ": rows of " + ref.table + "." + ref.column + " point at no row of " + ref.parent);
  }
  // ifnull gives an empty table a highest ROWID of 0. A seq of 40 beside a highest ROWID of 41 is
  // counted.
  for (const char* t : kSmsRowTables)
    c.ExpectNone("SELECT count(*) FROM " + schema + ".sqlite_sequence WHERE name = '" + t +
                     "' AND seq < (SELECT ifnull(max(ROWID), 0) FROM " + schema + "." + t + ")",
                 label + ": sqlite_sequence of " + t + " below its highest ROWID");
}

}  // namespace

CompareResult CompareMessagesStores(const std::string& a, const std::string& b, const std::vector<std::string>& skip) {
  StoreComparer c;
  if (!c.Open(a, {{b, "b"}})) return c.result();
  char line[160];
  std::snprintf(line, sizeof line, "  %-24s %12s %12s", "table", "rows (a)", "rows (b)");
  c.Note(line);
  for (const char* t : AllTables()) {
    // Both selects take their column list from main, so values line up; the row hash depends on
    // column order.
    const std::vector<std::string> columns = TableColumns(c.db(), "main", t);
    c.CompareQueries(t, SmsCanonicalSelect(columns, t, "main", skip), SmsCanonicalSelect(columns, t, "b", skip));
  }
  CheckStore(c, "main", "(a)");
  CheckStore(c, "b", "(b)");
  return c.result();
}

CompareResult CheckMergedMessagesStore(const std::string& merged, const std::string& destination,
                                       const std::string& source) {
  StoreComparer c;
  if (!c.Open(merged, {{destination, "d"}, {source, "s"}})) return c.result();
  Db& db = c.db();
  for (const char* t : AllTables()) {
    const std::string name = t;
    const std::vector<std::string> columns = TableColumns(db, "main", name);
    const std::string mergedRows = SmsCanonicalSelect(columns, name, "main", kSmsRepairedColumns);
    const std::string fromDst = SmsCanonicalSelect(columns, name, "d", kSmsRepairedColumns);
    const std::string fromSrc = SmsCanonicalSelect(columns, name, "s", kSmsRepairedColumns);
    const int64_t rows = db.QueryInt("SELECT count(*) FROM main." + name);
    const int64_t keys = db.QueryInt("SELECT count(DISTINCT natural_key) FROM (" + mergedRows + ")");
    const int64_t expected = db.QueryInt("SELECT count(*) FROM (SELECT natural_key FROM (" + fromDst +
                                         ") UNION SELECT natural_key FROM (" + fromSrc + "))");
    char line[160];
    std::snprintf(line, sizeof line, "  %-24s %10lld rows, %10lld keys, %10lld expected", name.c_str(),
                  static_cast<long long>(rows), static_cast<long long>(keys), static_cast<long long>(expected));
    c.Note(line);
    // With 100 keys in the destination and 30 in the source, 20 of them shared, UNION expects 110.
    // A repeated key gives 111 rows but 110 keys; a lost row gives 109 of both.
    if (rows != keys || keys != expected) c.Fail("  " + name + ": natural keys missing or repeated");
    // EXCEPT runs one way only: rows that the merge added are no difference here.
    c.ExpectNone("SELECT count(*) FROM (" + fromDst + " EXCEPT " + mergedRows + ")",
                 "rows of the destination's " + name + " changed or went missing");
    // Keys that the destination already had are filtered out first, because its version of such a
    // row wins and the source's may differ.
    c.ExpectNone("SELECT count(*) FROM (SELECT * FROM (" + fromSrc +
                     ") WHERE natural_key NOT IN (SELECT natural_key FROM (" + fromDst + ")) EXCEPT " + mergedRows +
                     ")",
                 "new rows of " + name + " did not arrive as the source has them");
  }
  for (const char* service : {"SMS", "iMessage"}) {
    // Read from d, the destination as it was before the merge. When this first chat is missing or
    // has no account id, the ifnull test turns both checks off for that service.
    const std::string first = std::string("(SELECT account_id FROM d.chat WHERE service_name = '") + service +
                              "' ORDER BY ROWID LIMIT 1)";
    // IS NOT also counts a NULL account id as wrong, where <> would let it through.
    c.ExpectNone(std::string("SELECT count(*) FROM main.chat WHERE service_name = '") + service + "' AND ifnull(" +
                     first + ", '') <> '' AND account_id IS NOT " + first,
                 std::string(service) + " chats without the destination's account id");
    c.ExpectNone(std::string("SELECT count(*) FROM main.message WHERE service = '") + service + "' AND ifnull(" +
                     first + ", '') <> '' AND account_guid IS NOT " + first,
                 std::string(service) + " messages without the destination's account id");
  }
  c.ExpectNone("SELECT count(*) FROM main.message WHERE has_dd_results IS NOT 0", "messages with has_dd_results");
  // CheckStore only holds seq against the highest ROWID. This also catches a fall from 500 to 450
  // while the highest ROWID is 400.
  c.ExpectNone("SELECT count(*) FROM d.sqlite_sequence o JOIN main.sqlite_sequence m ON m.name = o.name "
               "WHERE m.seq < o.seq",
               "sqlite_sequence entries lowered");
  CheckStore(c, "main", "merged");
  return c.result();
}

}  // namespace corvane_bench
