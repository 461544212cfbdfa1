// Result codes of every merge operation. A merge returns MERGE_OK, one of these
// codes, or a SQLite result code passed through unchanged from the failing
// database operation (1 SQLITE_ERROR, 13 SQLITE_FULL, 19 SQLITE_CONSTRAINT...).
//
// A store a merger cannot take is refused before anything is written: one
// that is not of its kind (an empty file, another app's database, a store
// without a table the merge needs) or a destination whose triggers call an
// SQL function the library does not provide. The iOS Messages, WhatsApp and
// session-list mergers then return 26 (SQLITE_NOTADB: not a database of this
// kind; the iOS Messages MergeMessage and MergeChatSession MERGE_ERR_PARAM,
// as for a store they cannot open), the WeChat merger
// MERGE_ERR_OPEN_SOURCE or MERGE_ERR_OPEN_DEST. The merger's LastMergeError()
// names the file and the table or function.
#pragma once

enum : int {
  MERGE_OK = 0,
  // A path argument was empty or missing, or the destination could not be
  // opened for writing (CMergeBase::LastWorkingCopyResult says why).
  MERGE_ERR_PARAM = 10001,
  // The host asked the merge to stop; the destination was left as it was.
  MERGE_ERR_ABORTED = 10005,
  // An internal failure (a row that does not match its layout, a record cache
  // failure, an unreadable table).
  MERGE_ERR_FAILED = -1,

  // Finer merges (WhatsApp, Messages).
  MERGE_ERR_SESSION_EXISTS = 10002,   // the chosen chat sessions are all in the destination
  MERGE_ERR_MESSAGE_EXISTS = -10002,  // the chosen messages are all in the destination
  MERGE_ERR_NOT_IN_SOURCE = -10003,   // nothing in the source matches the selection

  // WeChat merger.
  MERGE_ERR_OPEN_SOURCE = 6001,
  MERGE_ERR_OPEN_DEST = 6002,
  MERGE_ERR_BAD_KIND = 6003,          // internal; reaches the host as MERGE_ERR_ABORTED
  MERGE_ERR_NOTHING_TO_MERGE = 6004,  // internal; reaches the host as MERGE_ERR_ABORTED
  MERGE_ERR_NO_WORKING_COPY = -10005,
};
