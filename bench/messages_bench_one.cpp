#include "messages_bench_one.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_one.h"
#include "corvane/Corvane.h"
#include "messages_compare.h"
#include "messages_reference_merge.h"
#include "store_sqlite.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

const char kName[] = "messages-bench";

// The newest message only the source has whose chats the destination has.
int64_t ChooseMessage(const std::string& dst, const std::string& src) {
  Db db;
  Stmt attach;
  if (!db.Open(src, true) || !attach.Prepare(db, "ATTACH DATABASE ? AS d")) return 0;
  attach.BindText(1, ReadOnlyUri(dst));
  if (!attach.Run()) return 0;
  return db.QueryInt(
      "SELECT m.ROWID FROM main.message m WHERE NOT EXISTS (SELECT 1 FROM d.message e WHERE e.guid = m.guid) "
      "AND EXISTS (SELECT 1 FROM main.chat_message_join j WHERE j.message_id = m.ROWID) "
      "AND NOT EXISTS (SELECT 1 FROM main.chat_message_join j JOIN main.chat c ON c.ROWID = j.chat_id "
      "WHERE j.message_id = m.ROWID AND NOT EXISTS (SELECT 1 FROM d.chat dc WHERE dc.guid = c.guid)) "
      "ORDER BY m.ROWID DESC LIMIT 1");
}

std::string GuidOf(const std::string& src, int64_t rowid) {
  Db db;
  Stmt q;
  if (!db.Open(src, true) || !q.Prepare(db, "SELECT guid FROM message WHERE ROWID = ?")) return std::string();
  q.BindInt(1, rowid);
  const unsigned char* t = q.Step() ? sqlite3_column_text(q.handle(), 0) : nullptr;
  return t ? reinterpret_cast<const char*>(t) : std::string();
}

// A new one-to-one message of the source whose handle the destination has
// and has a chat for (the chat MergeMessageData files a message with that
// handle in): what a host would build a message from.
int64_t ChooseHostMessage(const std::string& dst, const std::string& src) {
  Db db;
  Stmt attach;
  if (!db.Open(src, true) || !attach.Prepare(db, "ATTACH DATABASE ? AS d")) return 0;
  attach.BindText(1, ReadOnlyUri(dst));
  if (!attach.Run()) return 0;
  return db.QueryInt(
      "SELECT m.ROWID FROM main.message m JOIN main.handle h ON h.ROWID = m.handle_id WHERE m.handle_id > 0 AND "
      "m.cache_roomnames IS NULL AND NOT EXISTS (SELECT 1 FROM d.message e WHERE e.guid = m.guid) AND "
      "EXISTS (SELECT 1 FROM d.handle dh WHERE dh.id = h.id AND dh.service IS h.service) AND "
      "EXISTS (SELECT 1 FROM d.chat c WHERE c.chat_identifier = h.id) ORDER BY m.ROWID DESC LIMIT 1");
}

// What a host hands MergeMessageData, read from the source's message.
struct HostFields {
  int32_t handle = 0;
  int64_t date = 0;
  std::string text, subject, service;
  bool hasText = false, hasSubject = false;
  unsigned char isFromMe = 0, isRead = 0, hasAttachments = 0;
};

std::string Column(sqlite3_stmt* st, int i, bool* has) {
  const unsigned char* t = sqlite3_column_text(st, i);
  *has = t != nullptr;
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

bool ReadHostFields(const std::string& src, int64_t rowid, HostFields* f) {
  Db db;
  Stmt q;
  if (!db.Open(src, true) ||
      !q.Prepare(db, "SELECT handle_id, date, text, subject, ifnull(service, 'SMS'), is_from_me, is_read, "
                     "cache_has_attachments FROM message WHERE ROWID = ?"))
    return false;
  q.BindInt(1, rowid);
  if (!q.Step()) return false;
  bool has = false;
  f->handle = sqlite3_column_int(q.handle(), 0);
  f->date = sqlite3_column_int64(q.handle(), 1);
  f->text = Column(q.handle(), 2, &f->hasText);
  f->subject = Column(q.handle(), 3, &f->hasSubject);
  f->service = Column(q.handle(), 4, &has);
  f->isFromMe = static_cast<unsigned char>(sqlite3_column_int(q.handle(), 5));
  f->isRead = static_cast<unsigned char>(sqlite3_column_int(q.handle(), 6));
  f->hasAttachments = static_cast<unsigned char>(sqlite3_column_int(q.handle(), 7));
  return true;
}

// The guid the floor gives the host's message; the merger's is random, so
// its result gets this one before the two are compared.
const char kHostGuid[] = "00000000-0000-4000-8000-000000000000";

bool SetHostGuid(const std::string& merged) {
  Db db;
  return db.Open(merged, false) &&
         db.Exec(std::string("UPDATE message SET guid = '") + kHostGuid +
                 "' WHERE ROWID = (SELECT max(ROWID) FROM message)");
}

std::string Text(sqlite3_stmt* st, int i) {
  bool has = false;
  return Column(st, i, &has);
}

// The least SQLite work for the host's message, in place in one
// transaction: the destination's account ids, the handle's chat and handle
// there (both present, as chosen), the message and its join row, then the
// account repair over the whole store (one pass per table).
std::string FloorHostMessage(const std::string& dst, const std::string& src, const HostFields& f, int cacheMb,
                             StepTimes* steps) {
  auto last = std::chrono::steady_clock::now();
  auto mark = [&](const char* what) {
    auto now = std::chrono::steady_clock::now();
    steps->emplace_back(what, std::chrono::duration<double>(now - last).count());
    last = now;
  };
  Db db;
  Stmt attach;
  if (!db.Open(dst, false) || !db.Exec("PRAGMA temp_store = MEMORY")) return db.error();
  if (cacheMb > 0 && !db.Exec("PRAGMA cache_size = -" + std::to_string(cacheMb * 1024))) return db.error();
  if (!attach.Prepare(db, "ATTACH DATABASE ? AS s")) return db.error();
  attach.BindText(1, ReadOnlyUri(src));
  if (!attach.Run() || !db.Exec("BEGIN IMMEDIATE")) return db.error();
  auto fail = [&db]() {
    std::string err = db.error();
    db.Exec("ROLLBACK");
    return err;
  };
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const char* service : {"SMS", "iMessage"}) {
    Stmt q;
    if (!q.Prepare(db, std::string("SELECT account_id FROM main.chat WHERE service_name = '") + service +
                           "' ORDER BY ROWID LIMIT 1"))
      return fail();
    const std::string id = q.Step() ? Text(q.handle(), 0) : std::string();
    if (!id.empty()) accounts.emplace_back(service, id);
  }
  std::string sms;
  for (const auto& a : accounts)
    if (a.first == "SMS") sms = a.second;
  Stmt chat, handle, insert, join;
  if (!chat.Prepare(db, "SELECT ROWID FROM main.chat WHERE chat_identifier = (SELECT id FROM s.handle WHERE ROWID = "
                        "?1) ORDER BY service_name IS NOT ?2, ROWID LIMIT 1") ||
      !handle.Prepare(db, "SELECT d.ROWID FROM s.handle p JOIN main.handle d ON d.id = p.id AND d.service IS "
                          "p.service WHERE p.ROWID = ?"))
    return fail();
  chat.BindInt(1, f.handle);
  chat.BindText(2, f.service);
  handle.BindInt(1, f.handle);
  const int64_t chatId = chat.Step() ? sqlite3_column_int64(chat.handle(), 0) : 0;
  const int64_t handleId = handle.Step() ? sqlite3_column_int64(handle.handle(), 0) : 0;
  if (chatId == 0 || handleId == 0) {
    db.Exec("ROLLBACK");
    return "the destination lacks the chat or the handle";
  }
  mark("lookups");
  if (!insert.Prepare(db, "INSERT INTO main.message (guid, text, handle_id, subject, version, service, account, "
                          "account_guid, date, is_finished, is_from_me, is_read, cache_has_attachments, "
                          "cache_roomnames, was_data_detected) VALUES (?1, ?2, ?3, ?4, 10, ?5, 'E:', ?6, ?7, 1, ?8, "
                          "?9, ?10, NULL, 1)") ||
      !join.Prepare(db, "INSERT INTO main.chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"))
    return fail();
  insert.BindText(1, kHostGuid);
  if (f.hasText && !f.text.empty()) insert.BindText(2, f.text);
  else insert.BindNull(2);
  insert.BindInt(3, handleId);
  if (f.hasSubject && !f.subject.empty()) insert.BindText(4, f.subject);
  else insert.BindNull(4);
  insert.BindText(5, f.service.empty() ? "SMS" : f.service);
  insert.BindText(6, sms);
  insert.BindInt(7, f.date);
  insert.BindInt(8, f.isFromMe);
  insert.BindInt(9, f.isRead);
  insert.BindInt(10, f.hasAttachments);
  if (!insert.Run()) return fail();
  join.BindInt(1, chatId);
  join.BindInt(2, sqlite3_last_insert_rowid(db.handle()));
  join.BindInt(3, f.date);
  if (!join.Run()) return fail();
  mark("insert");
  std::string chatCases, chatWhere, messageCases, messageWhere;
  for (const auto& a : accounts) {
    const std::string id = Quote(a.second), service = Quote(a.first);
    chatCases += " WHEN " + service + " THEN " + id;
    chatWhere += std::string(chatWhere.empty() ? "" : " OR ") + "(service_name = " + service +
                 " AND account_id IS NOT " + id + ")";
    messageCases += " WHEN " + service + " THEN " + id;
    messageWhere += " OR (service = " + service + " AND account_guid IS NOT " + id + ")";
  }
  const std::string repair =
      accounts.empty() ? "UPDATE main.message SET has_dd_results = 0 WHERE has_dd_results IS NOT 0"
                       : "UPDATE main.chat SET account_id = CASE service_name" + chatCases + " END WHERE " + chatWhere +
                             "; UPDATE main.message SET has_dd_results = 0, account_guid = CASE service" +
                             messageCases + " ELSE account_guid END WHERE has_dd_results IS NOT 0" + messageWhere;
  if (!db.Exec(repair)) return fail();
  mark("account repair");
  if (!db.Exec("COMMIT")) return fail();
  mark("commit");
  db.Close();
  mark("close");
  return std::string();
}

}  // namespace

MessagesGenParams FewMessagesParams(MessagesGenParams p, int64_t messages, int64_t few) {
  const MessagesGenParams d;
  if (messages > 0) {
    p.chats = std::max<int64_t>(1, messages * d.chats / d.messages);
    p.messages = messages;
  }
  p.newMessages = few;
  p.newChats = 0;
  p.newMemberGroupShare = 0;
  return p;
}

bool RunMessagesOneChild(int argc, char** argv) {
  if (argc != 6) return false;
  const std::string mode = argv[1], copy = argv[2], src = argv[3];
  const int64_t rowid = std::atoll(argv[4]);
  if (mode == "--child-one-chosen") {
    const std::string guid = GuidOf(src, rowid);
    RunMergerChild(MERGE_TYPE_MESSAGES, [&](CMergeBase* m) { return m->MergeMessage(copy, src, "guid", guid); });
    return true;
  }
  if (mode == "--child-one-built" || mode == "--child-one-floor-built") {
    HostFields f;
    if (!ReadHostFields(src, rowid, &f)) {
      std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(rowid));
      return true;
    }
    if (mode == "--child-one-built") {
      int32_t handle = f.handle;
      int64_t date = f.date;
      std::string text = f.text, subject = f.subject, service = f.service;
      unsigned char isFromMe = f.isFromMe, isRead = f.isRead, hasAttachments = f.hasAttachments;
      MessageFieldMap fields = {{"handle_id", &handle},     {"date", &date},         {"service", &service[0]},
                                {"is_from_me", &isFromMe},  {"is_read", &isRead},
                                {"cache_has_attachments", &hasAttachments}};
      if (f.hasText) fields["text"] = &text[0];
      if (f.hasSubject) fields["subject"] = &subject[0];
      RunMergerChild(MERGE_TYPE_MESSAGES, [&](CMergeBase* m) { return m->MergeMessageData(copy, src, fields); });
    } else {
      StepTimes steps;
      auto start = std::chrono::steady_clock::now();
      const std::string err = FloorHostMessage(copy, src, f, std::atoi(argv[5]), &steps);
      PrintReferenceReport(err, Since(start), steps);
    }
    return true;
  }
  if (mode == "--child-one-floor") {
    StepTimes steps;
    auto start = std::chrono::steady_clock::now();
    const std::string err = ReferenceMergeOneMessage(copy, src, rowid, &steps, std::atoi(argv[5]));
    PrintReferenceReport(err, Since(start), steps);
    return true;
  }
  return false;
}

int RunMessagesOne(const BenchFlags& o, const MessagesGenParams& params, const std::vector<int64_t>& sizes) {
  std::printf("%s --one: one message into stores of", kName);
  for (int64_t s : sizes) std::printf(" %lld", static_cast<long long>(s));
  std::printf(" messages (floor page cache %s)\nmachine: %s\n",
              o.cacheMb ? (std::to_string(o.cacheMb) + " MiB").c_str() : "SQLite's default", CpuName().c_str());
  std::vector<OneMessageRow> rows;
  bool ok = true;
  for (int64_t size : sizes) {
    const MessagesGenParams p = FewMessagesParams(params, size, 10);
    const std::string dir = o.dir + "/few-" + std::to_string(size);
    if (!Exists(dir) && mkdir(dir.c_str(), 0755) != 0) {
      std::printf("cannot make %s\n", dir.c_str());
      return 1;
    }
    const std::string dst = dir + "/dst.db", src = dir + "/src.db";
    if (!PrepareStorePair(kName, dir, o.reuse, p.Describe(), dst, src,
                          [&p](const std::string& d, const std::string& s) { return GenerateMessagesPair(p, d, s); }))
      return 1;
    const int64_t rowid = ChooseMessage(dst, src);
    if (rowid <= 0) {
      std::printf("at %lld: the source has no new message in chats the destination has\n",
                  static_cast<long long>(size));
      return 1;
    }
    std::printf("%lld messages: destination %.1f MB, source message %lld\n", static_cast<long long>(size),
                FileMb(dst), static_cast<long long>(rowid));
    const int64_t hostRowid = ChooseHostMessage(dst, src);
    if (hostRowid <= 0) {
      std::printf("at %lld: the source has no new one-to-one message whose chat the destination has\n",
                  static_cast<long long>(size));
      return 1;
    }
    for (int built = 0; built < 2; ++built) {
      OneMessageRow row;
      row.size = size;
      row.what = built ? "MergeMessageData" : "MergeMessage";
      std::string a, b;
      if (MeasureOne(kName, dst, src, dir, o.runs, built ? "--child-one-built" : "--child-one-chosen",
                     built ? "--child-one-floor-built" : "--child-one-floor",
                     {std::to_string(built ? hostRowid : rowid), std::to_string(o.cacheMb)}, &row, &a, &b)) {
        if (built && !SetHostGuid(a)) std::printf("cannot set the host message's guid in %s\n", a.c_str());
        const CompareResult c = CompareMessagesStores(a, b);
        row.same = c.same;
        if (!c.same || o.verbose) PrintComparison(row.what + " at " + std::to_string(size) + ": merge and floor", c);
        if (o.verbose) {
          PrintSteps(("  " + row.what + " progress reports:").c_str(), row.merge);
          PrintSteps(("  " + row.what + " floor steps:").c_str(), row.floor);
        }
      }
      ok = ok && row.same;
      rows.push_back(row);
      if (!o.keep) RemoveMergedStores(dir, {a, b});
    }
  }
  PrintOneMessageTable(rows, 1.5, 3.0);
  std::printf("%s\n", ok ? "same rows" : "DIFFERENT ROWS or a failed merge");
  return ok ? 0 : 1;
}

}  // namespace corvane_bench
