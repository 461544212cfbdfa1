// What the one-message benchmarks share: for each store size, a finer merge
// of one message (MergeMessage of a chosen one, MergeMessageData of one the
// host builds) beside the least SQLite work for the same rows, and the table
// of their times: per size the merge, the floor, their ratio, and at the end
// how the merge's time grew from the smallest store to the largest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_child.h"

namespace corvane_bench {

struct OneMessageRow {
  int64_t size = 0;        // messages of the destination
  std::string what;        // "MergeMessage", "MergeMessageData"
  ChildResult merge, floor;
  bool same = false;       // both results hold the same rows
};

// Sizes from "10000,100000,1000000"; empty on a bad list.
std::vector<int64_t> ParseSizes(const std::string& list);
// The table of rows, grouped by what; ratioTarget applies at the largest
// size, growthTarget to time(largest) / time(smallest).
void PrintOneMessageTable(const std::vector<OneMessageRow>& rows, double ratioTarget, double growthTarget);
// Runs the merge (mode) and the floor (floorMode) on fresh copies of dst,
// extra after (copy, src); true when both returned 0 (failures said).
bool MeasureOne(const char* name, const std::string& dst, const std::string& src, const std::string& dir,
                int runs, const char* mode, const char* floorMode, const std::vector<std::string>& extra,
                OneMessageRow* row, std::string* mergeCopy, std::string* floorCopy);

}  // namespace corvane_bench
