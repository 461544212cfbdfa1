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
    OneMessageRow row;
    row.size = size;
    row.what = "MergeMessage";
    std::string a, b;
    if (MeasureOne(kName, dst, src, dir, o.runs, "--child-one-chosen", "--child-one-floor",
                   {std::to_string(rowid), std::to_string(o.cacheMb)}, &row, &a, &b)) {
      const CompareResult c = CompareMessagesStores(a, b);
      row.same = c.same;
      if (!c.same || o.verbose) PrintComparison("MergeMessage at " + std::to_string(size) + ": merge and floor", c);
      if (o.verbose) {
        PrintSteps("  MergeMessage progress reports:", row.merge);
        PrintSteps("  MergeMessage floor steps:", row.floor);
      }
    }
    ok = ok && row.same;
    rows.push_back(row);
    if (!o.keep) RemoveMergedStores(dir, {a, b});
  }
  PrintOneMessageTable(rows, 1.5, 3.0);
  std::printf("%s\n", ok ? "same rows" : "DIFFERENT ROWS or a failed merge");
  return ok ? 0 : 1;
}

}  // namespace corvane_bench
