// The yardstick of the Messages benchmark: the same merge as the Messages
// merger, done with the least work SQLite needs, in one transaction on the
// destination itself, with the source attached read-only.
//
// Its result rules are the merger's:
//   - handle (by id and service), chat (by guid), attachment (by guid) and
//     message (by guid): each table's source keys are mapped to the
//     destination's in a temporary table (the rows both have, then the new
//     ones), and the source rows whose key the destination lacks are copied
//     with one INSERT ... SELECT each (written already repaired), every
//     column the two tables share, each under the ROWID SQLite gives it
//     (above the table's highest ROWID and its sqlite_sequence, which SQLite
//     raises and never lowers);
//   - a new message's handle_id and other_handle point at the destination's
//     handle with the same id and service (one lookup in the map); 0 (or NULL) stays as it is, a
//     handle that resolves to nothing becomes 0;
//   - every join row of the source whose two rows the destination has (by
//     natural key) and whose pair it lacks is added, with the source's other
//     columns (message_date);
//   - the account repair: every chat of the service SMS (iMessage) gets the
//     account_id of the destination's first chat of that service, every
//     message of the service that account_guid, and has_dd_results is 0 in
//     every message.
// The triggers of the destination's schema run as they would for the merger.
//
// Both stores must be of one schema release (no date conversion); natural
// keys are assumed unique on each side, as the schemas' UNIQUE constraints
// make them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench_child.h"
#include "store_sqlite.h"

namespace corvane_bench {

// Empty on success, else what failed (the destination is then unchanged).
// cacheMb > 0 sets the connection's page cache to that many MiB; 0 keeps
// SQLite's default.
std::string ReferenceMergeMessages(const std::string& destination, const std::string& source,
                                   StepTimes* steps = nullptr, int cacheMb = 0);
// The same for the one source message chosenRowid (what MergeMessage of it
// does): the message, its chats the destination lacks with their members and
// their handles, its sender and other handle, its attachments, their join
// rows, then the account repair over the whole store.
std::string ReferenceMergeOneMessage(const std::string& destination, const std::string& source,
                                     int64_t chosenRowid, StepTimes* steps = nullptr, int cacheMb = 0);

// The account repair's parts, for the least work of a host's message too.
// Appends (service, account id) of the destination's (main's) first chat of
// the services SMS and iMessage that have one; false, with db.error(), when
// a query fails.
bool ReadMessagesAccounts(corvane_storegen::Db& db, std::vector<std::pair<std::string, std::string>>* accounts);
// The repair of those accounts over the whole store, one pass per table.
std::string MessagesAccountRepairSql(const std::vector<std::pair<std::string, std::string>>& accounts);

}  // namespace corvane_bench
