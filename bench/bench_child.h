// What the benchmarks share: running one measured merge in a child process
// of this very program (so that its peak memory is its own), and the small
// file chores around the stores.
//
// A child prints "key value" lines on its standard output: "rc N",
// "seconds S", "error TEXT", and any number of "step LABEL<TAB>SECONDS".
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace corvane_bench {

struct ChildResult {
  bool ran = false;
  int rc = -1;
  double seconds = 0;
  long peakKb = 0;
  std::string error;
  std::vector<std::pair<std::string, double>> steps;  // label, seconds since start
};

// Runs /proc/self/exe with argv[0] = name and the given arguments.
ChildResult RunChild(const char* name, const std::vector<std::string>& args);

double Since(std::chrono::steady_clock::time_point start);

bool Exists(const std::string& path);
double FileMb(const std::string& path);
// Removes a database file and its -wal, -shm and -journal.
void RemoveStore(const std::string& path);
// Copies a database file (after removing what stood at to).
bool CopyFile(const std::string& from, const std::string& to);
std::string CpuName();
// Keeps in *best the faster of *best and one (run 0: one), with the higher
// peak memory of the two.
void KeepFastest(ChildResult* best, const ChildResult& one, int run);
// Whether the file at stampPath holds stamp as its first line (the files
// generated beside it were made from the same parameters).
bool StampMatches(const std::string& stampPath, const std::string& stamp);
// Says which of the two measured merges failed; true when both returned 0.
bool BothSucceeded(const ChildResult& merged, const ChildResult& reference);
// The side-by-side figures of (a) the merger and (b) the SQL-only merge:
// times, peak memories, their ratio against targetRatio, and (a)'s peak
// memory against filesMb (filesWhat names those files); with verbose, each
// one's steps.
void PrintFigures(const ChildResult& merged, const ChildResult& reference, int cacheMb, double targetRatio,
                  double filesMb, const char* filesWhat, bool verbose);
// "label at T s (+dT s)" lines of a child's steps.
void PrintSteps(const char* title, const ChildResult& r);
// A new folder under $TMPDIR (or /tmp) named prefix-XXXXXX; empty on failure.
std::string MakeTempFolder(const std::string& prefix);

}  // namespace corvane_bench
