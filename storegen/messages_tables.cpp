/*
 * Builds the SQL pieces that compare or merge Messages stores by content instead of by ROWID,
 * which differs from store to store. The reference table drives it: SmsCanonicalSelect looks up
 * each column there and has ResolvedExpr swap a found ROWID for the parent row's natural key. The
 * functions only return SQL text and run nothing.
 */
#include "messages_tables.h"

#include <algorithm>

namespace corvane_storegen {

const std::vector<const char*> kSmsRowTables = {"handle", "chat", "attachment", "message"};
const std::vector<const char*> kSmsJoinTables = {"chat_handle_join", "chat_message_join",
                                                 "message_attachment_join"};

const std::vector<SmsReference> kSmsReferences = {
    {"message", "handle_id", "handle", true},
    {"message", "other_handle", "handle", true},
    {"chat_handle_join", "chat_id", "chat", false},
    {"chat_handle_join", "handle_id", "handle", false},
    {"chat_message_join", "chat_id", "chat", false},
    {"chat_message_join", "message_id", "message", false},
    {"message_attachment_join", "message_id", "message", false},
    {"message_attachment_join", "attachment_id", "attachment", false},
};

// Compares text, not pointers. The result points into the constant kSmsReferences, so callers must
// not free it.
const SmsReference* FindSmsReference(const std::string& table, const std::string& column) {
  for (const SmsReference& r : kSmsReferences)
    if (table == r.table && column == r.column) return &r;
  return nullptr;
}

std::string SmsNaturalKeyExpr(const std::string& table, const std::string&, const std::string& alias) {
  // A NULL service becomes '', since || with a NULL operand would make the whole key NULL.
  if (table == "handle") return alias + ".id || ' ' || ifnull(" + alias + ".service, '')";
  return alias + ".guid";
}

namespace {

std::string ResolvedExpr(const SmsReference& ref, const std::string& schema, const std::string& value) {
  const std::string key = "(SELECT " + SmsNaturalKeyExpr(ref.parent, schema, "p") + " FROM " + schema + "." +
                          ref.parent + " p WHERE p.ROWID = " + value + ")";
  const std::string none = ref.zeroForNone ? value + " IS NULL OR " + value + " = 0" : value + " IS NULL";
  return "CASE WHEN " + none + " THEN " + value + " ELSE ifnull(" + key + ", '<none>') END";
}

}  // namespace

std::string SmsCanonicalSelect(const std::vector<std::string>& columns, const std::string& table,
                               const std::string& schema, const std::vector<std::string>& skip) {
  const bool join = std::find(kSmsJoinTables.begin(), kSmsJoinTables.end(), table) != kSmsJoinTables.end();
  std::string key, cols;
  for (const std::string& c : columns) {
    if (c == "ROWID" || std::find(skip.begin(), skip.end(), c) != skip.end()) continue;
    const SmsReference* ref = FindSmsReference(table, c);
    const std::string value = ref ? ResolvedExpr(*ref, schema, "t." + c) : "t." + c;
    cols += ", " + value + " AS " + c;
    // A join row has no key of its own, so its references form one, in column order, as in
    // "chatguid & messageguid". A reference column in skip drops out of the key too.
    if (join && ref) key += (key.empty() ? "" : " || ' & ' || ") + value;
  }
  if (!join) key = SmsNaturalKeyExpr(table, schema, "t");
  return "SELECT " + key + " AS natural_key" + cols + " FROM " + schema + "." + table + " t";
}

}  // namespace corvane_storegen
