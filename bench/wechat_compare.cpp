/*
 * Checks WeChat merges by reading SQLite rows into typed values and comparing them in order. One
 * entry point sets two merged files side by side; the other works out from destination and source
 * what a merged pair should hold and compares that with what it does hold. Both attach their
 * databases to a single read-only connection, and the helpers reach them by schema name, so
 * attaching comes first. Row differences go through one comparison that appends to a shared
 * report, and checking goes on after a mismatch so that one run lists differences from several
 * tables.
 */
#include "wechat_compare.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "store_sqlite.h"
#include "wechat_gen.h"
#include "wechat_reference_merge.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

// One cell with its storage class. Only the field that belongs to the type is filled and the
// others keep their defaults, so equality can compare all of them. The integer 1 and the text '1'
// therefore differ, as do NULL and an empty text.
struct Value {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string bytes;
  bool operator==(const Value& o) const {
    // NaN is unequal to itself, so the extra test lets two NaN values count as equal.
    return type == o.type && i == o.i && (d == o.d || (d != d && o.d != o.d)) && bytes == o.bytes;
  }
  bool operator!=(const Value& o) const { return !(*this == o); }
};
using Row = std::vector<Value>;

Value ColumnValue(sqlite3_stmt* st, int col) {
  Value v;
  v.type = sqlite3_column_type(st, col);
  switch (v.type) {
    case SQLITE_INTEGER:
      v.i = sqlite3_column_int64(st, col);
      break;
    case SQLITE_FLOAT:
      v.d = sqlite3_column_double(st, col);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = v.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, col))
                                            : sqlite3_column_blob(st, col);
      // The length is asked for after the pointer, because fetching text may convert the value and
      // change its size. Using the length keeps bytes after an embedded zero. SQLite gives a null
      // pointer for a blob of no bytes, which becomes an empty string here.
      v.bytes.assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
      break;
    }
    default:
      break;
  }
  return v;
}

std::string Show(const Value& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      return std::to_string(v.i);
    case SQLITE_FLOAT:
      return std::to_string(v.d);
    case SQLITE_TEXT:
      // Long text is cut at 40 bytes for the report only; comparison uses the full bytes.
      return "'" + v.bytes.substr(0, 40) + (v.bytes.size() > 40 ? "...'" : "'");
    case SQLITE_BLOB:
      return "blob(" + std::to_string(v.bytes.size()) + ")";
    default:
      return "NULL";
  }
}

std::string Show(const Row& row) {
  std::string out;
  for (const Value& v : row) out += (out.empty() ? "" : "|") + Show(v);
  return out;
}

std::string QuoteName(const std::string& name) { return "\"" + name + "\""; }

// Rows of a query, each all its columns.
bool Rows(Db& db, const std::string& sql, std::vector<Row>* rows, std::vector<std::string>* names = nullptr) {
  Stmt st;
  if (!st.Prepare(db, sql)) return false;
  const int n = sqlite3_column_count(st.handle());
  // Column names come from the prepared statement, not from a row, so they are filled even when
  // the query returns nothing. CheckWeChatMerge uses this with LIMIT 0.
  if (names) {
    names->clear();
    for (int c = 0; c < n; ++c) names->push_back(sqlite3_column_name(st.handle(), c));
  }
  while (st.Step()) {
    Row row;
    for (int c = 0; c < n; ++c) row.push_back(ColumnValue(st.handle(), c));
    rows->push_back(std::move(row));
  }
  return st.ok();
}

// Takes the first column's text or blob bytes, so NULL gives an empty string. A query that cannot
// be prepared gives an empty list, not an error.
std::vector<std::string> Names(Db& db, const std::string& sql) {
  std::vector<Row> rows;
  Rows(db, sql, &rows);
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.empty() ? "" : r[0].bytes);
  return out;
}

// The rows of sqlite_sequence are numbered by when each table first got an entry, which says
// nothing about content, so they are ordered by table name instead.
std::string TableOrder(const std::string& table) { return table == "sqlite_sequence" ? "name" : "rowid"; }

// Compares two lists of rows; appends the first few differences.
bool SameRows(const std::string& what, const std::vector<Row>& a, const std::vector<Row>& b,
              std::ostringstream& report) {
  int shown = 0;
  bool same = a.size() == b.size();
  if (!same) report << "  " << what << ": " << a.size() << " rows against " << b.size() << "\n";
  // Only the positions both lists have are compared; a difference in length has already made the
  // result false. With 5 rows against 4, indexes 0 to 3 are compared. A row missing in the middle
  // shifts the later ones, so they are likely to be reported too, up to three.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    same = false;
    if (shown++ < 3) report << "  " << what << " row " << i << ":\n    " << Show(a[i]) << "\n    " << Show(b[i]) << "\n";
  }
  return same;
}

bool IsMd5(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The key a destination message is known by (the merge's duplicate rule),
// written out plainly: four integers as SQLite reads them, the text's bytes
// when the message never went through the server.
std::string MessageKey(sqlite3_stmt* st, int createTime, int svrId, int des, int type, int message) {
  std::string key;
  // Each integer takes exactly 8 bytes, so the four fill a fixed 32-byte front and need no
  // separators. SQLite reads NULL as 0 here, so a NULL and a 0 give the same key.
  for (int col : {createTime, svrId, des, type}) {
    const int64_t v = sqlite3_column_int64(st, col);
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // A message with a server id has a key of 32 bytes whatever its text. With server id 0 and the
  // text "hi" the key is 34 bytes, so two such messages sent in the same second stay apart if
  // their texts differ.
  if (sqlite3_column_int64(st, svrId) == 0) {
    const void* p = sqlite3_column_blob(st, message);
    key.append(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(st, message)));
  }
  return key;
}

// Matches names without regard to ASCII case, as SQLite does for columns. The result is -1 when
// there is no such column, which the row builders turn into NULL.
int ColumnIndex(sqlite3_stmt* st, const char* name) {
  for (int c = 0; c < sqlite3_column_count(st); ++c)
    if (sqlite3_stricmp(sqlite3_column_name(st, c), name) == 0) return c;
  return -1;
}

// The conversations of a source, by a plain reading of the rules: its
// Friend names in row order, then the owner's account folders.
std::vector<std::pair<std::string, std::string>> SourceConversations(Db& src, const std::string& sourceMessages) {
  // Expects the source's messages attached as s and its contacts as sc. The set holds the
  // 32-character hashes of the conversation tables, without the "Chat_" prefix.
  std::set<std::string> tables;
  for (const std::string& n : Names(src, "SELECT name FROM s.sqlite_master WHERE type = 'table'"))
    if (n.rfind("Chat_", 0) == 0 && IsMd5(n.substr(5))) tables.insert(n.substr(5));
  std::vector<std::pair<std::string, std::string>> out;  // md5, user name ("" for the owner)
  std::set<std::string> seen;
  // A conversation needs a table with at least one row and is listed once, at its first
  // appearance. Contacts are added before account folders, so a hash found in both keeps its user
  // name.
  auto add = [&](const std::string& md5, const std::string& user) {
    if (!tables.count(md5) || seen.count(md5)) return;
    if (src.QueryInt("SELECT count(*) FROM s." + QuoteName("Chat_" + md5)) == 0) return;
    seen.insert(md5);
    out.emplace_back(md5, user);
  };
  for (const std::string& user : Names(src, "SELECT userName FROM sc.Friend ORDER BY rowid"))
    if (!user.empty()) add(Md5Hex(user), user);
  // Drops the file name and then its folder: "x/DB/m.sqlite" becomes "x/DB" and then "x", so the
  // manifest looked for is "x/Manifest.db". If it cannot be opened, the list ends with the
  // contacts.
  std::string folder = sourceMessages;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  folder = folder.substr(0, folder.rfind('/'));
  folder = folder.substr(0, folder.rfind('/'));
  Db manifest;
  if (manifest.Open(ReadOnlyUri(folder + "/Manifest.db"), true)) {
    const std::string suffix = "/DB/WCDB_Contact.sqlite";
    for (const std::string& path :
         Names(manifest, "SELECT relativePath FROM Files WHERE domain = 'AppDomain-com.tencent.xin'")) {
      // The path must be exactly 10 + 32 + 23 = 65 characters: "Documents/", the hash from offset
      // 10, and the suffix from offset 42. The length test comes first, so the later substr calls
      // stay in range.
      if (path.size() != 10 + 32 + suffix.size() || path.rfind("Documents/", 0) != 0 ||
          path.substr(42) != suffix)
        continue;
      const std::string md5 = path.substr(10, 32);
      if (!IsMd5(md5) || !tables.count(md5)) continue;
      Stmt first;
      // An account folder counts only if the first message by rowid in its table has a positive
      // server id. The empty user name tells the contact check to expect no Friend row.
      if (first.Prepare(src, "SELECT MesSvrID FROM s." + QuoteName("Chat_" + md5) + " ORDER BY rowid LIMIT 1") &&
          first.Step() && sqlite3_column_int64(first.handle(), 0) > 0)
        add(md5, "");
    }
  }
  return out;
}

// Attaches file read-only as schema.
bool Attach(Db& db, const std::string& file, const std::string& schema) {
  // The file name is bound as a parameter and needs no quoting, while the schema name is pasted
  // into the SQL and must be a plain identifier.
  Stmt st;
  if (!st.Prepare(db, "ATTACH DATABASE ? AS " + schema)) return false;
  st.BindText(1, ReadOnlyUri(file));
  return st.Run();
}

}  // namespace

// File a is the main schema and b is attached beside it. The result is also false when a file
// cannot be opened or a table cannot be read, with the reason in the report.
WeChatCompareResult CompareWeChatFiles(const std::string& a, const std::string& b) {
  WeChatCompareResult result;
  std::ostringstream report;
  Db db;
  if (!db.Open(ReadOnlyUri(a), true) || !Attach(db, b, "b")) {
    result.report = "cannot open: " + db.error() + "\n";
    return result;
  }
  bool same = true;
  std::vector<Row> ma, mb;
  // The root page is left out of the query, so two files with different page layouts can still
  // match.
  Rows(db, "SELECT type, name, sql FROM main.sqlite_master ORDER BY type, name", &ma);
  Rows(db, "SELECT type, name, sql FROM b.sqlite_master ORDER BY type, name", &mb);
  // SameRows stands before the && so that it runs, and reports, even after an earlier mismatch.
  // The same order is kept in the later checks.
  same = SameRows("schema", ma, mb, report) && same;
  size_t tables = 0, rows = 0;
  // Listing only the first file's tables is enough, since a table found only in the second has
  // already shown up as a schema difference.
  for (const std::string& t : Names(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::vector<Row> ra, rb;
    const std::string order = TableOrder(t);
    // The rowid is selected beside the columns, so rows with equal content but different rowids
    // count as different.
    const std::string select = t == "sqlite_sequence" ? "SELECT * FROM " : "SELECT rowid, * FROM ";
    if (!Rows(db, select + "main." + QuoteName(t) + " ORDER BY " + order, &ra) ||
        !Rows(db, select + "b." + QuoteName(t) + " ORDER BY " + order, &rb)) {
      report << "  " << t << ": cannot read: " << db.error() << "\n";
      same = false;
      continue;
    }
    ++tables;
    rows += ra.size();
    same = SameRows(t, ra, rb, report) && same;
  }
  // The heading carries the totals and the verdict, so it is built last and put in front of the
  // details.
  std::ostringstream head;
  head << "  " << a.substr(a.rfind('/') + 1) << ": " << tables << " tables, " << rows << " rows"
       << (same ? ", the same in both\n" : ", DIFFERENT\n");
  result.same = same;
  result.report = head.str() + report.str();
  return result;
}

// The merged messages are the main schema; d and s are the destination's and source's messages,
// and mc, dc and sc the three contact databases in the same order.
WeChatCompareResult CheckWeChatMerge(const WeChatPairPaths& merged, const WeChatPairPaths& destination,
                                     const WeChatPairPaths& source) {
  WeChatCompareResult result;
  std::ostringstream report;
  Db db;
  if (!db.Open(ReadOnlyUri(merged.messages), true) || !Attach(db, destination.messages, "d") ||
      !Attach(db, source.messages, "s") || !Attach(db, merged.contacts, "mc") ||
      !Attach(db, destination.contacts, "dc") || !Attach(db, source.contacts, "sc")) {
    result.report = "cannot open: " + db.error() + "\n";
    return result;
  }
  bool ok = true;
  const auto conversations = SourceConversations(db, source.messages);
  std::map<std::string, std::string> userOf;  // table -> user name
  // A table in this map is one the merge was meant to add to; any other must match the destination
  // exactly.
  for (const auto& c : conversations) userOf["Chat_" + c.first] = c.second;
  std::set<std::string> destTables;
  for (const std::string& t : Names(db, "SELECT name FROM d.sqlite_master WHERE type = 'table'")) destTables.insert(t);

  size_t added = 0, kept = 0;
  for (const std::string& t : Names(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY name")) {
    // Its counters move when messages are added, so it cannot be held to the destination's
    // content.
    if (t == "sqlite_sequence") continue;
    const std::string q = QuoteName(t);
    std::vector<Row> before, after;
    // For a new table this list stays empty, so every merged row is later treated as a new one.
    if (destTables.count(t)) Rows(db, "SELECT rowid, * FROM d." + q + " ORDER BY rowid", &before);
    Rows(db, "SELECT rowid, * FROM main." + q + " ORDER BY rowid", &after);
    if (!userOf.count(t)) {
      if (!destTables.count(t)) {
        report << "  " << t << ": a table the merge had no reason to make\n";
        ok = false;
      }
      ok = SameRows(t + " (not merged)", after, before, report) && ok;
      continue;
    }
    if (!destTables.count(t)) {
      std::vector<std::string> sql = Names(db, "SELECT sql FROM main.sqlite_master WHERE name = '" + t + "'");
      // The first quote opens the table name and the last bracket closes the column list, so the
      // cut drops the words before the name and the semicolon after the list.
      const std::string want = WeChatCreateConversationSql(q);
      // SQLite keeps the text from the name on, behind its own "CREATE TABLE ".
      if (sql.empty() || sql[0] != "CREATE TABLE " + want.substr(want.find('"'), want.rfind(')') + 1 - want.find('"'))) {
        report << "  " << t << ": made with another CREATE text: " << (sql.empty() ? "" : sql[0]) << "\n";
        ok = false;
      }
    }
    // The shorter length keeps the range valid when rows were lost. With 3 rows before and 2
    // after, the head has 2 and the comparison reports the count.
    std::vector<Row> head(after.begin(), after.begin() + static_cast<long>(std::min(before.size(), after.size())));
    ok = SameRows(t + " (rows it had)", head, before, report) && ok;
    kept += before.size();

    // The destination's keys, then the source's messages that are new.
    std::unordered_set<std::string> keys;
    {
      Stmt st;
      if (destTables.count(t) && st.Prepare(db, "SELECT * FROM d." + q)) {
        sqlite3_stmt* h = st.handle();
        const int ct = ColumnIndex(h, "CreateTime"), sv = ColumnIndex(h, "MesSvrID"), de = ColumnIndex(h, "Des"),
                  ty = ColumnIndex(h, "Type"), me = ColumnIndex(h, "Message");
        while (st.Step()) keys.insert(MessageKey(h, ct, sv, de, ty, me));
      }
    }
    std::vector<std::string> mergedColumns;
    {
      std::vector<Row> none;
      Rows(db, "SELECT * FROM main." + q + " LIMIT 0", &none, &mergedColumns);
    }
    std::vector<Row> expected;
    Stmt st;
    if (!st.Prepare(db, "SELECT * FROM s." + q + " ORDER BY rowid")) {
      report << "  " << t << ": cannot read the source: " << db.error() << "\n";
      ok = false;
      continue;
    }
    sqlite3_stmt* h = st.handle();
    const int ct = ColumnIndex(h, "CreateTime"), sv = ColumnIndex(h, "MesSvrID"), de = ColumnIndex(h, "Des"),
              ty = ColumnIndex(h, "Type"), me = ColumnIndex(h, "Message");
    while (st.Step()) {
      // Keys come from the destination alone and are not added to here, so a message that occurs
      // twice in the source is expected twice.
      if (keys.count(MessageKey(h, ct, sv, de, ty, me))) continue;
      Row row;
      for (const std::string& c : mergedColumns) {
        const int at = ColumnIndex(h, c.c_str());
        // The row follows the merged table's column order. MesLocalID is blanked because the
        // destination numbers new rows itself, and a column the source lacks is expected to be
        // NULL.
        row.push_back(at < 0 || sqlite3_stricmp(c.c_str(), "MesLocalID") == 0 ? Value() : ColumnValue(h, at));
      }
      expected.push_back(std::move(row));
    }
    std::vector<Row> tail(after.begin() + static_cast<long>(std::min(before.size(), after.size())), after.end());
    // Rows are in rowid order, so the last one holds the destination's highest id. If that is 7,
    // new rows 8 and 9 pass and a further 7 would not.
    int64_t lastId = before.empty() ? 0 : before.back()[0].i;
    const int localId = [&] {
      for (size_t c = 0; c < mergedColumns.size(); ++c)
        if (sqlite3_stricmp(mergedColumns[c].c_str(), "MesLocalID") == 0) return static_cast<int>(c);
      return -1;
    }();
    for (Row& row : tail) {
      if (row[0].i <= lastId) {
        report << "  " << t << ": a new row's MesLocalID " << row[0].i << " does not follow " << lastId << "\n";
        ok = false;
      }
      lastId = row[0].i;
      // The rowid must go before the next step, because localId counts the columns of a query
      // without it. Blanking the id then makes the row comparable with the expected one.
      row.erase(row.begin());  // the rowid
      if (localId >= 0) row[static_cast<size_t>(localId)] = Value();
    }
    ok = SameRows(t + " (new rows)", tail, expected, report) && ok;
    added += tail.size();
  }
  // The loop above walks the merged tables and cannot notice one that vanished, so the
  // destination's list is checked separately.
  for (const std::string& t : destTables) {
    if (db.QueryInt("SELECT count(*) FROM main.sqlite_master WHERE name = '" + t + "'") != 1) {
      report << "  " << t << ": gone from the merged file\n";
      ok = false;
    }
  }

  // Contacts: the destination's rows as they were, then the contacts of the
  // source's conversations that the destination lacked, in conversation order.
  std::vector<Row> friendsBefore, friendsAfter, expectedFriends;
  std::vector<std::string> friendColumns;
  Rows(db, "SELECT * FROM dc.Friend ORDER BY rowid", &friendsBefore, &friendColumns);
  Rows(db, "SELECT * FROM mc.Friend ORDER BY rowid", &friendsAfter);
  std::set<std::string> known;
  for (const std::string& u : Names(db, "SELECT userName FROM dc.Friend")) known.insert(u);
  // The owner's conversation has no user name and is passed over. If a name occurs in several
  // source rows, the one with the lowest rowid is expected.
  for (const auto& c : conversations) {
    if (c.second.empty() || known.count(c.second)) continue;
    Stmt st;
    if (!st.Prepare(db, "SELECT * FROM sc.Friend WHERE userName = ? ORDER BY rowid LIMIT 1")) continue;
    st.BindText(1, c.second);
    if (!st.Step()) continue;
    Row row;
    for (const std::string& col : friendColumns) {
      const int at = ColumnIndex(st.handle(), col.c_str());
      row.push_back(at < 0 ? Value() : ColumnValue(st.handle(), at));
    }
    expectedFriends.push_back(std::move(row));
    known.insert(c.second);
  }
  // Friend rows are compared by position and without their rowids, so a new contact in the wrong
  // place is a difference but a gap in numbering is not.
  std::vector<Row> expectedAll = friendsBefore;
  expectedAll.insert(expectedAll.end(), expectedFriends.begin(), expectedFriends.end());
  ok = SameRows("Friend", friendsAfter, expectedAll, report) && ok;
  for (const std::string& t : Names(db, "SELECT name FROM dc.sqlite_master WHERE type = 'table' AND name <> 'Friend'")) {
    std::vector<Row> a, b;
    Rows(db, "SELECT * FROM dc." + QuoteName(t) + " ORDER BY rowid", &a);
    Rows(db, "SELECT * FROM mc." + QuoteName(t) + " ORDER BY rowid", &b);
    ok = SameRows(t + " (contacts, not merged)", b, a, report) && ok;
  }

  std::ostringstream head;
  head << "  " << conversations.size() << " source conversations; " << kept << " messages kept, " << added
       << " added; " << expectedFriends.size() << " contacts added" << (ok ? "" : "; FAULTS:") << "\n";
  result.same = ok;
  result.report = head.str() + report.str();
  return result;
}

}  // namespace corvane_bench
