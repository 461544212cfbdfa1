#include "merge/messages/MessagesSchema.h"

#include <limits>

#include <sqlite3.h>

#include "merge/db/CSQLiteDB.h"
#include "merge/engine/RowsByKey.h"

namespace corvane {
namespace messages {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// No date in seconds reaches 10^10 (the year 2317); every date in
// nanoseconds since 2001 past its first 10 seconds does.
constexpr int64_t kUnitMark = 10000000000LL;
// This is 9223372036, below kUnitMark, so values from 9223372037 to 9999999999 count as seconds
// yet cannot be multiplied.
constexpr int64_t kMaxConvertibleSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;

bool LooksLikeNanoseconds(int64_t v) { return v >= kUnitMark || v <= -kUnitMark; }

bool IsRowId(const std::string& name) { return SameColumnName(name, "ROWID"); }

// The names of columns[0, count), ROWID left out.
std::vector<std::string> FirstColumns(const std::vector<std::string>& columns, size_t count) {
  // count is a position in the schema, so ROWID uses up a place: a cut of 17 that includes it
  // gives 16 names.
  std::vector<std::string> out;
  for (size_t i = 0; i < count && i < columns.size(); ++i)
    if (!IsRowId(columns[i])) out.push_back(columns[i]);
  return out;
}

// The columns the count rules put forward, as one side spells them.
std::vector<std::string> Candidates(const std::string& table, const std::vector<std::string>& dest,
                                    const std::vector<std::string>& source) {
  const size_t d = dest.size(), s = source.size();
  const bool chat = table == "chat", message = table == "message";
  if (d > s) {
    // An old attachment table is written in all the destination's columns.
    if (table == "attachment" && s <= 16 && d >= 17) return FirstColumns(dest, d);
    // With the destination wider, the source's names are listed: a chat of 20 columns into one of
    // 30 is cut to 17, a message of 60 into 70 to 51.
    size_t cut = s;
    if (chat && s >= 17 && s <= 24 && d >= 25) cut = s - 3;
    if (message && s >= 52 && s <= 66 && d >= 67) cut = s - 9;
    return FirstColumns(source, cut);
  }
  // The mirror case, which also takes equal counts: a 60-column message table filled from one of
  // 70 lists its own first 51, from one of 60 all of them.
  size_t cut = d;
  if (chat && d >= 17 && d <= 24 && s >= 25) cut = d - 3;
  if (message && d >= 52 && d <= 66 && s >= 67) cut = d - 9;
  return FirstColumns(dest, cut);
}

}  // namespace

int MessageGeneration(size_t messageColumns, int previous) {
  if (messageColumns >= 61) return 11;
  if (messageColumns >= 52) return 10;
  if (messageColumns == 51) return 9;
  return previous;
}

bool SchemaSaysNanoseconds(const std::vector<std::string>& messageColumns) {
  for (const char* added : {"ck_sync_state", "ck_record_id", "ck_record_change_tag", "destination_caller_id"})
    if (FindColumn(messageColumns, added) >= 0) return true;
  return false;
}

bool DatesInNanoseconds(int64_t greatestDate, int64_t leastDate, bool schemaSaysNanoseconds) {
  if (LooksLikeNanoseconds(greatestDate) || LooksLikeNanoseconds(leastDate)) return true;
  if (greatestDate != 0 || leastDate != 0) return false;  // dates, all below 10^10: seconds
  return schemaSaysNanoseconds;
}

namespace {

// A store whose dates show nanoseconds may also hold dates of the size of
// seconds (a few messages another program wrote, a restored backup): one
// such date must not turn the store's other dates into the other unit, so a
// store holding both is in the unit most of its non-zero dates show (its
// schema's word on a tie). The common store holds one size: a lookup on the
// date index tells it; only a store holding both costs a pass.
int MixedDatesUnit(CSQLiteDB& db, bool schema, bool* nanoseconds) {
  // Each range through the index where there is one: a store's statistics
  // may say a scan costs less.
  std::string indexedBy;
  int rc = corvane::IndexedByColumn(db, "message", "date", &indexedBy);
  if (rc != SQLITE_OK) return rc;
  const std::string range = "select 1 from \"message\"" + indexedBy + " where \"date\" between ";
  CSQLiteStatement st;
  rc = st.Prepare(db, "select exists (" + range + "1 and 9999999999 and typeof(\"date\") = 'integer') or exists (" +
                          range + "-9999999999 and -1 and typeof(\"date\") = 'integer')");
  if (rc == SQLITE_OK) rc = st.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  if (st.ColumnInt64(0) == 0) return SQLITE_OK;
  CSQLiteStatement count;
  rc = count.Prepare(db,
                     "select count(*) filter (where \"date\" >= 10000000000 or \"date\" <= -10000000000), "
                     "count(*) filter (where \"date\" <> 0 and \"date\" > -10000000000 and \"date\" < "
                     "10000000000) from \"message\" where typeof(\"date\") = 'integer'");
  if (rc == SQLITE_OK) rc = count.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  const int64_t large = count.ColumnInt64(0), small = count.ColumnInt64(1);
  *nanoseconds = large == small ? schema : large > small;
  return SQLITE_OK;
}

}  // namespace

int ReadDateUnit(CSQLiteDB& db, const std::vector<std::string>& messageColumns, bool* nanoseconds) {
  const bool schema = SchemaSaysNanoseconds(messageColumns);
  *nanoseconds = schema;
  if (FindColumn(messageColumns, "date") < 0) return SQLITE_OK;
  // Two lookups where "date" has an index (iOS 11 on), else two scans; only
  // a store holding something else than integers there needs the filter.
  for (const char* sql :
       {"select (select max(\"date\") from \"message\"), (select min(\"date\") from \"message\")",
        "select max(\"date\"), min(\"date\") from \"message\" where typeof(\"date\") = 'integer'"}) {
    CSQLiteStatement st;
    int rc = st.Prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    rc = st.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    auto integerOrNone = [&st](int col) {
      return st.ColumnType(col) == SQLITE_INTEGER || st.ColumnType(col) == SQLITE_NULL;
    };
    if (!integerOrNone(0) || !integerOrNone(1)) continue;
    *nanoseconds = DatesInNanoseconds(st.ColumnInt64(0), st.ColumnInt64(1), schema);
    if (!*nanoseconds) return SQLITE_OK;
    return MixedDatesUnit(db, schema, nanoseconds);
  }
  return SQLITE_OK;
}

int64_t ConvertDate(int64_t value, int from, int to) {
  return ConvertDateUnit(value, DatesInNanoseconds(from), DatesInNanoseconds(to));
}

int64_t ConvertDateUnit(int64_t value, bool fromNs, bool toNs) {
  if (fromNs == toNs) return value;
  if (toNs) {
    if (LooksLikeNanoseconds(value)) return value;
    if (value > kMaxConvertibleSeconds || value < -kMaxConvertibleSeconds) return value;
    return value * kNanosPerSecond;
  }
  return LooksLikeNanoseconds(value) ? value / kNanosPerSecond : value;
}

double ConvertRealDateUnit(double value, bool fromNs, bool toNs) {
  if (fromNs == toNs) return value;
  const bool showsNanoseconds = value >= kUnitMark || value <= -kUnitMark;
  if (toNs) return showsNanoseconds ? value : value * kNanosPerSecond;
  return showsNanoseconds ? value / kNanosPerSecond : value;
}

bool IsGenerationDate(const std::string& table, const std::string& column) {
  if (table == "chat_message_join") return SameColumnName(column, "message_date");
  if (table != "message") return false;
  if (SameColumnName(column, "date") || SameColumnName(column, "time_expressive_send_played"))
    return true;
  return column.size() > 5 && SameColumnName(column.substr(0, 5), "date_");
}

std::vector<WrittenColumn> WrittenColumns(const std::string& table,
                                          const std::vector<std::string>& dest,
                                          const std::vector<std::string>& source) {
  std::vector<WrittenColumn> out;
  auto written = [&out](const std::string& name) {
    for (const WrittenColumn& c : out)
      if (SameColumnName(c.destName, name)) return true;
    return false;
  };
  for (const std::string& name : Candidates(table, dest, source)) {
    const int d = FindColumn(dest, name), s = FindColumn(source, name);
    // The last test keeps a repeated name from being written twice.
    if (d < 0 || s < 0 || written(name)) continue;
    WrittenColumn c;
    c.destName = dest[d];
    c.sourceName = source[s];
    c.date = IsGenerationDate(table, c.destName);
    out.push_back(c);
  }
  // original_guid is NOT NULL and UNIQUE where it exists: a row from a store
  // without it keeps its own guid there.
  const int original = FindColumn(dest, "original_guid"), guid = FindColumn(source, "guid");
  if (table == "attachment" && original >= 0 && guid >= 0) {
    // If both sides have original_guid, its entry exists already and only gains guid as the
    // fallback. Otherwise a new entry is added whose empty sourceName tells ApplyColumnRules to
    // use the fallback alone.
    for (WrittenColumn& c : out)
      if (SameColumnName(c.destName, "original_guid")) c.fallbackSourceName = source[guid];
    if (!written("original_guid")) {
      WrittenColumn c;
      c.destName = dest[original];
      c.fallbackSourceName = source[guid];
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace messages
}  // namespace corvane
