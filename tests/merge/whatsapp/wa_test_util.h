// Helpers for the WhatsApp merge tests: stores built from the real schema,
// a dump in which every reference shows the natural key of the row it points
// to (so two stores with different keys compare equal when they hold the
// same content), and a check query per reference column.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"
#include "whatsapp_gen.h"
#include "whatsapp_tables.h"

namespace wa_test {

inline std::string CopyRealStore(const corvane_test::TempDir& dir, const std::string& name) {
  return corvane_test::CopyFixture("whatsapp/ChatStorage-ios15.sqlite", dir, name);
}

// The real store as an older backup of the same phone had it: the last five
// messages of its one-to-one chat (keys 29 to 33) not there yet, nor their
// media items and message infos, and the chat's last message the one before.
inline bool MakeOlderBackup(const std::string& path) {
  return corvane_test::ExecSql(
      path,
      "delete from ZWAMEDIAITEM where ZMESSAGE >= 29;"
      "delete from ZWAMESSAGEINFO where ZMESSAGE >= 29;"
      "delete from ZWAMESSAGE where Z_PK >= 29;"
      "update ZWACHATSESSION set ZLASTMESSAGE = 27, ZLASTMESSAGEDATE = 704737386 where Z_PK = 5;");
}

// An empty store in the real schema with its Z_PRIMARYKEY rows (Z_MAX 0).
// entityBase shifts the entity numbers (Z_ENT) away from the real store's.
inline std::string MakeEmptyStore(const corvane_test::TempDir& dir, const std::string& name,
                                  int entityBase = 0) {
  std::string path = dir.file(name);
  // The real schema, kept in the repository so these tests run without ../shared.
  corvane_test::CreateDb(path, std::string(corvane_storegen::WhatsAppSchemaTablesSql()) +
                                   corvane_storegen::WhatsAppSchemaIndexesSql());
  const char* entities[] = {"WABlackListItem", "WAChatProperties", "WAChatPushConfig",
                            "WAChatSession", "WAGroupInfo", "WAGroupMember",
                            "WAGroupMembersChange", "WAMediaItem", "WAMessage",
                            "WAMessageDataItem", "WAMessageInfo", "WAProfilePictureItem",
                            "WAProfilePushName", "WAVCardMention", "WAZ1PaymentTransaction"};
  std::vector<corvane_test::Row> rows;
  int64_t ent = entityBase + 1;
  for (const char* e : entities) rows.push_back({ent++, std::string(e), int64_t{0}, int64_t{0}});
  corvane_test::InsertRows(path, "Z_PRIMARYKEY", {"Z_ENT", "Z_NAME", "Z_SUPER", "Z_MAX"}, rows);
  return path;
}

// The column names of a table, in table order.
inline std::vector<std::string> Columns(const std::string& path, const std::string& table) {
  return corvane_test::ColumnNames(path, table);
}

// The reference columns a merge re-points: the benchmark's own list, kept
// apart from the merger's so the tests check the merger against it.
inline const std::vector<corvane_storegen::WaReference>& RefColumns() {
  return corvane_storegen::kWaReferences;
}

inline std::string NaturalKeyOf(const std::string& parent, const std::string& x) {
  const std::string chatJid = "(select c.ZCONTACTJID from ZWACHATSESSION c where c.Z_PK = ";
  const std::string stanza = "(select m.ZSTANZAID from ZWAMESSAGE m where m.Z_PK = ";
  if (parent == "ZWACHATSESSION") return chatJid + x + ")";
  if (parent == "ZWAMESSAGE") return stanza + x + ")";
  if (parent == "ZWAGROUPINFO")
    return "(select " + chatJid + "g.ZCHATSESSION) from ZWAGROUPINFO g where g.Z_PK = " + x + ")";
  if (parent == "ZWAGROUPMEMBER")
    return "(select " + chatJid + "g.ZCHATSESSION) || '&' || ifnull(g.ZMEMBERJID, '') from "
           "ZWAGROUPMEMBER g where g.Z_PK = " + x + ")";
  return "(select " + stanza + "i.ZMESSAGE) from " + parent + " i where i.Z_PK = " + x + ")";
}

// Every row of the nine merged tables without its key, each reference shown
// as the natural key of the row it points to ("<none>" when it points to no
// row), Z_ENT as its entity's name. withSort=false leaves ZSORT out.
inline std::string NaturalDump(const std::string& path, bool withSort = true) {
  const char* tables[] = {"ZWACHATSESSION",     "ZWAGROUPINFO",          "ZWAGROUPMEMBER",
                          "ZWAMESSAGE",         "ZWAMEDIAITEM",          "ZWAMESSAGEDATAITEM",
                          "ZWAPROFILEPICTUREITEM", "ZWAPROFILEPUSHNAME", "ZWAMESSAGEINFO"};
  std::string out;
  for (const char* t : tables) {
    std::string select, order;
    for (const std::string& c : Columns(path, t)) {
      if (c == "Z_PK" || (!withSort && c == "ZSORT")) continue;
      std::string expr = "t." + c;
      for (const corvane_storegen::WaReference& r : RefColumns())
        if (r.table == std::string(t) && r.column == c)
          expr = "case when t." + c + " is null then null else ifnull(" +
                 NaturalKeyOf(r.parent, "t." + c) + ", '<none>') end";
      if (c == "Z_ENT") expr = "(select p.Z_NAME from Z_PRIMARYKEY p where p.Z_ENT = t.Z_ENT)";
      select += (select.empty() ? "" : ", ") + expr + " as " + c;
      order += (order.empty() ? "" : ", ") + c;
    }
    out += std::string("== ") + t + "\n" +
           corvane_test::DumpQuery(path, "select * from (select " + select + " from " + t +
                                             " t) order by " + order);
  }
  return out;
}

// One line per reference column that holds a key no row has.
inline std::string DanglingReferences(const std::string& path) {
  std::string out;
  for (const corvane_storegen::WaReference& r : RefColumns()) {
    int64_t n = corvane_test::QueryInt(
        path, std::string("select count(*) from ") + r.table + " c where c." + r.column +
                  " is not null and not exists (select 1 from " + r.parent +
                  " p where p.Z_PK = c." + r.column + ")");
    if (n != 0) out += std::string(r.table) + "." + r.column + ": " + std::to_string(n) + "\n";
  }
  return out;
}

// The whole content (every user table) as text.
inline std::string Content(const std::string& path) { return corvane_test::DumpDatabase(path); }

}  // namespace wa_test
