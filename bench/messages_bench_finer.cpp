/*
 * Describes the finer Messages merges to the shared bench and runs their children.
 * RunMessagesFiner gives RunFinerBench three runs, each a label, a child mode and a result path;
 * RunMessagesFinerChild answers the modes of (b) and (c), while main answers that of (a).
 */
#include "messages_bench_finer.h"

#include <string>

#include "bench_finer.h"
#include "bench_sql.h"
#include "corvane/Corvane.h"
#include "messages_compare.h"
#include "messages_schema.h"
#include "store_sqlite.h"

namespace corvane_bench {

using namespace corvane_storegen;

namespace {

const char kName[] = "messages-bench";

// A store with the source's tables, indexes and triggers and no rows, in
// WAL mode like the phone's. The schema is read from the source itself, so
// it is the source's whatever generation.
std::string MakeEmptyStore(const std::string& source, const std::string& path) {
  // The CREATE statements below would fail on tables left by an earlier run.
  RemoveStore(path);
  Db from, db;
  if (!from.Open(source, true)) return "cannot open the source: " + from.error();
  Stmt q;
  std::string schema;
  // Indexes SQLite makes for its own constraints have no sql, and sqlite_ names cannot be created
  // by hand. Each comparison sorts as 1 or 0, so tables come first, then indexes, then the
  // triggers that need them.
  if (!q.Prepare(from, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY type = 'table' DESC, type = 'index' DESC, rowid"))
    return "cannot read the source's schema: " + from.error();
  while (q.Step()) schema += ColumnText(q.handle(), 0) + ";\n";
  // WAL mode is kept in the database file, so later connections find it set.
  if (!db.Open(path, false) || !db.Exec(schema) || !db.Exec("PRAGMA journal_mode=WAL"))
    return "cannot make an empty store: " + db.error();
  return "";
}

}  // namespace

bool RunMessagesFinerChild(const std::string& mode, const std::string& dst, const std::string& src) {
  if (mode == "--child-chats")
    RunMergerChild(MERGE_TYPE_MESSAGES,
                   [&](CMergeBase* m) { return m->MergeChatSession(dst, src, "state", "3"); });
  else if (mode == "--child-messages")
    RunMergerChild(MERGE_TYPE_MESSAGES, [&](CMergeBase* m) { return m->MergeMessage(dst, src, "version", "10"); });
  else
    return false;
  // True says the mode was known, not that the merge succeeded.
  return true;
}

int RunMessagesFiner(const BenchFlags& o, const std::string& describe, const std::string& src) {
  FinerBench b;
  b.name = kName;
  b.describe = describe;
  b.src = src;
  b.empty = o.dir + "/empty.db";
  b.makeEmpty = MakeEmptyStore;
  b.chatTable = "chat";
  b.messageTable = "message";
  b.runs = {{"(a) MergeAllData", "--child-merge", o.dir + "/a.db", {}},
            {"(b) MergeChatSession state 3 (all chats)", "--child-chats", o.dir + "/b.db", {}},
            {"(c) MergeMessage version 10 (all messages)", "--child-messages", o.dir + "/c.db", {}}};
  b.compare = [](const std::string& whole, const std::string& finer) {
    return CompareMessagesStores(whole, finer, {"has_dd_results"});
  };
  return RunFinerBench(b, o);
}

}  // namespace corvane_bench
