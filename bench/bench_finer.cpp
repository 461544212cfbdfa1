/*
 * Times several merges of one source into copies of an empty store and compares what they
 * produced. The first entry of runs is the reference for both times and rows, and the merged
 * copies must stay in place until the comparisons are done.
 */
#include "bench_finer.h"

#include <unistd.h>

#include <cstdio>

#include "store_sqlite.h"

namespace corvane_bench {

int RunFinerBench(FinerBench& b, const BenchFlags& o) {
  std::printf("%s --finer: %s\nmachine: %s, %ld CPUs\n", b.name, b.describe.c_str(), CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  if (b.prepare && !b.prepare()) return 1;
  const std::string err = b.makeEmpty(b.src, b.empty);
  if (!err.empty()) {
    std::printf("%s\n", err.c_str());
    return 1;
  }
  {
    corvane_storegen::Db counter;
    // A source that cannot be opened here shows counts of 0 and does not end the run.
    const bool counted = counter.Open(b.src, true);
    std::printf("source %.1f MB, %lld chats, %lld messages; destination: an empty store\n", FileMb(b.src),
                static_cast<long long>(counted ? counter.QueryInt(std::string("SELECT count(*) FROM ") + b.chatTable)
                                               : 0),
                static_cast<long long>(
                    counted ? counter.QueryInt(std::string("SELECT count(*) FROM ") + b.messageTable) : 0));
  }
  int status = MeasureRuns(b.name, b.empty, b.src, o.runs, b.runs) ? 0 : 1;
  if (status == 0) {
    PrintRunFigures(b.runs, o.verbose);
    // Starts at 1, as run 0 is what the others are compared with.
    for (size_t i = 1; i < b.runs.size(); ++i)
      if (!PrintComparison(ComparisonHeading(b.runs[i]), b.compare(b.runs[0].copy, b.runs[i].copy))) status = 1;
  }
  if (!o.keep) RemoveMergedStores(o.dir, RunStores(b.runs, b.empty));
  return status;
}

}  // namespace corvane_bench
