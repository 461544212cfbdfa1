#include "messages_reference_merge.h"

#include <algorithm>

#include <sqlite3.h>

#include "bench_sql.h"
#include "messages_tables.h"
#include "store_sqlite.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

class SmsReferenceMerge {
 public:
  SmsReferenceMerge(StepTimes* steps, int cacheMb, int64_t chosen = 0)
      : steps_(steps), cacheMb_(cacheMb), chosen_(chosen) {}
  std::string Run(const std::string& destination, const std::string& source);

 private:
  bool Step(const std::string& name, const std::string& sql);
  bool SameRelease();
  bool InsertNewRows(const std::string& table);
  bool InsertNewJoins(const std::string& table);
  bool ReadAccounts();
  bool RepairAccounts();
  bool ReadChoice();
  std::string ChoiceFilter(const std::string& table, const std::string& alias) const;

  Db db_;
  StepTimes* steps_;
  int cacheMb_;
  std::vector<std::pair<std::string, std::string>> accounts_;  // service, the destination's account id
  int64_t chosen_ = 0;    // > 0: only this source message and what it brings
  std::string chats_;     // its chats in the source, "1, 2"
  std::string newChats_;  // those the destination lacks
};

bool SmsReferenceMerge::ReadChoice() {
  Stmt q;
  if (!q.Prepare(db_, "SELECT j.chat_id, EXISTS (SELECT 1 FROM main.chat d WHERE d.guid = c.guid) FROM "
                      "s.chat_message_join j JOIN s.chat c ON c.ROWID = j.chat_id WHERE j.message_id = ?"))
    return false;
  q.BindInt(1, chosen_);
  while (q.Step()) {
    const std::string id = std::to_string(sqlite3_column_int64(q.handle(), 0));
    chats_ += (chats_.empty() ? "" : ", ") + id;
    if (!sqlite3_column_int(q.handle(), 1)) newChats_ += (newChats_.empty() ? "" : ", ") + id;
  }
  return q.ok();
}

// The source rows the chosen message brings (alias the source row): empty
// for the whole merge.
std::string SmsReferenceMerge::ChoiceFilter(const std::string& t, const std::string& a) const {
  if (!chosen_) return std::string();
  const std::string m = std::to_string(chosen_);
  if (t == "message") return a + ".ROWID = " + m;
  if (t == "handle")
    return a + ".ROWID IN (SELECT handle_id FROM s.message WHERE ROWID = " + m +
           " UNION ALL SELECT other_handle FROM s.message WHERE ROWID = " + m +
           " UNION ALL SELECT handle_id FROM s.chat_handle_join WHERE chat_id IN (" + newChats_ + "))";
  if (t == "chat") return a + ".ROWID IN (" + chats_ + ")";
  if (t == "attachment")
    return a + ".ROWID IN (SELECT attachment_id FROM s.message_attachment_join WHERE message_id = " + m + ")";
  if (t == "chat_handle_join") return a + ".chat_id IN (" + newChats_ + ")";
  return a + ".message_id = " + m;  // chat_message_join, message_attachment_join
}

bool SmsReferenceMerge::Step(const std::string& name, const std::string& sql) {
  return TimedExec(db_, steps_, name, sql);
}

bool SmsReferenceMerge::SameRelease() {
  for (const auto* tables : {&kSmsRowTables, &kSmsJoinTables})
    for (const char* t : *tables) {
      std::vector<std::string> d = TableColumns(db_, "main", t), s = TableColumns(db_, "s", t);
      // Column order may differ between the stores, since the inserts name their columns; only the
      // sets of names must agree.
      std::sort(d.begin(), d.end());
      std::sort(s.begin(), s.end());
      if (d.empty() || d != s) {
        // Stored as the connection's error so that Run returns it in the same way as an SQLite
        // failure.
        db_.SetError(std::string("the SQL-only merge takes two stores of one schema release; ") + t + " differs");
        return false;
      }
    }
  return true;
}

// Each row table's source keys mapped to the destination's (temp.map_<table>,
// source ROWID to destination ROWID) as its rows are merged: the rows both
// have first, then the new ones, so references and join rows are resolved
// by one integer lookup each.
bool SmsReferenceMerge::InsertNewRows(const std::string& t) {
  const std::string map = "temp.map_" + t, filter = ChoiceFilter(t, "p");
  const std::string same = t == "handle" ? "d.id = p.id AND d.service IS p.service" : "d.guid = p.guid";
  const int64_t oldMax = db_.QueryInt("SELECT ifnull(max(ROWID), 0) FROM main." + t);
  if (!Step("map " + t, "CREATE TEMP TABLE map_" + t + " (s INTEGER PRIMARY KEY, d INTEGER); INSERT INTO " + map +
                            " SELECT p.ROWID, d.ROWID FROM s." + t + " p JOIN main." + t + " d ON " + same +
                            (filter.empty() ? "" : " WHERE " + filter)))
    return false;
  std::string columns, values;
  for (const std::string& c : TableColumns(db_, "main", t)) {
    if (c == "ROWID") continue;
    std::string value = "x." + c;
    if (const SmsReference* ref = FindSmsReference(t, c))
      value = "CASE WHEN x." + c + " IS NULL OR x." + c + " = 0 THEN x." + c + " ELSE ifnull((SELECT m.d FROM temp.map_" +
              ref->parent + " m WHERE m.s = x." + c + "), 0) END";
    if (t == "attachment" && c == "original_guid") value = "ifnull(x.original_guid, x.guid)";
    // The account repair's values written as the rows arrive.
    const char* service = t == "message" && c == "account_guid" ? "x.service"
                          : t == "chat" && c == "account_id"    ? "x.service_name"
                                                                : nullptr;
    if (service && !accounts_.empty()) {
      std::string cases;
      for (const auto& a : accounts_) cases += " WHEN " + Quote(a.first) + " THEN " + Quote(a.second);
      value = std::string("CASE ") + service + cases + " ELSE " + value + " END";
    }
    if (t == "message" && c == "has_dd_results") value = "0";
    columns += (columns.empty() ? "" : ", ") + c;
    values += (values.empty() ? "" : ", ") + value;
  }
  // The new keys found on a narrow index of the source, then only those rows read whole.
  return Step("insert " + t, "INSERT OR FAIL INTO main." + t + " (" + columns + ") SELECT " + values + " FROM s." + t +
                                 " x WHERE x.ROWID IN (SELECT p.ROWID FROM s." + t + " p WHERE " +
                                 (filter.empty() ? "" : filter + " AND ") + "NOT EXISTS (SELECT 1 FROM " + map +
                                 " e WHERE e.s = p.ROWID)) ORDER BY x.ROWID") &&
         Step("map new " + t, "INSERT INTO " + map + " SELECT p.ROWID, d.ROWID FROM main." + t + " d JOIN s." + t +
                                  " p ON " + same + " WHERE d.ROWID > " + std::to_string(oldMax));
}

bool SmsReferenceMerge::InsertNewJoins(const std::string& t) {
  std::string columns, values, joins, pair;
  for (const std::string& c : TableColumns(db_, "main", t)) {
    const SmsReference* ref = FindSmsReference(t, c);
    columns += (columns.empty() ? "" : ", ") + c;
    if (!ref) {
      values += (values.empty() ? "" : ", ") + ("j." + c);
      continue;
    }
    // Both rows must be there: a join row never gets a NULL end.
    const std::string m = "m_" + c;
    values += (values.empty() ? "" : ", ") + m + ".d";
    joins += " JOIN temp.map_" + std::string(ref->parent) + " " + m + " ON " + m + ".s = j." + c;
    pair += std::string(pair.empty() ? "" : " AND ") + "e." + c + " = " + m + ".d";
  }
  const std::string filter = ChoiceFilter(t, "j");
  return Step("insert " + t, "INSERT OR FAIL INTO main." + t + " (" + columns + ") SELECT " + values + " FROM s." + t +
                                 " j" + joins + " WHERE " + (filter.empty() ? "" : filter + " AND ") +
                                 "NOT EXISTS (SELECT 1 FROM main." + t + " e WHERE " + pair + ")");
}

// The destination's account ids, read before anything changes.
bool SmsReferenceMerge::ReadAccounts() { return ReadMessagesAccounts(db_, &accounts_); }

bool SmsReferenceMerge::RepairAccounts() { return Step("account repair", MessagesAccountRepairSql(accounts_)); }

std::string SmsReferenceMerge::Run(const std::string& destination, const std::string& source) {
  if (!OpenFloorDestination(db_, destination, cacheMb_, {{ReadOnlyUri(source), "s"}}) || !SameRelease() ||
      !db_.Exec("BEGIN IMMEDIATE") || !ReadAccounts() || (chosen_ && !ReadChoice()))
    return db_.error();
  bool ok = true;
  for (const char* t : kSmsRowTables) ok = ok && InsertNewRows(t);
  for (const char* t : kSmsJoinTables) ok = ok && InsertNewJoins(t);
  ok = ok && RepairAccounts() && Step("commit", "COMMIT");
  std::string err = ok ? std::string() : db_.error();
  if (!ok) db_.Exec("ROLLBACK");
  db_.Close();
  return err;
}

}  // namespace

bool ReadMessagesAccounts(Db& db, std::vector<std::pair<std::string, std::string>>* accounts) {
  for (const char* service : {"SMS", "iMessage"}) {
    Stmt first;
    if (!first.Prepare(db, std::string("SELECT account_id FROM main.chat WHERE service_name = '") + service +
                               "' ORDER BY ROWID LIMIT 1"))
      return false;
    const std::string id = first.Step() ? ColumnText(first.handle(), 0) : std::string();
    if (!id.empty()) accounts->emplace_back(service, id);
  }
  return true;
}

// One pass over each table: every row whose account id differs from the
// destination's for its service, and every message with has_dd_results set.
std::string MessagesAccountRepairSql(const std::vector<std::pair<std::string, std::string>>& accounts) {
  if (accounts.empty()) return "UPDATE main.message SET has_dd_results = 0 WHERE has_dd_results IS NOT 0";
  std::string chatCases, chatWhere, messageCases, messageWhere;
  for (const auto& a : accounts) {
    const std::string id = Quote(a.second), service = Quote(a.first);
    chatCases += " WHEN " + service + " THEN " + id;
    chatWhere += std::string(chatWhere.empty() ? "" : " OR ") + "(service_name = " + service +
                 " AND account_id IS NOT " + id + ")";
    messageCases += " WHEN " + service + " THEN " + id;
    messageWhere += " OR (service = " + service + " AND account_guid IS NOT " + id + ")";
  }
  return "UPDATE main.chat SET account_id = CASE service_name" + chatCases + " END WHERE " + chatWhere +
         "; UPDATE main.message SET has_dd_results = 0, account_guid = CASE service" + messageCases +
         " ELSE account_guid END WHERE has_dd_results IS NOT 0" + messageWhere;
}

std::string ReferenceMergeMessages(const std::string& destination, const std::string& source, StepTimes* steps,
                                   int cacheMb) {
  return SmsReferenceMerge(steps, cacheMb).Run(destination, source);
}

std::string ReferenceMergeOneMessage(const std::string& destination, const std::string& source,
                                     int64_t chosenRowid, StepTimes* steps, int cacheMb) {
  return SmsReferenceMerge(steps, cacheMb, chosenRowid).Run(destination, source);
}

}  // namespace corvane_bench
