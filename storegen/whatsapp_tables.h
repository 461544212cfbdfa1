// The WhatsApp chat store as the generator's users check it: the nine
// merged tables, the natural key of each, and every reference between them.
// The benchmark's SQL-only reference merge and result comparison and the
// merger's tests are driven by these tables, kept apart from the merger's
// own description so that they check it rather than repeat it.
#pragma once

#include <string>
#include <vector>

namespace corvane_storegen {

class Db;

struct WaTable {
  const char* name;    // "ZWAMESSAGE"
  const char* entity;  // its Z_PRIMARYKEY.Z_NAME, "WAMessage"
};

// The nine tables in an order where every table comes after the tables its
// natural key depends on (chats before group infos, messages before media).
extern const std::vector<WaTable> kWaTables;

struct WaReference {
  const char* table;   // the row holding the reference
  const char* column;  // its column
  const char* parent;  // the table whose Z_PK it holds
};
extern const std::vector<WaReference> kWaReferences;

// A reference whose parent row points back at the child (a message and its
// media item): when a child is added for an existing parent, the parent's
// back column is set to it.
struct WaBackLink {
  const char* child;
  const char* childColumn;
  const char* parent;
  const char* parentColumn;
};
extern const std::vector<WaBackLink> kWaBackLinks;

// The reference held in table.column, or null when the column holds none.
const WaReference* FindReference(const std::string& table, const std::string& column);

// A SQL expression giving the natural key of row `alias` of `table` in the
// attached database `schema` ("main", "s", ...): a chat's JID, a message's
// stanza id, a member's chat JID "&" member JID, a media item's message
// stanza id, ... NULL (or empty) when the key cannot be formed.
std::string NaturalKeyExpr(const std::string& table, const std::string& schema,
                           const std::string& alias);

// A SQL expression giving, for the value `column` of row `alias` of `table`
// in `schema`, the natural key of the row it refers to (NULL when it refers
// to none).
std::string ResolvedReferenceExpr(const WaReference& ref, const std::string& schema,
                                  const std::string& alias);

// A query over schema.table (alias t) giving each row as its natural key
// ("natural_key") and then every column but Z_PK and those in skip, each
// reference resolved to the natural key it points at; where, when given,
// filters the rows.
std::string CanonicalSelect(const std::vector<std::string>& columns, const std::string& table,
                            const std::string& schema, const std::vector<std::string>& skip = {},
                            const std::string& where = "");

}  // namespace corvane_storegen
