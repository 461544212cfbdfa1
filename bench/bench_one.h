// What the one-message benchmarks share: for each store size, a finer merge
// of one message (MergeMessage of a chosen one, MergeMessageData of one the
// host builds) beside the least SQLite work for the same rows, and the table
// of their times: per size the merge, the floor, their ratio, and at the end
// how the merge's time grew from the smallest store to the largest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_child.h"
#include "store_compare.h"

namespace corvane_bench {

struct OneMessageRow {
  int64_t size = 0;        // messages of the destination
  std::string what;        // "MergeMessage", "MergeMessageData"
  ChildResult merge, floor;
  bool same = false;       // both results hold the same rows
};

// Sizes from "10000,100000,1000000"; empty on a bad list.
std::vector<int64_t> ParseSizes(const std::string& list);
// What the growth target sets aside: the merge's time after its progress
// report `from` (the account repair's scan over the whole store), told as
// `what`. The growth is then that of the time up to the report.
struct GrowthAside {
  const char* from = nullptr;  // a progress report's step label ("progress 15"); nullptr: nothing aside
  const char* what = nullptr;
};

// The table of rows, grouped by what; ratioTarget applies at the largest
// size, growthTarget to time(largest) / time(smallest), and, with aside, to
// the time before what it sets aside as well.
void PrintOneMessageTable(const std::vector<OneMessageRow>& rows, double ratioTarget, double growthTarget,
                          const GrowthAside& aside = {});
// Runs the merge (mode) and the floor (floorMode) on fresh copies of dst,
// extra after (copy, src); true when both returned 0 (failures said).
bool MeasureOne(const char* name, const std::string& dst, const std::string& src, const std::string& dir,
                int runs, const char* mode, const char* floorMode, const std::vector<std::string>& extra,
                OneMessageRow* row, std::string* mergeCopy, std::string* floorCopy);

// How a one-message run goes: the destination sizes, where the stores are,
// and the flags it takes.
struct OneMessageRun {
  std::vector<int64_t> sizes;
  std::string dir;
  bool reuse = false, keep = false, verbose = false;
  int runs = 1, cacheMb = 0;
};

// A program's flags (a BenchFlags, or its own with the same names) as a run.
template <class Flags>
OneMessageRun OneMessageRunOf(const Flags& flags) {
  OneMessageRun run;
  run.sizes = ParseSizes(flags.sizes);
  run.dir = flags.dir;
  run.reuse = flags.reuse;
  run.keep = flags.keep;
  run.verbose = flags.verbose;
  run.runs = flags.runs;
  run.cacheMb = flags.cacheMb;
  return run;
}

// The generator's parameters for the stores of one size: p with messages
// destination messages (0: as p has) and chats in the default proportion,
// and a source that adds only few messages (no new chat, no new member).
template <class Params>
Params FewMessagesOf(Params p, int64_t messages, int64_t few) {
  const Params d;
  if (messages > 0) {
    p.chats = std::max<int64_t>(1, messages * d.chats / d.messages);
    p.messages = messages;
  }
  p.newMessages = few;
  p.newChats = 0;
  p.newMemberGroupShare = 0;
  return p;
}

// What one app's program gives a one-message run. Its children take
// (mode, copy, src, rowid, cacheMb) in the modes "--child-one-chosen" and
// "--child-one-built" (the merger), "--child-one-floor" and
// "--child-one-floor-built" (the least SQLite work).
struct OneMessageApp {
  const char* name;    // the program, as its children are run
  const char* ending;  // of its store files: dir/few-SIZE/dst<ending>, src<ending>
  // The parameters of a size's stores as their stamp, and their generation
  // (empty, or what failed).
  std::function<std::string(int64_t size)> stamp;
  std::function<std::string(int64_t size, const std::string& dst, const std::string& src)> generate;
  // The source message MergeMessage takes (<= 0: none, which noChosen says);
  // the one MergeMessageData is built from (empty: the same; <= 0: none, noBuilt).
  std::function<int64_t(const std::string& dst, const std::string& src)> chooseChosen, chooseBuilt;
  const char *noChosen, *noBuilt;
  // Before MergeMessageData's result is compared (may be empty).
  std::function<void(const std::string& merged)> beforeBuiltCompare;
  std::function<CompareResult(const std::string& merged, const std::string& floor)> compare;
  const char* compared;  // the comparison's heading after "<what> at <size>"
  double ratioTarget;    // of the largest size's merge to its floor
  GrowthAside aside;     // what the growth target sets aside, if anything
};

// For each size: the stores (made, or kept with --reuse), the messages
// chosen, MergeMessage then MergeMessageData each beside its floor and
// compared row by row; then the table. 0 when every result was the same.
int RunOneMessageBench(const OneMessageApp& app, const OneMessageRun& run);

}  // namespace corvane_bench
