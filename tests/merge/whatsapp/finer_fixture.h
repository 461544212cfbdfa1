// Rows for small WhatsApp chat stores (made with wa_test::MakeEmptyStore) for
// the finer merges, and readable views of them by natural key (keys differ between stores, so tests
// compare what rows say and point to, not their Z_PK).
#pragma once

#include <string>
#include <vector>

#include "merge/whatsapp/wa_test_util.h"
#include "support/test_support.h"

namespace wafine_test {

using corvane_test::Blob;
using corvane_test::Row;
using corvane_test::Value;

inline Value Null() { return nullptr; }
inline Value I(int64_t v) { return v; }
inline Value T(const std::string& v) { return v; }

// What the app keeps consistent itself: each chat's messages numbered by date,
// its last message, and Z_MAX of every entity at its table's highest key.
inline bool Finish(const std::string& path) {
  if (!corvane_test::ExecSql(
          path,
          "update ZWAMESSAGE set ZSORT=(select count(*) from ZWAMESSAGE x where "
          "x.ZCHATSESSION=ZWAMESSAGE.ZCHATSESSION and (x.ZMESSAGEDATE<ZWAMESSAGE.ZMESSAGEDATE or "
          "(x.ZMESSAGEDATE=ZWAMESSAGE.ZMESSAGEDATE and x.Z_PK<=ZWAMESSAGE.Z_PK)));"
          "update ZWACHATSESSION set ZLASTMESSAGE=(select Z_PK from ZWAMESSAGE m where "
          "m.ZCHATSESSION=ZWACHATSESSION.Z_PK order by ZSORT desc limit 1);"))
    return false;
  const char* pairs[][2] = {{"WAChatSession", "ZWACHATSESSION"}, {"WAGroupInfo", "ZWAGROUPINFO"},
                            {"WAGroupMember", "ZWAGROUPMEMBER"}, {"WAMediaItem", "ZWAMEDIAITEM"},
                            {"WAMessage", "ZWAMESSAGE"},         {"WAMessageDataItem", "ZWAMESSAGEDATAITEM"},
                            {"WAMessageInfo", "ZWAMESSAGEINFO"}};
  std::string sql;
  for (auto& p : pairs)
    sql += std::string("update Z_PRIMARYKEY set Z_MAX=(select ifnull(max(Z_PK),0) from ") + p[1] +
           ") where Z_NAME='" + p[0] + "';";
  return corvane_test::ExecSql(path, sql);
}

inline bool AddSession(const std::string& path, int pk, const std::string& jid, int type,
                       const std::string& name, Value groupInfo = nullptr) {
  return corvane_test::InsertRows(
      path, "ZWACHATSESSION",
      {"Z_PK", "Z_ENT", "Z_OPT", "ZARCHIVED", "ZSESSIONTYPE", "ZGROUPINFO", "ZCONTACTJID",
       "ZPARTNERNAME", "ZLASTMESSAGEDATE"},
      {{I(pk), I(4), I(1), I(1), I(type), groupInfo, T(jid), T(name), 600000000.5}});
}

inline bool AddGroupInfo(const std::string& path, int pk, int session, const std::string& owner) {
  return corvane_test::InsertRows(
      path, "ZWAGROUPINFO", {"Z_PK", "Z_ENT", "Z_OPT", "ZCHATSESSION", "ZOWNERJID", "ZCREATIONDATE"},
      {{I(pk), I(5), I(1), I(session), T(owner), 500000000.25}});
}

inline bool AddMember(const std::string& path, int pk, int session, const std::string& jid) {
  return corvane_test::InsertRows(
      path, "ZWAGROUPMEMBER",
      {"Z_PK", "Z_ENT", "Z_OPT", "ZISACTIVE", "ZCHATSESSION", "ZRECENTGROUPCHAT", "ZMEMBERJID",
       "ZCONTACTNAME"},
      {{I(pk), I(6), I(1), I(1), I(session), I(session), T(jid), T("name of " + jid)}});
}

// type 0 is plain text; media and info are the message's ZMEDIAITEM / ZMESSAGEINFO.
inline bool AddMessage(const std::string& path, int pk, int session, Value member,
                       const std::string& stanza, double date, int type, const std::string& text,
                       Value media = nullptr, Value info = nullptr) {
  return corvane_test::InsertRows(
      path, "ZWAMESSAGE",
      {"Z_PK", "Z_ENT", "Z_OPT", "ZCHATSESSION", "ZGROUPMEMBER", "ZMEDIAITEM", "ZMESSAGEINFO",
       "ZMESSAGETYPE", "ZSTARRED", "ZMESSAGEDATE", "ZSTANZAID", "ZTEXT", "ZSORT", "ZISFROMME"},
      {{I(pk), I(9), I(2), I(session), member, media, info, I(type), I(1), date, T(stanza),
        text.empty() ? Null() : T(text), I(pk), I(0)}});
}

inline bool AddMedia(const std::string& path, int pk, int message, const std::string& file) {
  return corvane_test::InsertRows(
      path, "ZWAMEDIAITEM",
      {"Z_PK", "Z_ENT", "Z_OPT", "ZMESSAGE", "ZMEDIALOCALPATH", "ZLATITUDE", "ZMEDIAKEY"},
      {{I(pk), I(8), I(1), I(message), T(file), 52.123456789, Blob{{1, 2, 0, 3}}}});
}

inline bool AddInfo(const std::string& path, int pk, int message) {
  return corvane_test::InsertRows(path, "ZWAMESSAGEINFO",
                                  {"Z_PK", "Z_ENT", "Z_OPT", "ZMESSAGE", "ZRECEIPTINFO"},
                                  {{I(pk), I(11), I(1), I(message), Blob{{9, 8, 7}}}});
}

inline bool AddDataItem(const std::string& path, int pk, int message, int index,
                        const std::string& title) {
  return corvane_test::InsertRows(path, "ZWAMESSAGEDATAITEM",
                                  {"Z_PK", "Z_ENT", "Z_OPT", "ZINDEX", "ZMESSAGE", "ZTITLE"},
                                  {{I(pk), I(10), I(1), I(index), I(message), T(title)}});
}

// Every message by stanza id: its chat and sender by JID, its media, info and
// data items as they link back, its order, date and text.
// withSort false leaves ZSORT out (stores whose order numbers have gaps).
inline std::string MessageView(const std::string& path, bool withSort = true) {
  return corvane_test::DumpQuery(
      path,
      std::string("select m.ZSTANZAID id, c.ZCONTACTJID chat, g.ZMEMBERJID member, "
                  "mi.ZMEDIALOCALPATH media, (i.Z_PK is not null) info, "
                  "(select group_concat(d.ZTITLE) from ZWAMESSAGEDATAITEM d where d.ZMESSAGE=m.Z_PK) items, ") +
      (withSort ? "m.ZSORT sort, " : "") +
      "m.ZMESSAGEDATE date, m.ZTEXT text from ZWAMESSAGE m "
      "left join ZWACHATSESSION c on c.Z_PK=m.ZCHATSESSION "
      "left join ZWAGROUPMEMBER g on g.Z_PK=m.ZGROUPMEMBER "
      "left join ZWAMEDIAITEM mi on mi.Z_PK=m.ZMEDIAITEM and mi.ZMESSAGE=m.Z_PK "
      "left join ZWAMESSAGEINFO i on i.Z_PK=m.ZMESSAGEINFO and i.ZMESSAGE=m.Z_PK "
      "order by m.ZSTANZAID");
}

// Every chat by JID with its group info, members and last message.
inline std::string ChatView(const std::string& path) {
  return corvane_test::DumpQuery(
      path,
      "select c.ZCONTACTJID chat, c.ZSESSIONTYPE type, gi.ZOWNERJID groupowner, "
      "(select group_concat(ZMEMBERJID) from (select ZMEMBERJID from ZWAGROUPMEMBER g "
      "where g.ZCHATSESSION=c.Z_PK order by ZMEMBERJID)) members, "
      "lm.ZSTANZAID last from ZWACHATSESSION c "
      "left join ZWAGROUPINFO gi on gi.Z_PK=c.ZGROUPINFO and gi.ZCHATSESSION=c.Z_PK "
      "left join ZWAMESSAGE lm on lm.Z_PK=c.ZLASTMESSAGE order by c.ZCONTACTJID");
}

using wa_test::DanglingReferences;

}  // namespace wafine_test
