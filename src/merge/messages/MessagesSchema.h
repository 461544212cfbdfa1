// The iOS Messages store (sms.db) as the Messages merger sees it across the
// schema generations of iOS: which columns of a source row are written into
// a destination table, how a date changes unit between generations, and the
// natural keys of the four row tables.
//
// Generations. The message table grows from one iOS release to the next; its
// number of columns tells the generation: 61 or more columns is generation
// 11 (iOS 11 and later), which stores the dates of a message in nanoseconds
// since 2001; 52 to 60 is generation 10, 51 generation 9, fewer 0 (iOS 6 and
// before), all in seconds.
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

namespace corvane {
namespace messages {

// The generation of a message table with this many columns; fewer than 51
// keeps `previous` (0 for a table not yet looked at).
int MessageGeneration(size_t messageColumns, int previous = 0);
// Whether a generation stores dates in nanoseconds.
inline bool DatesInNanoseconds(int generation) { return generation >= 11; }

// A date of a message read from a store of generation `from`, as a store of
// generation `to` keeps it. A value that already shows its unit is left as it
// is: |v| >= 10^10 cannot be seconds, so it is never multiplied again, and a
// smaller value is never divided; seconds too large to be multiplied without
// overflow stay as they are.
int64_t ConvertDate(int64_t value, int from, int to);

// Whether column of table holds a date whose unit follows the generation: the
// message columns date, date_read, date_delivered, date_played, any other
// "date_..." column, time_expressive_send_played, and chat_message_join's
// message_date.
bool IsGenerationDate(const std::string& table, const std::string& column);

// Names compared as SQLite compares identifiers (ASCII case ignored).
bool SameColumnName(const std::string& a, const std::string& b);
// The index of name in columns, or -1.
int FindColumn(const std::vector<std::string>& columns, const std::string& name);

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
