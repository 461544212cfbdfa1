// What the benchmarks share: running one measured merge in a child process
// of this very program (so that its peak memory is its own), and the small
// file chores around the stores.
//
// A child prints "key value" lines on its standard output: "rc N",
// "seconds S", "error TEXT", and any number of "step LABEL<TAB>SECONDS".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CMergeBase;

namespace corvane_bench {

// Seconds spent per step of a merge, in order.
using StepTimes = std::vector<std::pair<std::string, double>>;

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

// Runs the child (mode, copy, src, extra...) `runs` times, each on a fresh
// copy of dst at copy; keeps the fastest run (KeepFastest) and ends at the
// first that fails.
ChildResult MeasureOnCopies(const char* name, const char* mode, const std::string& dst, const std::string& copy,
                            const std::string& src, int runs, const std::vector<std::string>& extra = {});

// The children's side. A whole merge as a host runs it,
// MergeFactory(type)->MergeAllData(dst, src), timed, with every progress
// report as a step; a merger the library lacks reports rc -1.
int RunMergeChild(int type, const std::string& dst, const std::string& src);
// The same for any operation of a new merger of that type (a finer merge).
int RunMergerChild(int type, const std::function<int(CMergeBase*)>& merge);
// The report of a SQL-only merge that took seconds (err: what failed, or empty).
void PrintReferenceReport(const std::string& err, double seconds, const StepTimes& steps);

double Since(std::chrono::steady_clock::time_point start);

bool Exists(const std::string& path);
double FileMb(const std::string& path);
// Removes a database file and its -wal, -shm and -journal.
void RemoveStore(const std::string& path);
// Removes the stores a run merged into and the temp folder the merges left
// empty in dir.
void RemoveMergedStores(const std::string& dir, const std::vector<std::string>& stores);
// Copies a database file (after removing what stood at to).
bool CopyFile(const std::string& from, const std::string& to);
std::string CpuName();
// Keeps in *best the faster of *best and one (run 0: one), with the higher
// peak memory of the two.
void KeepFastest(ChildResult* best, const ChildResult& one, int run);
// Whether the file at stampPath holds stamp as its first line (the files
// generated beside it were made from the same parameters).
bool StampMatches(const std::string& stampPath, const std::string& stamp);
// Makes the files a benchmark generates in dir with generate (which returns
// what failed, or empty), or keeps them when reuse, each of files exists and
// dir/params.txt names the same stamp; what names them in what it says
// ("stores"). False, said on standard error as program, on failure.
bool PrepareGenerated(const char* program, const std::string& dir, bool reuse, const std::string& stamp,
                      const char* what, const std::vector<std::string>& files,
                      const std::function<std::string()>& generate);
// Generates the pair (dst, src) in dir with generate (which returns what
// failed, or empty), or keeps the pair there when reuse and dir/params.txt
// names the same stamp. False, said on standard error as program, on failure.
bool PrepareStorePair(const char* program, const std::string& dir, bool reuse, const std::string& stamp,
                      const std::string& dst, const std::string& src,
                      const std::function<std::string(const std::string&, const std::string&)>& generate);
// The flags every benchmark takes: --dir DIR, --reuse, --keep, --runs N,
// --verbose, --cache-mb N, --self-check, --few N, --one, --sizes LIST.
struct BenchFlags {
  std::string dir;  // empty: a new temporary folder, removed afterwards
  bool reuse = false, keep = false, verbose = false, selfCheck = false, one = false;
  int runs = 1;
  int cacheMb = 256;  // page cache of (b) and the floors; 0 = SQLite's default
  int64_t few = 0;    // > 0: the source adds only this many messages
  std::string sizes;  // --one: the destination sizes, "10000,100000,1000000"
};
// Takes the flag at argv[i] (and its value, advancing i): 1 when it was one
// of BenchFlags, 0 when it is not, -1 when its value is missing or bad.
int TakeBenchFlag(int argc, char** argv, int& i, BenchFlags& flags);
// A program's own arguments beside BenchFlags.
struct BenchArgs {
  const char* program;
  std::function<void()> small;  // --small, applied before every other flag
  bool* finer = nullptr;        // --finer, where the program has it
  // Whether flag is one of the generator's options (it takes a value), and
  // its application: empty, or what is wrong.
  std::function<bool(const std::string& flag)> isOption;
  std::function<std::string(const std::string& flag, const std::string& value)> apply;
  std::function<void()> usage;  // on standard error
};
// Reads argv into flags and the program's own: -h or --help prints the
// usage and exits 0; 0 when all was read, else 2 with what is wrong and the
// usage on standard error.
int ParseBenchArgs(int argc, char** argv, BenchFlags& flags, const BenchArgs& own);
// The usage lines of BenchFlags.
const char* BenchFlagsHelp();
// Before a benchmark runs (not for a self-check): false, with the reason on
// standard output, when the library has no merger of this type.
bool HaveMerger(const char* program, int type, const char* app);
// Makes flags.dir when it does not exist, or a temporary folder when it is
// empty (*own set); false, said on standard error, when it cannot.
bool OpenWorkFolder(const char* program, BenchFlags& flags, bool* own);
// Removes an own work folder and the files named, unless --keep.
void CloseWorkFolder(const BenchFlags& flags, bool own, const std::vector<std::string>& files);

// Prints what was checked, its report and "ok" or "FAILED"; returns same.
bool PrintChecked(const char* what, const std::string& report, bool same);
// Says which of the two measured merges failed; true when both returned 0.
bool BothSucceeded(const ChildResult& merged, const ChildResult& reference);
// The side-by-side figures of (a) the merger and (b) the SQL-only merge:
// times, peak memories, their ratio against targetRatio, and (a)'s peak
// memory against filesMb (filesWhat names those files); with verbose, each
// one's steps.
void PrintFigures(const ChildResult& merged, const ChildResult& reference, int cacheMb, double targetRatio,
                  double filesMb, const char* filesWhat, bool verbose);
// One merge of a benchmark that sets several merges side by side: what it
// is, the child mode that runs it, the copy it merges into, its result.
struct MeasuredRun {
  const char* label;
  const char* mode;
  std::string copy;
  ChildResult result;
};
// "results of (a) and (x) by natural key ...": the heading of run's
// comparison with the first run, x its label's letter.
std::string ComparisonHeading(const MeasuredRun& run);
// Every run's merged store, and also, the store they all merged into.
std::vector<std::string> RunStores(const std::vector<MeasuredRun>& runs, const std::string& also);
// Measures each (MeasureOnCopies of dst, extra "0"); false, each failure
// said on standard output, when one failed.
bool MeasureRuns(const char* name, const std::string& dst, const std::string& src, int runs,
                 std::vector<MeasuredRun>& list);
// Their times, ratios to the first one's and peak memories; with verbose,
// each one's steps.
void PrintRunFigures(const std::vector<MeasuredRun>& list, bool verbose);
// "label at T s (+dT s)" lines of a child's steps.
void PrintSteps(const char* title, const ChildResult& r);
// A new folder under $TMPDIR (or /tmp) named prefix-XXXXXX; empty on failure.
std::string MakeTempFolder(const std::string& prefix);

}  // namespace corvane_bench
