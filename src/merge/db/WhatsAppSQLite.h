// Bulk inserts of the WhatsApp chat store's three large tables, each through
// one prepared statement in one transaction, with parameter layouts fixed in
// code (the caller's statement names the columns in this order):
//
//   ZWAMESSAGE (27):     1-21 int32 (Z_ENT .. ZLASTSESSION), 22-23 double
//                        (ZMESSAGEDATE, ZSENTDATE), 24-27 text (ZFROMJID,
//                        ZSTANZAID, ZTEXT, ZTOJID).
//   ZWAMEDIAITEM (22):   1-6 int32, 7-10 float bound as double, 11 double,
//                        12-20 text, 21-22 blob (ZMEDIAKEY, ZMETADATA).
//   ZWAMESSAGEINFO (4):  1-3 int32 (Z_ENT, Z_OPT, ZMESSAGE), 4 blob.
//
// Integer cells point to int32_t, double cells to double, float cells to
// float, texts are zero-terminated, blobs LengthPrefixedBlobs. A null integer
// or real cell binds 0, a null text or blob cell NULL. Cells stay the
// caller's and are not kept after the call.
//
// Results as CSQLiteDB::InsertRows: 0, or -1 when a row is shorter than the
// layout (nothing runs), 25 when the statement's parameters differ from the
// layout, else the code of the failure that undid the batch. A row refused by
// a constraint is skipped (key 0). keys, when given, gets one key per row.
#pragma once

#include <cstdint>
#include <vector>

#include "merge/db/CSQLiteDB.h"

class WhatsAppSQLite : public CSQLiteDB {
 public:
  using Rows = std::vector<std::vector<void*>>;

  int FastInsertWhatsAppMsgData(const char* sql, const Rows& rows,
                                std::vector<int64_t>* keys = nullptr);
  int FastInsertWhatsAppAttData(const char* sql, const Rows& rows,
                                std::vector<int64_t>* keys = nullptr);
  int FastInsertWhatsAppMsgInfoData(const char* sql, const Rows& rows,
                                    std::vector<int64_t>* keys = nullptr);

  // The layouts, for callers that build rows to match.
  static const std::vector<CellForm>& MessageLayout();
  static const std::vector<CellForm>& MediaItemLayout();
  static const std::vector<CellForm>& MessageInfoLayout();
};
