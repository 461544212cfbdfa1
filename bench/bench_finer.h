// What the --finer benchmarks share: the finer merges of every chat and
// every message of a source timed against the whole merge, each into a
// fresh copy of an empty store of the source's schema, and compared with the
// whole merge's result row by row.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench_child.h"
#include "store_compare.h"

namespace corvane_bench {

struct FinerBench {
  const char* name;      // the program, as its children are run
  std::string describe;  // the generator's parameters
  std::string src, empty;  // the source, and where the empty store goes
  // After the heading, before anything else (may be empty): makes or keeps
  // the source; false ends the run.
  std::function<bool()> prepare;
  // Makes the empty store at empty from src: empty, or what failed.
  std::function<std::string(const std::string& src, const std::string& empty)> makeEmpty;
  const char *chatTable, *messageTable;  // counted in the source
  // The whole merge first, then the finer ones (MeasureRuns).
  std::vector<MeasuredRun> runs;
  // A finer merge's result against the whole merge's.
  std::function<CompareResult(const std::string& whole, const std::string& finer)> compare;
};

// Prints what runs, makes the empty store, measures each run and compares
// it with the first; 0 when all ran and every result was the same.
int RunFinerBench(FinerBench& bench, const BenchFlags& flags);

}  // namespace corvane_bench
