#include "whatsapp_reference_merge.h"

#include <map>

#include <sqlite3.h>

#include "bench_sql.h"
#include "store_sqlite.h"
#include "whatsapp_tables.h"

namespace corvane_bench {

using namespace corvane_storegen;
namespace {

size_t TableIndex(const std::string& table) {
  for (size_t i = 0; i < kWaTables.size(); ++i)
    if (table == kWaTables[i].name) return i;
  return kWaTables.size();
}

// The destination key of the parent row that has the natural key of the
// source row whose key is pkExpr (NULL when the destination has none).
std::string MapToDestination(const std::string& parent, const std::string& pkExpr, int& depth) {
  const std::string d = "d" + std::to_string(++depth), q = "q" + std::to_string(depth);
  const std::string head = "(SELECT " + d + ".Z_PK FROM main." + parent + " " + d;
  if (parent == "ZWACHATSESSION" || parent == "ZWAMESSAGE") {
    const char* key = parent == "ZWAMESSAGE" ? "ZSTANZAID" : "ZCONTACTJID";
    return head + " WHERE " + d + "." + key + " = (SELECT " + q + "." + key + " FROM s." + parent + " " + q +
           " WHERE " + q + ".Z_PK = " + pkExpr + "))";
  }
  if (parent == "ZWAGROUPINFO")
    return head + " WHERE " + d + ".ZCHATSESSION = " +
           MapToDestination("ZWACHATSESSION",
                            "(SELECT " + q + ".ZCHATSESSION FROM s.ZWAGROUPINFO " + q + " WHERE " + q +
                                ".Z_PK = " + pkExpr + ")",
                            depth) +
           ")";
  if (parent == "ZWAGROUPMEMBER")
    return head + ", s.ZWAGROUPMEMBER " + q + " WHERE " + q + ".Z_PK = " + pkExpr + " AND " + d +
           ".ZMEMBERJID IS " + q + ".ZMEMBERJID AND " + d +
           ".ZCHATSESSION = " + MapToDestination("ZWACHATSESSION", q + ".ZCHATSESSION", depth) + ")";
  // Media items, infos and data items are keyed by their message.
  return head + " WHERE " + d + ".ZMESSAGE = " +
         MapToDestination("ZWAMESSAGE",
                          "(SELECT " + q + ".ZMESSAGE FROM s." + parent + " " + q + " WHERE " + q +
                              ".Z_PK = " + pkExpr + ")",
                          depth) +
         ")";
}

// Whether the destination already holds the natural key of source row x.
std::string DestinationHas(const std::string& table, int& depth) {
  const std::string head = "EXISTS (SELECT 1 FROM main." + table + " e WHERE ";
  if (table == "ZWACHATSESSION") return head + "e.ZCONTACTJID = x.ZCONTACTJID)";
  if (table == "ZWAMESSAGE") return head + "e.ZSTANZAID = x.ZSTANZAID)";
  if (table == "ZWAPROFILEPICTUREITEM" || table == "ZWAPROFILEPUSHNAME") return head + "e.ZJID = x.ZJID)";
  if (table == "ZWAGROUPINFO")
    return head + "e.ZCHATSESSION = " + MapToDestination("ZWACHATSESSION", "x.ZCHATSESSION", depth) + ")";
  if (table == "ZWAGROUPMEMBER")
    return head + "e.ZCHATSESSION = " + MapToDestination("ZWACHATSESSION", "x.ZCHATSESSION", depth) +
           " AND e.ZMEMBERJID IS x.ZMEMBERJID)";
  std::string same = head + "e.ZMESSAGE = " + MapToDestination("ZWAMESSAGE", "x.ZMESSAGE", depth);
  if (table == "ZWAMESSAGEDATAITEM") same += " AND e.ZINDEX IS x.ZINDEX";
  return same + ")";
}

class ReferenceMerge {
 public:
  ReferenceMerge(StepTimes* steps, int cacheMb) : steps_(steps), cacheMb_(cacheMb) {}
  // One message only: the source's chosenPk, or the host's built message.
  void Choose(int64_t chosenPk, const WhatsAppHostFields* built) {
    chosen_ = chosenPk;
    built_ = built;
  }
  std::string Run(const std::string& destination, const std::string& source);

 private:
  bool Step(const std::string& name, const std::string& sql);
  bool ReadChoice();
  std::string ChoiceFilter(const std::string& table) const;
  bool InsertBuiltMessage();
  bool InsertNewRows(const WaTable& table);
  bool RepointForwardReferences();
  bool LinkBack();
  bool RecomputeChatOrder();
  bool RaiseCounters();

  Db db_;
  StepTimes* steps_;
  int cacheMb_;
  std::map<std::string, int64_t> oldMax_;  // highest Z_PK before the merge, per table
  std::vector<std::string> placeholders_;  // rows that lift new keys above Z_MAX
  int64_t chosen_ = 0;
  const WhatsAppHostFields* built_ = nullptr;
  int64_t chat_ = 0, member_ = 0;  // the one message's chat and sender in the source
  bool chatNew_ = false;           // the destination lacks that chat
};

bool ReferenceMerge::ReadChoice() {
  if (built_) {
    chat_ = built_->chat;
    member_ = built_->member;
  } else {
    Stmt st;
    if (!st.Prepare(db_, "SELECT ifnull(ZCHATSESSION, 0), ifnull(ZGROUPMEMBER, 0) FROM s.ZWAMESSAGE WHERE Z_PK = ?"))
      return false;
    st.BindInt(1, chosen_);
    if (st.Step()) {
      chat_ = sqlite3_column_int64(st.handle(), 0);
      member_ = sqlite3_column_int64(st.handle(), 1);
    }
  }
  if (chat_ > 0)
    chatNew_ = db_.QueryInt("SELECT NOT EXISTS (SELECT 1 FROM main.ZWACHATSESSION d WHERE d.ZCONTACTJID = "
                            "(SELECT ZCONTACTJID FROM s.ZWACHATSESSION WHERE Z_PK = " +
                            std::to_string(chat_) + "))") != 0;
  return true;
}

// The source rows one message brings (x the source row): empty for the
// whole merge, "0" for a table it brings nothing from.
std::string ReferenceMerge::ChoiceFilter(const std::string& t) const {
  if (!chosen_ && !built_) return std::string();
  const std::string chat = std::to_string(chat_), member = std::to_string(member_), m = std::to_string(chosen_);
  if (t == "ZWACHATSESSION") return chat_ > 0 ? "x.Z_PK = " + chat : "0";
  if (t == "ZWAGROUPINFO") return chat_ > 0 ? "x.ZCHATSESSION = " + chat : "0";
  if (t == "ZWAGROUPMEMBER")
    return chatNew_ ? "(x.ZCHATSESSION = " + chat + " OR x.Z_PK = " + member + ")"
                    : member_ > 0 ? "x.Z_PK = " + member : "0";
  if (built_) return "0";
  if (t == "ZWAMESSAGE") return "x.Z_PK = " + m;
  if (t == "ZWAMEDIAITEM" || t == "ZWAMESSAGEINFO" || t == "ZWAMESSAGEDATAITEM") return "x.ZMESSAGE = " + m;
  return "0";
}

// The host's message with the values the merger gives what the host does
// not describe; its ZSORT is set by the chat order below.
bool ReferenceMerge::InsertBuiltMessage() {
  const std::string t = "ZWAMESSAGE";
  oldMax_[t] = db_.QueryInt("SELECT ifnull(max(Z_PK), 0) FROM main." + t);
  const int64_t counter = db_.QueryInt("SELECT ifnull(Z_MAX, 0) FROM main.Z_PRIMARYKEY WHERE Z_NAME = 'WAMessage'");
  int depth = 0;
  const std::string chat = built_->chat > 0 ? MapToDestination("ZWACHATSESSION", std::to_string(built_->chat), depth)
                                            : "NULL";
  const std::string member =
      built_->member > 0 ? MapToDestination("ZWAGROUPMEMBER", std::to_string(built_->member), depth) : "NULL";
  Stmt insert;
  if (!insert.Prepare(db_, "INSERT OR FAIL INTO main.ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZCHILDMESSAGESDELIVEREDCOUNT, "
                           "ZCHILDMESSAGESPLAYEDCOUNT, ZCHILDMESSAGESREADCOUNT, ZDATAITEMVERSION, ZDOCID, "
                           "ZENCRETRYCOUNT, ZFILTEREDRECIPIENTCOUNT, ZFLAGS, ZGROUPEVENTTYPE, ZISFROMME, "
                           "ZMESSAGEERRORSTATUS, ZMESSAGESTATUS, ZMESSAGETYPE, ZSORT, ZSPOTLIGHTSTATUS, ZSTARRED, "
                           "ZCHATSESSION, ZGROUPMEMBER, ZMESSAGEDATE, ZSENTDATE, ZFROMJID, ZSTANZAID, ZTEXT, "
                           "ZTOJID) SELECT max(?1, (SELECT ifnull(max(Z_PK), 0) FROM main.ZWAMESSAGE)) + 1, "
                           "(SELECT Z_ENT FROM main.Z_PRIMARYKEY WHERE Z_NAME = 'WAMessage'), 0, 0, 0, 0, 2, 0, 0, "
                           "0, 0, 0, ?2, 0, 8, 0, 0, 1, 0, " +
                               chat + ", " + member +
                               ", ?3, 0.0, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM main.ZWAMESSAGE e "
                               "WHERE e.ZSTANZAID = ?5)"))
    return false;
  insert.BindInt(1, counter);
  insert.BindInt(2, built_->isFromMe);
  insert.BindDouble(3, static_cast<double>(built_->date));
  auto text = [&insert](int i, bool has, const std::string& v) {
    if (has) insert.BindText(i, v);
    else insert.BindNull(i);
  };
  text(4, built_->hasFrom, built_->from);
  insert.BindText(5, built_->stanza);
  text(6, built_->hasText, built_->text);
  text(7, built_->hasTo, built_->to);
  StepClock clock(steps_);
  const bool ok = insert.Run();
  clock.Mark("insert the host's message");
  return ok;
}

bool ReferenceMerge::Step(const std::string& name, const std::string& sql) {
  return TimedExec(db_, steps_, name, sql);
}

bool ReferenceMerge::InsertNewRows(const WaTable& table) {
  const std::string t = table.name;
  if (built_ && t == "ZWAMESSAGE") return InsertBuiltMessage();
  const std::string filter = ChoiceFilter(t);
  if (filter == "0") {
    oldMax_[t] = db_.QueryInt("SELECT ifnull(max(Z_PK), 0) FROM main." + t);
    return true;
  }
  const std::vector<std::string> dst = TableColumns(db_, "main", t), src = TableColumns(db_, "s", t);
  if (dst.empty()) {
    db_.SetError("destination lacks " + t);
    return false;
  }
  if (src.empty()) return true;  // an older app version without the table: nothing to add
  const int64_t maxPk = db_.QueryInt("SELECT ifnull(max(Z_PK), 0) FROM main." + t);
  const int64_t counter = db_.QueryInt("SELECT ifnull(Z_MAX, 0) FROM main.Z_PRIMARYKEY WHERE Z_NAME = " +
                                       Quote(table.entity));
  oldMax_[t] = maxPk;
  // SQLite hands out the highest key plus one; a row at Z_MAX for the time
  // of the insert makes the new keys start above the counter as well.
  if (counter > maxPk) {
    if (!db_.Exec("INSERT OR FAIL INTO main." + t + " (Z_PK) VALUES (" + std::to_string(counter) + ")")) return false;
    placeholders_.push_back("DELETE FROM main." + t + " WHERE Z_PK = " + std::to_string(counter));
  }
  std::string columns, values;
  int depth = 0;
  for (const std::string& c : dst) {
    if (c == "Z_PK") continue;
    bool inSource = false;
    for (const std::string& s : src) inSource = inSource || s == c;
    if (!inSource) continue;
    std::string value = "x." + c;
    if (c == "Z_ENT") {
      value = "(SELECT Z_ENT FROM main.Z_PRIMARYKEY WHERE Z_NAME = " + Quote(table.entity) + ")";
    } else if (const WaReference* ref = FindReference(t, c)) {
      // Parents merged before this table are resolved here; the others keep
      // the source's key until RepointForwardReferences maps it.
      if (TableIndex(ref->parent) < TableIndex(t)) value = MapToDestination(ref->parent, "x." + c, depth);
    }
    columns += (columns.empty() ? "" : ", ") + c;
    values += (values.empty() ? "" : ", ") + value;
  }
  // A key of one column: the new ones found by merging the two sides' key
  // indexes in order (EXCEPT), then only those rows read, in source order.
  const char* key = t == "ZWACHATSESSION"                                      ? "ZCONTACTJID"
                    : t == "ZWAMESSAGE"                                        ? "ZSTANZAID"
                    : t == "ZWAPROFILEPICTUREITEM" || t == "ZWAPROFILEPUSHNAME" ? "ZJID"
                                                                               : nullptr;
  if (key && filter.empty())
    return Step("insert " + t, "INSERT OR FAIL INTO main." + t + " (" + columns + ") SELECT " + values + " FROM s." + t +
                                   " x WHERE x." + key + " IN (SELECT " + key + " FROM s." + t + " EXCEPT SELECT " +
                                   key + " FROM main." + t + " ORDER BY 1) AND ifnull(x." + key +
                                   ", '') <> '' ORDER BY x.Z_PK");
  return Step("insert " + t, "INSERT OR FAIL INTO main." + t + " (" + columns + ") SELECT " + values + " FROM s." + t +
                                 " x WHERE " + (filter.empty() ? "" : filter + " AND ") + "ifnull(" +
                                 NaturalKeyExpr(t, "s", "x") + ", '') <> '' AND NOT " + DestinationHas(t, depth));
}

bool ReferenceMerge::RepointForwardReferences() {
  for (const WaReference& ref : kWaReferences) {
    if (TableIndex(ref.parent) < TableIndex(ref.table)) continue;
    int depth = 0;
    const std::string c = ref.column;
    if (!Step(std::string("repoint ") + ref.table + "." + c,
              std::string("UPDATE main.") + ref.table + " SET " + c + " = " +
                  MapToDestination(ref.parent, std::string(ref.table) + "." + c, depth) + " WHERE Z_PK > " +
                  std::to_string(oldMax_[ref.table]) + " AND " + c + " IS NOT NULL"))
      return false;
  }
  return true;
}

bool ReferenceMerge::LinkBack() {
  for (const WaBackLink& link : kWaBackLinks) {
    const std::string p = link.parent;
    // Led by the new children (a range of keys), each old parent found by its key.
    const std::string newChildren = " FROM main." + std::string(link.child) + " c WHERE c.Z_PK > " +
                                    std::to_string(oldMax_[link.child]);
    if (!Step("link " + p + "." + link.parentColumn,
              "UPDATE main." + p + " SET " + link.parentColumn + " = (SELECT max(c.Z_PK)" + newChildren + " AND c." +
                  link.childColumn + " = " + p + ".Z_PK) WHERE Z_PK <= " + std::to_string(oldMax_[p]) + " AND Z_PK IN (SELECT c." +
                  link.childColumn + newChildren + ")"))
      return false;
  }
  return true;
}

// The chats that received messages, with the least SQLite needs to read and
// write: per chat only the old messages from the last one dated at or before
// its earliest new message on (found backwards through the chat's ZSORT
// index), placed and numbered in three window passes, and only the rows whose
// ZSORT changes written. Assumes what the generator makes: numeric dates and
// ZSORT values, each chat's old ones from 1 and strictly increasing.
bool ReferenceMerge::RecomputeChatOrder() {
  const std::string firstNew = std::to_string(oldMax_["ZWAMESSAGE"]);
  return Step("chat order: new messages",
              "CREATE TEMP TABLE wa_new AS SELECT Z_PK AS pk, ZCHATSESSION AS cs, ZMESSAGEDATE AS date, "
              "ZSORT AS sort FROM main.ZWAMESSAGE WHERE Z_PK > " +
                  firstNew + " AND ZCHATSESSION IS NOT NULL") &&
         Step("chat order: where each chat's new messages begin",
              "CREATE TEMP TABLE wa_chat AS SELECT cs, (SELECT o.ZSORT FROM main.ZWAMESSAGE o INDEXED BY "
              "Z_WAMessage_compoundIndex WHERE o.ZCHATSESSION = f.cs AND o.Z_PK <= " +
                  firstNew +
                  " AND o.ZMESSAGEDATE <= f.first ORDER BY o.ZSORT DESC LIMIT 1) AS start "
                  "FROM (SELECT cs, min(date) AS first FROM temp.wa_new GROUP BY cs) f") &&
         Step("chat order: placed and numbered",
              // Old rows (ranked in ZSORT order, with the earliest date from them on)
              // and new rows in one order: a new row after every old row whose
              // later rows hold a date at or before its own. Then each value is
              // the lowest above the row before it, unless an old row's own is
              // higher: position plus the highest (old value - position) so far.
              "CREATE TEMP TABLE wa_order AS WITH tail AS ("
              "SELECT o.Z_PK AS pk, o.ZCHATSESSION AS cs, o.ZMESSAGEDATE AS date, o.ZSORT AS sort FROM "
              "temp.wa_chat c JOIN main.ZWAMESSAGE o INDEXED BY Z_WAMessage_compoundIndex ON o.ZCHATSESSION = "
              "c.cs AND o.ZSORT >= ifnull(c.start, -9e18) WHERE o.Z_PK <= " +
                  firstNew +
                  "), old AS (SELECT pk, cs, date, sort, ROW_NUMBER() OVER (PARTITION BY cs ORDER BY sort, date, "
                  "pk) AS i, MIN(date) OVER (PARTITION BY cs ORDER BY sort DESC, date DESC, pk DESC ROWS "
                  "UNBOUNDED PRECEDING) AS later FROM tail), "
                  "seq AS (SELECT pk, cs, date, sort, old, ROW_NUMBER() OVER (PARTITION BY cs ORDER BY k, old "
                  "DESC, t, sort, pk) AS pos FROM (SELECT pk, cs, date, sort, 1 AS old, later AS k, i AS t FROM "
                  "old UNION ALL SELECT pk, cs, date, sort, 0, date, 0 FROM temp.wa_new)) "
                  "SELECT pk, cs, date, sort AS was, pos + max(0, ifnull(MAX(CASE WHEN old THEN sort - pos END) "
                  "OVER (PARTITION BY cs ORDER BY pos ROWS UNBOUNDED PRECEDING), 0)) AS sort, "
                  "pos = COUNT(*) OVER (PARTITION BY cs) AS last FROM seq") &&
         Step("chat order: ZSORT",
              "UPDATE main.ZWAMESSAGE SET ZSORT = o.sort FROM temp.wa_order o "
              "WHERE o.pk = ZWAMESSAGE.Z_PK AND o.was IS NOT o.sort") &&
         Step("chat order: ZLASTMESSAGE",
              "UPDATE main.ZWACHATSESSION SET ZLASTMESSAGE = o.pk, ZLASTMESSAGEDATE = "
              "CASE WHEN ZWACHATSESSION.ZLASTMESSAGE IS o.pk THEN ZWACHATSESSION.ZLASTMESSAGEDATE "
              "ELSE o.date END FROM temp.wa_order o WHERE o.cs = ZWACHATSESSION.Z_PK AND o.last") &&
         db_.Exec("DROP TABLE temp.wa_order; DROP TABLE temp.wa_chat; DROP TABLE temp.wa_new");
}

bool ReferenceMerge::RaiseCounters() {
  std::string sql;
  for (const WaTable& t : kWaTables)
    sql += std::string("UPDATE main.Z_PRIMARYKEY SET Z_MAX = max(ifnull(Z_MAX, 0), (SELECT ifnull(max(Z_PK), 0) "
                       "FROM main.") +
           t.name + ")) WHERE Z_NAME = " + Quote(t.entity) + ";";
  return Step("Z_PRIMARYKEY", sql);
}

std::string ReferenceMerge::Run(const std::string& destination, const std::string& source) {
  if (!OpenFloorDestination(db_, destination, cacheMb_, {{ReadOnlyUri(source), "s"}}) ||
      !db_.Exec("BEGIN IMMEDIATE"))
    return db_.error();
  bool ok = (!chosen_ && !built_) || ReadChoice();
  for (const WaTable& t : kWaTables) ok = ok && InsertNewRows(t);
  for (const std::string& sql : placeholders_) ok = ok && db_.Exec(sql);
  ok = ok && RepointForwardReferences() && LinkBack() && RecomputeChatOrder() && RaiseCounters();
  if (ok) ok = Step("commit", "COMMIT");
  std::string err = ok ? std::string() : db_.error();
  if (!ok) db_.Exec("ROLLBACK");
  StepClock clock(steps_);
  db_.Close();  // the last connection of a WAL file checkpoints it here
  clock.Mark("close");
  return err;
}

}  // namespace

std::string ReferenceMergeWhatsApp(const std::string& destination, const std::string& source,
                                   StepTimes* steps, int cacheMb) {
  return ReferenceMerge(steps, cacheMb).Run(destination, source);
}

std::string ReferenceMergeWhatsAppOne(const std::string& destination, const std::string& source,
                                      int64_t chosenPk, const WhatsAppHostFields* built, StepTimes* steps,
                                      int cacheMb) {
  ReferenceMerge merge(steps, cacheMb);
  merge.Choose(chosenPk, built);
  return merge.Run(destination, source);
}

}  // namespace corvane_bench
