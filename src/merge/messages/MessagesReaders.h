// Readers of an iOS Messages store into the Messages merger's record caches
// and join maps (CDBRecordData.h, MessageJoinRecords.h). The readers of
// CMergeMessage are thin entry points onto these.
//
// Every query is the caller's (program text, its values bound) or the whole
// table's; its rows are read by column name, so a query (or a table) with
// its columns in another order reads the same. Nothing is changed.
#pragma once

#include <string>

#include "merge/db/CSQLiteDB.h"
#include "merge/messages/CDBRecordData.h"
#include "merge/messages/MessageJoinRecords.h"

namespace corvane {
namespace messages {

// Sets record's table and natural key (a message's, chat's or attachment's
// guid; a handle's id and service), reads the table's schema into it and
// caches every row of sql (null: the whole table) under its natural key, the
// first row per key. Returns SQLite's code: 0, or the failing query's (1
// for a query lacking one of the table's columns; a missing table reads as
// an empty one with no columns).
int ReadRecordTable(CSQLiteDB db, const char* table, const char* sql, const SQLParams& params,
                    CDBRecordData* record);

// Add the join rows of sql (null: the whole join table) to the map, each
// with the natural keys of the two rows it joins; a row one of whose rows is
// missing is left out, and the first row per pair of keys wins (rows the map
// held already stay). The records are the caller's (mapClean). Returns
// SQLite's code.
int ReadChatHandleJoins(CSQLiteDB db, const char* sql, const SQLParams& params, ChatHandleJoinMap& joins);
int ReadChatMessageJoins(CSQLiteDB db, const char* sql, const SQLParams& params, ChatMessageJoinMap& joins);
int ReadMessageAttachmentJoins(CSQLiteDB db, const char* sql, const SQLParams& params,
                               MessageAttachmentJoinMap& joins);

}  // namespace messages
}  // namespace corvane
