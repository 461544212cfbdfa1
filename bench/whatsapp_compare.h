// Compares two merged WhatsApp stores by content, independent of the keys
// each merge handed out: per table the number of rows and the multiset of
// rows, where a row is its natural key and every column but Z_PK, each
// reference replaced by the natural key of the row it points to. Checks each
// store on its own too: no reference points at a missing row, and every
// Z_PRIMARYKEY.Z_MAX is at least its table's highest key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store_compare.h"

namespace corvane_bench {

// tables, when given, limits the comparison to those tables (the checks of
// each store still cover them all).
CompareResult CompareWhatsAppStores(const std::string& a, const std::string& b,
                                    const std::vector<std::string>& tables = {});

// Checks a merged store against the destination and source it was made
// from, without a second merge to compare with (this is how the SQL-only
// merge itself is checked): each table holds every natural key of either
// side exactly once; the destination's rows kept their values and every new
// row arrived with the source's, references compared by natural key, except
// the columns a merge recomputes; in chats that received messages the old
// messages kept their order and moved only up, each new one sits after the
// last old one dated at or before it, and ZSORT rises strictly with every
// new or moved value the lowest that fits, the last message pointed at; the
// other chats kept their ZSORT; every media item, info and group info is
// pointed back at; no reference dangles.
CompareResult CheckMergedStore(const std::string& merged, const std::string& destination,
                               const std::string& source);

// How many of the destination's messages have another ZSORT in the merged
// store (matched by stanza id): the old rows a merge rewrote to order its
// chats. -1 when the stores cannot be read.
int64_t CountChangedOldSorts(const std::string& merged, const std::string& destination);

}  // namespace corvane_bench
