/*
 * Measures how the time to merge a single message changes with the size of the destination, next
 * to a floor that does the same job. For each size RunOneMessageBench prepares a pair of stores
 * and chooses the source messages, then MeasureOne runs floor and merge on separate copies so that
 * their rows can be compared. The rows collected over all sizes go to PrintOneMessageTable, which
 * derives ratios and growth. Trouble in preparing or choosing ends the run at once, while a failed
 * merge does not stop the later measurements.
 */
#include "bench_one.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace corvane_bench {

std::vector<int64_t> ParseSizes(const std::string& list) {
  std::vector<int64_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const long long v = std::strtoll(item.c_str(), &end, 10);
    // One bad item voids the whole list: "10000,x" gives no sizes at all, not just 10000.
    if (item.empty() || *end || v < 1) return {};
    out.push_back(v);
  }
  return out;
}

namespace {

// Seconds from the start of the merge to the step named label; < 0 when
// the merge reported no such step.
double StepAt(const ChildResult& r, const char* label) {
  for (const auto& s : r.steps)
    if (s.first == label) return s.second;
  return -1;
}

}  // namespace

void PrintOneMessageTable(const std::vector<OneMessageRow>& rows, double ratioTarget, double growthTarget,
                          const GrowthAside& aside) {
  std::printf("%-18s %12s %11s %11s %8s  %s\n", "merge", "destination", "merge s", "floor s", "ratio", "rows");
  for (size_t i = 0; i < rows.size(); ++i) {
    const OneMessageRow& r = rows[i];
    // 0.012 s against a floor of 0.004 s gives 3.00; a floor without a time gives 0.
    const double ratio = r.floor.seconds > 0 ? r.merge.seconds / r.floor.seconds : 0;
    std::printf("%-18s %12lld %11.4f %11.4f %8.2f  %s\n", r.what.c_str(), static_cast<long long>(r.size),
                r.merge.seconds, r.floor.seconds, ratio, r.same ? "same" : "DIFFERENT");
  }
  // Per kind: the ratio at the largest size and the growth from the smallest.
  for (size_t i = 0; i < rows.size(); ++i) {
    bool first = true;
    // A kind is summed up at its first row only. With rows MergeMessage, MergeMessageData,
    // MergeMessage, the third is skipped because the first has the same name.
    for (size_t j = 0; j < i; ++j) first = first && rows[j].what != rows[i].what;
    if (!first) continue;
    // Both start at the same row, so with a single size they stay equal and the growth comes out
    // as 1.00.
    const OneMessageRow *small = &rows[i], *large = &rows[i];
    for (const OneMessageRow& r : rows) {
      if (r.what != rows[i].what) continue;
      if (r.size < small->size) small = &r;
      if (r.size > large->size) large = &r;
    }
    const double ratio = large->floor.seconds > 0 ? large->merge.seconds / large->floor.seconds : 0;
    // 0.010 s at the smallest size and 0.025 s at the largest give a growth of 2.50.
    const double growth = small->merge.seconds > 0 ? large->merge.seconds / small->merge.seconds : 0;
    std::printf("%s: at %lld messages %.2f times the floor (target %.1f: %s); time(%lld)/time(%lld) %.2f "
                "(target %.1f: %s)\n",
                rows[i].what.c_str(), static_cast<long long>(large->size), ratio, ratioTarget,
                ratio <= ratioTarget ? "met" : "missed", static_cast<long long>(large->size),
                static_cast<long long>(small->size), growth, growthTarget,
                growth <= growthTarget ? "met" : "missed");
    if (!aside.from) continue;
    const double before = StepAt(small->merge, aside.from), after = StepAt(large->merge, aside.from);
    // before is the divisor below, so it must be above 0, while after may be 0. A step that was
    // not reported comes back from StepAt as -1 and ends up here too.
    if (before <= 0 || after < 0) {
      std::printf("  %s aside: the merge reported no %s\n", aside.what, aside.from);
      continue;
    }
    const double asideGrowth = after / before;
    std::printf("  %s aside (the time to %s): %.1f ms at %lld, %.1f ms at %lld: %.2f (target %.1f: %s)\n",
                aside.what, aside.from, before * 1000, static_cast<long long>(small->size), after * 1000,
                static_cast<long long>(large->size), asideGrowth, growthTarget,
                asideGrowth <= growthTarget ? "met" : "missed");
  }
}

bool MeasureOne(const char* name, const std::string& dst, const std::string& src, const std::string& dir,
                int runs, const char* mode, const char* floorMode, const std::vector<std::string>& extra,
                OneMessageRow* row, std::string* mergeCopy, std::string* floorCopy) {
  *mergeCopy = dir + "/one-a.sqlite";
  *floorCopy = dir + "/one-b.sqlite";
  // Both get the same dst, src and extra and differ only in mode and copy. The two paths are set
  // before anything runs, so the caller can remove the copies even after a failure.
  row->floor = MeasureOnCopies(name, floorMode, dst, *floorCopy, src, runs, extra);
  row->merge = MeasureOnCopies(name, mode, dst, *mergeCopy, src, runs, extra);
  bool ok = true;
  if (!row->floor.ran || row->floor.rc != 0) {
    std::printf("%s at %lld: the floor failed: %s\n", row->what.c_str(), static_cast<long long>(row->size),
                row->floor.error.c_str());
    ok = false;
  }
  if (!row->merge.ran || row->merge.rc != 0) {
    std::printf("%s at %lld: the merge failed: rc %d %s\n", row->what.c_str(), static_cast<long long>(row->size),
                row->merge.rc, row->merge.error.c_str());
    ok = false;
  }
  return ok;
}

int RunOneMessageBench(const OneMessageApp& app, const OneMessageRun& run) {
  std::printf("%s --one: one message into stores of", app.name);
  for (int64_t s : run.sizes) std::printf(" %lld", static_cast<long long>(s));
  std::printf(" messages (floor page cache %s)\nmachine: %s\n",
              run.cacheMb ? (std::to_string(run.cacheMb) + " MiB").c_str() : "SQLite's default", CpuName().c_str());
  std::vector<OneMessageRow> rows;
  bool ok = true;
  for (int64_t size : run.sizes) {
    // Each size has its own folder, and with it its own params.txt, so reusing or regenerating one
    // size leaves the others alone.
    const std::string dir = run.dir + "/few-" + std::to_string(size);
    if (!Exists(dir) && mkdir(dir.c_str(), 0755) != 0) {
      std::printf("cannot make %s\n", dir.c_str());
      return 1;
    }
    const std::string dst = dir + "/dst" + app.ending, src = dir + "/src" + app.ending;
    if (!PrepareStorePair(app.name, dir, run.reuse, app.stamp(size), dst, src,
                          [&](const std::string& d, const std::string& s) { return app.generate(size, d, s); }))
      return 1;
    const int64_t chosen = app.chooseChosen(dst, src);
    if (chosen <= 0) {
      std::printf("at %lld: %s\n", static_cast<long long>(size), app.noChosen);
      return 1;
    }
    std::printf("%lld messages: destination %.1f MB, source message %lld\n", static_cast<long long>(size),
                FileMb(dst), static_cast<long long>(chosen));
    // Without a separate chooser, both kinds of merge use the same source message.
    const int64_t built = app.chooseBuilt ? app.chooseBuilt(dst, src) : chosen;
    if (built <= 0) {
      std::printf("at %lld: %s\n", static_cast<long long>(size), app.noBuilt);
      return 1;
    }
    for (int isBuilt = 0; isBuilt < 2; ++isBuilt) {
      OneMessageRow row;
      row.size = size;
      row.what = isBuilt ? "MergeMessageData" : "MergeMessage";
      std::string a, b;
      // The message and the cache size follow the usual child arguments: for message 42 and 256
      // MiB the child gets mode, copy, src, 42, 256.
      if (MeasureOne(app.name, dst, src, dir, run.runs, isBuilt ? "--child-one-built" : "--child-one-chosen",
                     isBuilt ? "--child-one-floor-built" : "--child-one-floor",
                     {std::to_string(isBuilt ? built : chosen), std::to_string(run.cacheMb)}, &row, &a, &b)) {
        // Runs on the merge's copy before the comparison, so whatever it changes there is part of
        // what is compared.
        if (isBuilt && app.beforeBuiltCompare) app.beforeBuiltCompare(a);
        const CompareResult c = app.compare(a, b);
        row.same = c.same;
        if (!c.same || run.verbose) PrintComparison(row.what + " at " + std::to_string(size) + app.compared, c);
        if (run.verbose) {
          PrintSteps(("  " + row.what + " progress reports:").c_str(), row.merge);
          PrintSteps(("  " + row.what + " floor steps:").c_str(), row.floor);
        }
      }
      ok = ok && row.same;
      rows.push_back(row);
      // Only the two merged copies go. The generated dst and src stay in the folder, where a later
      // run with --reuse can find them.
      if (!run.keep) RemoveMergedStores(dir, {a, b});
    }
  }
  PrintOneMessageTable(rows, app.ratioTarget, 3.0, app.aside);
  std::printf("%s\n", ok ? "same rows" : "DIFFERENT ROWS or a failed merge");
  return ok ? 0 : 1;
}

}  // namespace corvane_bench
