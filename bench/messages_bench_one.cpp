/*
 * Times one message merged by MergeMessage or MergeMessageData against the least SQL for the same
 * rows. RunMessagesOne describes the stores, the choice of messages and the comparison to
 * RunOneMessageBench; the children it needs enter through RunMessagesOneChild, which gets the
 * chosen message as a source rowid. For a host's message, ReadHostFields feeds both the merger and
 * FloorHostMessage, and SetHostGuid then evens out the guid before the results are compared.
 */
#include "messages_bench_one.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_one.h"
#include "bench_sql.h"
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
  // The first EXISTS asks for at least one chat; without it a message in no chat would pass the
  // double NOT EXISTS, which wants every chat of the message known by guid. A message in chats A
  // and B is passed over when the destination has only A.
  return QueryReadOnly(src, {{dst, "d"}},
      "SELECT m.ROWID FROM main.message m WHERE NOT EXISTS (SELECT 1 FROM d.message e WHERE e.guid = m.guid) "
      "AND EXISTS (SELECT 1 FROM main.chat_message_join j WHERE j.message_id = m.ROWID) "
      "AND NOT EXISTS (SELECT 1 FROM main.chat_message_join j JOIN main.chat c ON c.ROWID = j.chat_id "
      "WHERE j.message_id = m.ROWID AND NOT EXISTS (SELECT 1 FROM d.chat dc WHERE dc.guid = c.guid)) "
      "ORDER BY m.ROWID DESC LIMIT 1");
}

std::string GuidOf(const std::string& src, int64_t rowid) {
  Db db;
  Stmt q;
  // The merger picks messages by a column and its value, so the rowid is turned into a guid here;
  // it is empty when the row cannot be read.
  return ReadRow(db, q, src, "SELECT guid FROM message WHERE ROWID = ?", rowid) ? ColumnText(q.handle(), 0)
                                                                                 : std::string();
}

// A new one-to-one message of the source whose handle the destination has
// and has a chat for (the chat MergeMessageData files a message with that
// handle in): what a host would build a message from.
int64_t ChooseHostMessage(const std::string& dst, const std::string& src) {
  // The handle and chat conditions match the lookups in FloorHostMessage, so a message chosen here
  // finds both there. IS lets two NULL services match, which = would not.
  return QueryReadOnly(src, {{dst, "d"}},
      "SELECT m.ROWID FROM main.message m JOIN main.handle h ON h.ROWID = m.handle_id WHERE m.handle_id > 0 AND "
      "m.cache_roomnames IS NULL AND NOT EXISTS (SELECT 1 FROM d.message e WHERE e.guid = m.guid) AND "
      "EXISTS (SELECT 1 FROM d.handle dh WHERE dh.id = h.id AND dh.service IS h.service) AND "
      "EXISTS (SELECT 1 FROM d.chat c WHERE c.chat_identifier = h.id) ORDER BY m.ROWID DESC LIMIT 1");
}

// What a host hands MergeMessageData, read from the source's message.
struct HostFields {
  // A ROWID of the source's handle table; the floor maps it to the destination's row by id and
  // service.
  int32_t handle = 0;
  int64_t date = 0;
  std::string text, subject, service;
  // Tell a NULL column from an empty one, as ColumnText gives "" for both.
  bool hasText = false, hasSubject = false;
  unsigned char isFromMe = 0, isRead = 0, hasAttachments = 0;
};

bool ReadHostFields(const std::string& src, int64_t rowid, HostFields* f) {
  Db db;
  Stmt q;
  if (!ReadRow(db, q, src,
               "SELECT handle_id, date, text, subject, ifnull(service, 'SMS'), is_from_me, is_read, "
               "cache_has_attachments FROM message WHERE ROWID = ?",
               rowid))
    return false;
  f->handle = sqlite3_column_int(q.handle(), 0);
  f->date = sqlite3_column_int64(q.handle(), 1);
  f->text = ColumnText(q.handle(), 2, &f->hasText);
  f->subject = ColumnText(q.handle(), 3, &f->hasSubject);
  // Needs no flag: the query already puts 'SMS' in place of NULL.
  f->service = ColumnText(q.handle(), 4);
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
  // Takes the highest ROWID for the merged message, which holds as long as the merge added only
  // that one and it got the next ROWID.
  return db.Open(merged, false) &&
         db.Exec(std::string("UPDATE message SET guid = '") + kHostGuid +
                 "' WHERE ROWID = (SELECT max(ROWID) FROM message)");
}

// The least SQLite work for the host's message, in place in one
// transaction: the destination's account ids, the handle's chat and handle
// there (both present, as chosen), the message and its join row, then the
// account repair over the whole store (one pass per table).
std::string FloorHostMessage(const std::string& dst, const std::string& src, const HostFields& f, int cacheMb,
                             StepTimes* steps) {
  // Started before the store is opened, so "lookups" also covers opening, attaching and reading
  // the accounts.
  StepClock clock(steps);
  Db db;
  // IMMEDIATE takes the write lock at once, so a locked store fails here and not halfway through
  // the inserts. There is no transaction to roll back yet.
  if (!OpenFloorDestination(db, dst, cacheMb, {{ReadOnlyUri(src), "s"}}) || !db.Exec("BEGIN IMMEDIATE"))
    return db.error();
  auto fail = [&db]() {
    // Copied before the ROLLBACK, which runs on the same connection and could replace the error
    // text.
    std::string err = db.error();
    db.Exec("ROLLBACK");
    return err;
  };
  std::vector<std::pair<std::string, std::string>> accounts;
  if (!ReadMessagesAccounts(db, &accounts)) return fail();
  // Stays empty when the destination has no SMS account.
  std::string sms;
  for (const auto& a : accounts)
    if (a.first == "SMS") sms = a.second;
  Stmt chat, handle, insert, join;
  // IS NOT gives 0 for a chat of the message's service and 1 for others, so the same service wins,
  // then the lowest ROWID. For an SMS message with chats 4 (iMessage) and 9 (SMS), 9 is taken;
  // with chat 4 alone, 4 is.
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
  // 0 stands for a lookup without a row; nothing has been written at this point.
  if (chatId == 0 || handleId == 0) {
    db.Exec("ROLLBACK");
    return "the destination lacks the chat or the handle";
  }
  clock.Mark("lookups");
  if (!insert.Prepare(db, "INSERT INTO main.message (guid, text, handle_id, subject, version, service, account, "
                          "account_guid, date, is_finished, is_from_me, is_read, cache_has_attachments, "
                          "cache_roomnames, was_data_detected) VALUES (?1, ?2, ?3, ?4, 10, ?5, 'E:', ?6, ?7, 1, ?8, "
                          "?9, ?10, NULL, 1)") ||
      !join.Prepare(db, "INSERT INTO main.chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"))
    return fail();
  // The same guid SetHostGuid writes into the merger's result, so that the two messages can be
  // matched.
  insert.BindText(1, kHostGuid);
  // A missing and an empty text are both stored as NULL; the subject below is treated alike.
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
  // Must be read before join runs, whose own insert would replace it. Inserts made by triggers on
  // message do not show here, as SQLite restores the value when a trigger ends.
  join.BindInt(2, sqlite3_last_insert_rowid(db.handle()));
  join.BindInt(3, f.date);
  if (!join.Run()) return fail();
  clock.Mark("insert");
  // Runs after the inserts and in their transaction, so it covers the new message and is undone
  // with it on failure.
  const std::string repair = MessagesAccountRepairSql(accounts);
  if (!db.Exec(repair)) return fail();
  clock.Mark("account repair");
  if (!db.Exec("COMMIT")) return fail();
  clock.Mark("commit");
  // Closed by hand so that it gets a step of its own: closing the last connection to a WAL store
  // can include a checkpoint.
  db.Close();
  clock.Mark("close");
  return std::string();
}

}  // namespace

MessagesGenParams FewMessagesParams(MessagesGenParams p, int64_t messages, int64_t few) {
  return FewMessagesOf(p, messages, few);
}

bool RunMessagesOneChild(int argc, char** argv) {
  // The program, mode, copy, source, rowid and cache size. True means the mode was handled, even
  // if the merge failed; failures are printed.
  if (argc != 6) return false;
  const std::string mode = argv[1], copy = argv[2], src = argv[3];
  const int64_t rowid = std::atoll(argv[4]);
  if (mode == "--child-one-chosen") {
    const std::string guid = GuidOf(src, rowid);
    RunMergerChild(MERGE_TYPE_MESSAGES, [&](CMergeBase* m) { return m->MergeMessage(copy, src, "guid", guid); });
    return true;
  }
  // Both sides read the same fields first, and the floor's clock starts only after that.
  if (mode == "--child-one-built" || mode == "--child-one-floor-built") {
    HostFields f;
    if (!ReadHostFields(src, rowid, &f)) {
      std::printf("rc 1\nerror cannot read message %lld\n", static_cast<long long>(rowid));
      return true;
    }
    if (mode == "--child-one-built") {
      // The map holds addresses, not values, so these locals must live until RunMergerChild
      // returns. Strings are passed as their first character without a length, so only the
      // terminator marks their end.
      int32_t handle = f.handle;
      int64_t date = f.date;
      std::string text = f.text, subject = f.subject, service = f.service;
      unsigned char isFromMe = f.isFromMe, isRead = f.isRead, hasAttachments = f.hasAttachments;
      MessageFieldMap fields = {{"handle_id", &handle},     {"date", &date},         {"service", &service[0]},
                                {"is_from_me", &isFromMe},  {"is_read", &isRead},
                                {"cache_has_attachments", &hasAttachments}};
      // A NULL column leaves its key out of the map, while an empty one is passed as "".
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

int RunMessagesOne(const OneMessageRun& run, const MessagesGenParams& params) {
  OneMessageApp app;
  app.name = kName;
  app.ending = ".db";
  // Must use the same parameters as generate below: the stamp describes the stores, so a change to
  // only one would label them with parameters they were not made with.
  app.stamp = [&params](int64_t size) { return FewMessagesParams(params, size, 10).Describe(); };
  app.generate = [&params](int64_t size, const std::string& d, const std::string& s) {
    return GenerateMessagesPair(FewMessagesParams(params, size, 10), d, s);
  };
  app.chooseChosen = ChooseMessage;
  app.noChosen = "the source has no new message in chats the destination has";
  app.chooseBuilt = ChooseHostMessage;
  app.noBuilt = "the source has no new one-to-one message whose chat the destination has";
  app.beforeBuiltCompare = [](const std::string& merged) {
    if (!SetHostGuid(merged)) std::printf("cannot set the host message's guid in %s\n", merged.c_str());
  };
  app.compare = [](const std::string& a, const std::string& b) { return CompareMessagesStores(a, b); };
  app.compared = ": merge and floor";
  // A floor of 0.20 s at the largest size thus allows the merge 0.30 s.
  app.ratioTarget = 1.5;
  // Both finer merges report 15 when their rows are in; the account repair
  // then passes over every chat and message, a scan the floor makes too.
  app.aside = {"progress 15", "the account repair"};
  return RunOneMessageBench(app, run);
}

}  // namespace corvane_bench
