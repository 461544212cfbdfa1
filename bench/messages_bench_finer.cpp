/*
 * Times three ways of merging the same source into an empty store and checks that they give the
 * same rows. RunMessagesFiner is the parent's side: it builds the empty store from the source's
 * schema, has MeasureRuns start one child per run on copies of it, then compares each later result
 * with the first. RunMessagesFinerChild is the child's side, reached when the program is started
 * again with one of the two finer modes; the whole merge uses the mode main handles itself.
 */
#include "messages_bench_finer.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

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
  // A store left from an earlier run would make the CREATE statements fail.
  RemoveStore(path);
  Db from, db;
  if (!from.Open(source, true)) return "cannot open the source: " + from.error();
  Stmt q;
  std::string schema;
  // Tables come first, then indexes, then the rest, since an index or trigger needs its table.
  // Automatic indexes have null sql, and SQLite refuses to create names starting with sqlite_, so
  // both are left out.
  if (!q.Prepare(from, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY type = 'table' DESC, type = 'index' DESC, rowid"))
    return "cannot read the source's schema: " + from.error();
  while (q.Step()) schema += std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.handle(), 0))) + ";\n";
  // WAL mode is recorded in the database file, so the copies made for each run keep it.
  if (!db.Open(path, false) || !db.Exec(schema) || !db.Exec("PRAGMA journal_mode=WAL"))
    return "cannot make an empty store: " + db.error();
  return "";
}

}  // namespace

// The result tells whether the mode was known, not whether the merge worked; that goes to the
// parent in the printed "rc" line.
bool RunMessagesFinerChild(const std::string& mode, const std::string& dst, const std::string& src) {
  if (mode == "--child-chats")
    RunMergerChild(MERGE_TYPE_MESSAGES,
                   [&](CMergeBase* m) { return m->MergeChatSession(dst, src, "state", "3"); });
  else if (mode == "--child-messages")
    RunMergerChild(MERGE_TYPE_MESSAGES, [&](CMergeBase* m) { return m->MergeMessage(dst, src, "version", "10"); });
  else
    return false;
  return true;
}

int RunMessagesFiner(const BenchFlags& o, const std::string& describe, const std::string& src) {
  std::printf("%s --finer: %s\nmachine: %s, %ld CPUs\n", kName, describe.c_str(), CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  const std::string empty = o.dir + "/empty.db";
  const std::string err = MakeEmptyStore(src, empty);
  if (!err.empty()) {
    std::printf("%s\n", err.c_str());
    return 1;
  }
  {
    Db counter;
    const bool counted = counter.Open(src, true);
    std::printf("source %.1f MB, %lld chats, %lld messages; destination: an empty store\n", FileMb(src),
                static_cast<long long>(counted ? counter.QueryInt("SELECT count(*) FROM chat") : 0),
                static_cast<long long>(counted ? counter.QueryInt("SELECT count(*) FROM message") : 0));
  }
  // The whole merge has to stay first: ratios and comparisons are taken against it. Each label
  // starts with its three-character mark for ComparisonHeading.
  std::vector<MeasuredRun> runs = {
      {"(a) MergeAllData", "--child-merge", o.dir + "/a.db", {}},
      {"(b) MergeChatSession state 3 (all chats)", "--child-chats", o.dir + "/b.db", {}},
      {"(c) MergeMessage version 10 (all messages)", "--child-messages", o.dir + "/c.db", {}}};
  int status = MeasureRuns(kName, empty, src, o.runs, runs) ? 0 : 1;
  // Stores are compared only when all runs succeeded, as a failed one has no complete result.
  if (status == 0) {
    PrintRunFigures(runs, o.verbose);
    // A mismatch sets the status but does not end the loop, so both comparisons are printed.
    for (size_t i = 1; i < runs.size(); ++i) {
      if (!PrintComparison(ComparisonHeading(runs[i]),
                           CompareMessagesStores(runs[0].copy, runs[i].copy, {"has_dd_results"})))
        status = 1;
    }
  }
  // Removes the empty store too, but not the source, which --reuse may need again.
  if (!o.keep) RemoveMergedStores(o.dir, RunStores(runs, empty));
  return status;
}

}  // namespace corvane_bench
