// The iOS Messages store (sms.db) as the Messages merger sees it across the
// schema generations of iOS: which columns of a source row are written into
// a destination table, how a date changes unit between generations, and the
// natural keys of the four row tables.
//
// Generations. The message table grows from one iOS release to the next; its
// number of columns tells the generation the column rules below follow: 61
// or more columns is generation 11 (iOS 11 and later), 52 to 60 generation
// 10, 51 generation 9, fewer 0 (iOS 6 and before).
//
// Date unit. iOS 11 began to store the dates of a message in nanoseconds
// since 2001, earlier releases in seconds. A store's unit is never told from
// a count of columns (a store of iOS 10 with one column added is still in
// seconds): the columns iOS 11 added (ck_sync_state, ck_record_id,
// ck_record_change_tag, destination_caller_id) name it, and the stored dates
// show it, since no date in seconds reaches 10^10 and every date in
// nanoseconds past 2001's first ten seconds does. Where the two disagree the
// dates decide; a store without a date takes its schema's word, and one
// holding dates of both sizes is in the unit most of its non-zero dates show.
//
// Columns written. A source row is written into the destination's columns by
// name, never by position. Which columns are written follows fixed rules on
// the two tables' column counts (the first S columns of the wider side, some
// cloud-sync columns of chat and message left out between generations, an
// attachment of an old source written in all the destination's columns): of
// those, a column is written only when both sides have it (names compared
// without regard to ASCII case, as SQLite compares them); every other
// destination column takes its default. An attachment's original_guid, where
// the destination has it and the source row does not, is its guid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "merge/db/CSQLiteSchema.h"

class CSQLiteDB;

namespace corvane {
namespace messages {

// The generation of a message table with this many columns; fewer than 51
// keeps `previous` (0 for a table not yet looked at).
int MessageGeneration(size_t messageColumns, int previous = 0);
// Whether a generation stores dates in nanoseconds.
inline bool DatesInNanoseconds(int generation) { return generation >= 11; }

// Whether a message table with these columns is of a generation that stores
// its dates in nanoseconds (it has a column iOS 11 added).
bool SchemaSaysNanoseconds(const std::vector<std::string>& messageColumns);
// The unit of a store's dates from both signs: the greatest and the least
// date stored (both 0 when it has none), and its schema's word.
bool DatesInNanoseconds(int64_t greatestDate, int64_t leastDate, bool schemaSaysNanoseconds);
// *nanoseconds = the unit of the store open on db, whose message table has
// messageColumns, from both signs (one scan of message's dates). Returns 0
// or SQLite's code of the query.
int ReadDateUnit(CSQLiteDB& db, const std::vector<std::string>& messageColumns, bool* nanoseconds);

// A date of a message read from a store of generation `from`, as a store of
// generation `to` keeps it. A value that already shows its unit is left as it
// is: |v| >= 10^10 cannot be seconds, so it is never multiplied again, and a
// smaller value is never divided; seconds too large to be multiplied without
// overflow stay as they are.
int64_t ConvertDate(int64_t value, int from, int to);
// The same between two units: fromNs and toNs say which store keeps nanoseconds.
int64_t ConvertDateUnit(int64_t value, bool fromNs, bool toNs);
// The same for a date stored as a real, by the same rule.
double ConvertRealDateUnit(double value, bool fromNs, bool toNs);

// Whether column of table holds a date whose unit follows the generation: the
// message columns date, date_read, date_delivered, date_played, any other
// "date_..." column, time_expressive_send_played, and chat_message_join's
// message_date.
bool IsGenerationDate(const std::string& table, const std::string& column);


// One destination column a source row is written into.
struct WrittenColumn {
  std::string destName;    // as the destination spells it
  std::string sourceName;  // the source column whose value it takes, as the source spells it
  // original_guid of an attachment: the source's guid when the source has no
  // original_guid (or the row's is NULL).
  std::string fallbackSourceName;
  bool date = false;  // converted between the two sides' generations
};

// The destination columns written for rows of table, from both sides' column
// names in schema order (ROWID included: it is never written, SQLite gives
// every row its own).
std::vector<WrittenColumn> WrittenColumns(const std::string& table,
                                          const std::vector<std::string>& dest,
                                          const std::vector<std::string>& source);

}  // namespace messages
}  // namespace corvane
