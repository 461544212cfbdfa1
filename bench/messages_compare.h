// Compares merged iOS Messages stores by content, independent of the ROWIDs
// each merge handed out: per table the multiset of rows, each row being its
// natural key and every column but ROWID, each reference replaced by the
// natural key of the row it points at (messages_tables.h). Each store is
// also checked on its own: PRAGMA integrity_check and foreign_key_check,
// no reference pointing at a missing row, sqlite_sequence at or above every
// table's highest ROWID.
#pragma once

#include <string>
#include <vector>

#include "store_compare.h"

namespace corvane_bench {

// skip: columns left out of the comparison in every table.
CompareResult CompareMessagesStores(const std::string& a, const std::string& b,
                                    const std::vector<std::string>& skip = {});

// Checks a merged store against the destination and source it was made
// from, without a second merge to compare with (this is how the SQL-only
// merge itself is checked): each row table holds every natural key of
// either side exactly once; the destination's rows kept their values and
// every new row arrived with the source's, references compared by natural
// key, except the columns the account repair and the triggers set; the join
// tables hold exactly the pairs of both sides; the account repair holds in
// every chat and message; sqlite_sequence was not lowered.
CompareResult CheckMergedMessagesStore(const std::string& merged, const std::string& destination,
                                       const std::string& source);

// Columns that a merge sets in rows it did not add (the account repair) or
// that the destination's triggers recompute.
extern const std::vector<std::string> kSmsRepairedColumns;

}  // namespace corvane_bench
