// The iOS Messages store as the benchmark sees it: the four row tables with
// their natural keys, the three join tables, and every reference between
// them. The SQL-only reference merge and the result comparison both follow
// these tables, so a key or a reference is described once.
#pragma once

#include <string>
#include <vector>

namespace corvane_storegen {

// In merge order: a table comes after the tables its rows refer to.
extern const std::vector<const char*> kSmsRowTables;   // handle, chat, attachment, message
extern const std::vector<const char*> kSmsJoinTables;  // chat_handle_join, chat_message_join, message_attachment_join

struct SmsReference {
  const char* table;   // the row holding the reference
  const char* column;  // its column
  const char* parent;  // the table whose ROWID it holds
  bool zeroForNone;    // 0 (not NULL) stands for "no row", as the phone stores a missing handle
};
extern const std::vector<SmsReference> kSmsReferences;

// The reference held in table.column, or null.
const SmsReference* FindSmsReference(const std::string& table, const std::string& column);

// A SQL expression giving the natural key of row `alias` of a row table in
// the attached database `schema`: a handle's id and service, a chat's,
// message's or attachment's guid.
std::string SmsNaturalKeyExpr(const std::string& table, const std::string& schema, const std::string& alias);

// A query over schema.table (alias t) giving each row as its natural key
// ("natural_key") and every column but ROWID and those in skip, each
// reference replaced by the natural key it points at ('<none>' when it
// points at no row; a 0 of a handle column stays 0).
std::string SmsCanonicalSelect(const std::vector<std::string>& columns, const std::string& table,
                               const std::string& schema, const std::vector<std::string>& skip = {});

}  // namespace corvane_storegen
