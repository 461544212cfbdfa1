/*
 * Describes the chat store's tables and references as data, and builds from it SQL that shows rows
 * without their local Z_PK numbers. CanonicalSelect looks up each column with FindReference and
 * swaps a reference for the natural key of the row it points at. NaturalKeyExpr and ParentKey call
 * each other to climb from a child to the row that has a key of its own. The functions only return
 * SQL text; running it is left to the caller.
 */
#include "whatsapp_tables.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "store_sqlite.h"

#include <sqlite3.h>

namespace corvane_storegen {

// These vectors are filled during start-up, so a static initialiser in another source file can't
// rely on their contents.
const std::vector<WaTable> kWaTables = {
    {"ZWACHATSESSION", "WAChatSession"},
    {"ZWAGROUPINFO", "WAGroupInfo"},
    {"ZWAGROUPMEMBER", "WAGroupMember"},
    {"ZWAMESSAGE", "WAMessage"},
    {"ZWAMEDIAITEM", "WAMediaItem"},
    {"ZWAMESSAGEINFO", "WAMessageInfo"},
    {"ZWAMESSAGEDATAITEM", "WAMessageDataItem"},
    {"ZWAPROFILEPICTUREITEM", "WAProfilePictureItem"},
    {"ZWAPROFILEPUSHNAME", "WAProfilePushName"},
};

// Chats and messages refer to each other (ZLASTMESSAGE, ZCHATSESSION) and a message can refer to
// another message, so no order of tables puts every parent first.
const std::vector<WaReference> kWaReferences = {
    {"ZWACHATSESSION", "ZGROUPINFO", "ZWAGROUPINFO"},
    {"ZWACHATSESSION", "ZLASTMESSAGE", "ZWAMESSAGE"},
    {"ZWAGROUPINFO", "ZCHATSESSION", "ZWACHATSESSION"},
    {"ZWAGROUPINFO", "ZLASTMESSAGEOWNER", "ZWAGROUPMEMBER"},
    {"ZWAGROUPMEMBER", "ZCHATSESSION", "ZWACHATSESSION"},
    {"ZWAGROUPMEMBER", "ZRECENTGROUPCHAT", "ZWACHATSESSION"},
    {"ZWAMESSAGE", "ZCHATSESSION", "ZWACHATSESSION"},
    {"ZWAMESSAGE", "ZGROUPMEMBER", "ZWAGROUPMEMBER"},
    {"ZWAMESSAGE", "ZLASTSESSION", "ZWACHATSESSION"},
    {"ZWAMESSAGE", "ZMEDIAITEM", "ZWAMEDIAITEM"},
    {"ZWAMESSAGE", "ZMESSAGEINFO", "ZWAMESSAGEINFO"},
    {"ZWAMESSAGE", "ZPARENTMESSAGE", "ZWAMESSAGE"},
    {"ZWAMEDIAITEM", "ZMESSAGE", "ZWAMESSAGE"},
    {"ZWAMESSAGEINFO", "ZMESSAGE", "ZWAMESSAGE"},
    {"ZWAMESSAGEDATAITEM", "ZMESSAGE", "ZWAMESSAGE"},
};

const std::vector<WaBackLink> kWaBackLinks = {
    {"ZWAGROUPINFO", "ZCHATSESSION", "ZWACHATSESSION", "ZGROUPINFO"},
    {"ZWAMEDIAITEM", "ZMESSAGE", "ZWAMESSAGE", "ZMEDIAITEM"},
    {"ZWAMESSAGEINFO", "ZMESSAGE", "ZWAMESSAGE", "ZMESSAGEINFO"},
};

// Compares text, not addresses, and returns a pointer into kWaReferences, which the caller must
// not free.
const WaReference* FindReference(const std::string& table, const std::string& column) {
  for (const WaReference& r : kWaReferences)
    if (table == r.table && column == r.column) return &r;
  return nullptr;
}

namespace {

// Nested sub-selects need aliases of their own.
std::string FreshAlias() {
  // If an inner select reused the outer alias, its WHERE would read both sides from the inner row.
  // The counter is atomic so that threads building SQL at once get different names. The SQL text
  // therefore differs from call to call.
  static std::atomic<int> n{0};
  return "k" + std::to_string(++n);
}

// For a media item t in main, with k1 as the fresh alias, this gives (SELECT k1.ZSTANZAID FROM
// main.ZWAMESSAGE k1 WHERE k1.Z_PK = t.ZMESSAGE). A null or dangling reference finds no row and
// yields NULL.
std::string ParentKey(const char* parent, const std::string& schema, const std::string& pkExpr) {
  std::string a = FreshAlias();
  return "(SELECT " + NaturalKeyExpr(parent, schema, a) + " FROM " + schema + "." + parent + " " + a +
         " WHERE " + a + ".Z_PK = " + pkExpr + ")";
}

}  // namespace

std::string NaturalKeyExpr(const std::string& table, const std::string& schema,
                           const std::string& alias) {
  const std::string t = alias + ".";
  if (table == "ZWACHATSESSION") return t + "ZCONTACTJID";
  if (table == "ZWAMESSAGE") return t + "ZSTANZAID";
  if (table == "ZWAPROFILEPICTUREITEM" || table == "ZWAPROFILEPUSHNAME") return t + "ZJID";
  if (table == "ZWAGROUPINFO") return ParentKey("ZWACHATSESSION", schema, t + "ZCHATSESSION");
  // In SQL, joining text with NULL gives NULL. A missing member JID therefore becomes '' and the
  // key survives, while a missing chat still makes the whole key NULL.
  if (table == "ZWAGROUPMEMBER")
    return ParentKey("ZWACHATSESSION", schema, t + "ZCHATSESSION") + " || '&' || ifnull(" + t +
           "ZMEMBERJID, '')";
  if (table == "ZWAMEDIAITEM" || table == "ZWAMESSAGEINFO")
    return ParentKey("ZWAMESSAGE", schema, t + "ZMESSAGE");
  if (table == "ZWAMESSAGEDATAITEM")
    return ParentKey("ZWAMESSAGE", schema, t + "ZMESSAGE") + " || '#' || ifnull(" + t + "ZINDEX, '')";
  return "NULL";
}

std::string ResolvedReferenceExpr(const WaReference& ref, const std::string& schema,
                                  const std::string& alias) {
  return ParentKey(ref.parent, schema, alias + "." + ref.column);
}

std::string CanonicalSelect(const std::vector<std::string>& columns, const std::string& table,
                            const std::string& schema, const std::vector<std::string>& skip,
                            const std::string& where) {
  std::string sql = "SELECT " + NaturalKeyExpr(table, schema, "t") + " AS natural_key";
  for (const std::string& c : columns) {
    // Z_PK is left out because the same row can have another number in another store.
    if (c == "Z_PK" || std::find(skip.begin(), skip.end(), c) != skip.end()) continue;
    const WaReference* ref = FindReference(table, c);
    sql += ", " + (ref ? ResolvedReferenceExpr(*ref, schema, "t") : "t." + c) + " AS " + c;
  }
  sql += " FROM " + schema + "." + table + " t";
  return where.empty() ? sql : sql + " WHERE " + where;
}

}  // namespace corvane_storegen
