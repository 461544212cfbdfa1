/*
 * Times merges in child processes of the running program and turns what each child prints into
 * figures. In the parent, MeasureRuns calls MeasureOnCopies, which makes a new copy with CopyFile,
 * runs it through RunChild and lets KeepFastest choose; the Print functions then show the outcome.
 * In the child, RunMergerChild or PrintReferenceReport writes the lines that RunChild parses, so
 * both sides must agree on the keys and on the tab before a step's time. The stamp, folder and
 * flag helpers prepare the inputs before measuring and clear up afterwards.
 */
#include "bench_child.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvane/Corvane.h"

namespace corvane_bench {

ChildResult RunChild(const char* name, const std::vector<std::string>& args) {
  ChildResult out;
  // This very program, even when its file was replaced since it started.
  const char* self = "/proc/self/exe";
  int fds[2];
  if (pipe(fds) != 0) {
    out.error = "pipe failed";
    return out;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pending output is written before the fork, so it comes ahead of anything the child writes to
  // the standard error it inherits.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    out.error = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    // The child's standard output becomes the pipe. Both original descriptors are closed
    // afterwards, since the program started next needs only descriptor 1.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(self, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which then reports "exited with 127".
    _exit(127);
  }
  // The parent must drop its own write end: while any write end is open, read waits for more
  // instead of returning 0, and the loop below would not finish.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // The pipe is emptied before the child is waited for. In the other order, a child that prints
  // more than the pipe holds would block on its write while the parent blocks on the wait.
  for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 hands back the resource usage of this one child, so earlier children do not raise its
  // peak. Linux gives ru_maxrss in kilobytes.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  out.peakKb = usage.ru_maxrss;
  // After a signal or a nonzero exit the text is not parsed: ran stays false and rc stays -1. A
  // merge that fails in an orderly way must therefore still exit with 0 and report its rc.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exited with " + std::to_string(WEXITSTATUS(status));
    return out;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "step progress 50<TAB>1.25" splits into key "step" and rest "progress 50<TAB>1.25", then
    // into label "progress 50" and 1.25 seconds. A line without a space is all key, with an empty
    // rest.
    std::string key = line.substr(0, line.find(' '));
    std::string rest = line.size() > key.size() ? line.substr(key.size() + 1) : std::string();
    if (key == "rc") out.rc = std::atoi(rest.c_str()), out.ran = true;
    if (key == "seconds") out.seconds = std::atof(rest.c_str());
    if (key == "error") out.error = rest;
    if (key == "step") {
      // The last tab is the separator, so a label may itself contain tabs. A step without one is
      // dropped.
      size_t tab = rest.rfind('\t');
      if (tab != std::string::npos) out.steps.emplace_back(rest.substr(0, tab), std::atof(rest.c_str() + tab + 1));
    }
  }
  if (!out.ran && out.error.empty()) out.error = "no result";
  return out;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

double FileMb(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1024.0 * 1024.0) : 0;
}

void RemoveStore(const std::string& path) {
  // Files that do not exist are passed over, as the result of unlink is ignored. The side files
  // have to go too, because SQLite would take a leftover -wal or -journal as belonging to a new
  // database of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

std::string ComparisonHeading(const MeasuredRun& run) {
  // Takes the first three characters, so a label has to start with its letter in brackets: "(c) by
  // chat" gives "(c)".
  return "results of (a) and " + std::string(run.label).substr(0, 3) +
         " by natural key (its rows in the second column)";
}

std::vector<std::string> RunStores(const std::vector<MeasuredRun>& runs, const std::string& also) {
  std::vector<std::string> stores{also};
  for (const MeasuredRun& r : runs) stores.push_back(r.copy);
  return stores;
}

void RemoveMergedStores(const std::string& dir, const std::vector<std::string>& stores) {
  for (const std::string& s : stores) RemoveStore(s);
  // rmdir removes only an empty folder, so a temp folder that still holds something stays.
  rmdir((dir + "/temp").c_str());
}

bool CopyFile(const std::string& from, const std::string& to) {
  RemoveStore(to);
  {
    // The inner block closes both streams before the fsync below, so that data still buffered in
    // the stream has reached the file by then. An empty source counts as a failure, because
    // inserting no characters sets the fail bit of out.
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!in.good() || !out.good()) return false;
  }
  // Written back to the disk before a measured merge runs: else the first
  // fsync of the file inside the merge (a checkpoint) writes the whole copy
  // and times the copy, not the merge, growing with the file.
  const int fd = open(to.c_str(), O_RDONLY);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  // The first processor's line is used. "model name<TAB>: X100" becomes "X100", as the + 2 skips
  // the colon and the space after it.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

void PrintSteps(const char* title, const ChildResult& r) {
  std::printf("%s\n", title);
  double previous = 0;
  for (auto& s : r.steps) {
    // Step times count from the start of the merge, so the time of one step is the difference to
    // the step before: 1.2 and then 1.5 prints (+0.300 s).
    std::printf("  %-58s at %9.3f s  (+%.3f s)\n", s.first.c_str(), s.second, s.second - previous);
    previous = s.second;
  }
}

void KeepFastest(ChildResult* best, const ChildResult& one, int run) {
  // The first run is taken unconditionally: an untouched best holds 0 seconds, which no measured
  // time could beat.
  if (run == 0 || one.seconds < best->seconds) {
    const long peak = std::max(best->peakKb, one.peakKb);
    *best = one;
    best->peakKb = peak;
  }
}

bool StampMatches(const std::string& stampPath, const std::string& stamp) {
  std::ifstream in(stampPath);
  std::string old;
  // Only the first line is compared, so a stamp must not contain a line break. A missing file
  // reads as an empty line.
  std::getline(in, old);
  return old == stamp;
}

bool BothSucceeded(const ChildResult& merged, const ChildResult& reference) {
  bool ok = true;
  if (!reference.ran || reference.rc != 0) {
    std::printf("(b) the SQL-only merge failed: %s\n", reference.error.c_str());
    ok = false;
  }
  if (!merged.ran || merged.rc != 0) {
    std::printf("(a) MergeAllData failed: rc %d %s\n", merged.rc, merged.error.c_str());
    ok = false;
  }
  return ok;
}

void PrintFigures(const ChildResult& merged, const ChildResult& reference, int cacheMb, double targetRatio,
                  double filesMb, const char* filesWhat, bool verbose) {
  // With 3.0 s for the merger and 2.0 s for SQL the ratio is 1.50. It is 0 when the reference has
  // no time, which avoids the division.
  const double ratio = reference.seconds > 0 ? merged.seconds / reference.seconds : 0;
  const double peakMb = static_cast<double>(merged.peakKb) / 1024.0;
  std::printf("(a) merger MergeAllData          %9.3f s   peak memory %8.1f MB\n", merged.seconds, peakMb);
  std::printf("(b) SQLite INSERT ... SELECT     %9.3f s   peak memory %8.1f MB   (page cache %s)\n",
              reference.seconds, static_cast<double>(reference.peakKb) / 1024.0,
              cacheMb ? (std::to_string(cacheMb) + " MiB").c_str() : "SQLite's default");
  std::printf("ratio (a)/(b) %.2f (target %.1f: %s); merger peak memory %.2f of %s %.1f MB "
              "(target 1.0: %s)\n",
              ratio, targetRatio, ratio <= targetRatio ? "met" : "missed", peakMb / filesMb, filesWhat, filesMb,
              peakMb <= filesMb ? "met" : "missed");
  if (verbose) {
    PrintSteps("(a) progress reports of the merger:", merged);
    PrintSteps("(b) steps of the SQL-only merge:", reference);
  }
}

std::string MakeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero
  // byte, not the constant text of a string.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

ChildResult MeasureOnCopies(const char* name, const char* mode, const std::string& dst, const std::string& copy,
                            const std::string& src, int runs, const std::vector<std::string>& extra) {
  ChildResult best;
  // The child sees mode, copy, src and then extra, in this order. The list serves all runs because
  // each new copy is put at the same path.
  std::vector<std::string> args = {mode, copy, src};
  args.insert(args.end(), extra.begin(), extra.end());
  for (int r = 0; r < runs; ++r) {
    if (!CopyFile(dst, copy)) {
      best.error = "cannot copy " + dst + " to " + copy;
      best.ran = false;
      return best;
    }
    ChildResult one = RunChild(name, args);
    // A failed run is returned in place of the best so far, so the caller sees its rc and error
    // even when earlier runs succeeded.
    if (!one.ran || one.rc != 0) return one;
    KeepFastest(&best, one, r);
  }
  return best;
}

namespace {

struct ProgressMarks {
  std::chrono::steady_clock::time_point start;
  std::vector<std::pair<int, double>> marks;
};

// Has the plain function form setCallBack takes, so the log arrives through the context pointer.
// log->start must be set before the merge begins, or the marks have no common origin.
void OnProgressMark(int percent, void* context) {
  auto* log = static_cast<ProgressMarks*>(context);
  log->marks.emplace_back(percent, Since(log->start));
}

}  // namespace

int RunMergeChild(int type, const std::string& dst, const std::string& src) {
  return RunMergerChild(type, [&](CMergeBase* merger) { return merger->MergeAllData(dst, src); });
}

int RunMergerChild(int type, const std::function<int(CMergeBase*)>& merge) {
  CMergeBase* merger = CMergeBase::MergeFactory(type);
  if (!merger) {
    // The child still exits with 0 here, since RunChild discards the output of a child that exits
    // with anything else. The failure travels in the rc line.
    std::printf("rc %d\nerror no merger\n", MERGE_ERR_FAILED);
    return 0;
  }
  ProgressMarks log;
  merger->setCallBack(&OnProgressMark, &log);
  // The clock starts after the merger is made and its callback set, and is read before the merger
  // is deleted, so neither is part of the measured time.
  log.start = std::chrono::steady_clock::now();
  const int rc = merge(merger);
  const double seconds = Since(log.start);
  delete merger;
  std::printf("rc %d\nseconds %.6f\n", rc, seconds);
  for (auto& m : log.marks) std::printf("step progress %d\t%.6f\n", m.first, m.second);
  return 0;
}

void PrintReferenceReport(const std::string& err, double seconds, const StepTimes& steps) {
  std::printf("rc %d\nseconds %.6f\n", err.empty() ? 0 : 1, seconds);
  if (!err.empty()) std::printf("error %s\n", err.c_str());
  double at = 0;
  for (auto& s : steps) {
    // Steps arrive as durations and leave as times since the start, the form PrintSteps expects:
    // 0.5 and 0.25 are reported as 0.5 and 0.75.
    at += s.second;
    std::printf("step %s\t%.6f\n", s.first.c_str(), at);
  }
}

bool PrepareGenerated(const char* program, const std::string& dir, bool reuse, const std::string& stamp,
                      const char* what, const std::vector<std::string>& files,
                      const std::function<std::string()>& generate) {
  const std::string stampPath = dir + "/params.txt";
  bool kept = reuse && StampMatches(stampPath, stamp);
  for (const std::string& f : files) kept = kept && Exists(f);
  if (kept) {
    std::printf("reusing the %s in %s\n", what, dir.c_str());
    return true;
  }
  // The old stamp goes before generating and the new one is written only after success. A run that
  // fails or is interrupted in between leaves no stamp that would let --reuse accept half-made
  // files.
  unlink(stampPath.c_str());
  auto start = std::chrono::steady_clock::now();
  const std::string err = generate();
  if (!err.empty()) {
    std::fprintf(stderr, "%s: generating the %s failed: %s\n", program, what, err.c_str());
    return false;
  }
  std::printf("generated the %s in %.1f s\n", what, Since(start));
  std::ofstream(stampPath) << stamp << "\n";
  return true;
}

bool PrepareStorePair(const char* program, const std::string& dir, bool reuse, const std::string& stamp,
                      const std::string& dst, const std::string& src,
                      const std::function<std::string(const std::string&, const std::string&)>& generate) {
  // The old stores are removed inside the callback, so this happens only when the pair is really
  // generated again, not when it is reused.
  return PrepareGenerated(program, dir, reuse, stamp, "stores", {dst, src}, [&] {
    RemoveStore(dst);
    RemoveStore(src);
    return generate(dst, src);
  });
}

bool PrintChecked(const char* what, const std::string& report, bool same) {
  std::printf("%s:\n%s%s\n", what, report.c_str(), same ? "ok" : "FAILED");
  return same;
}

int TakeBenchFlag(int argc, char** argv, int& i, BenchFlags& flags) {
  const std::string flag = argv[i];
  // The nested conditional below selects a member of flags as an lvalue, so the one assignment at
  // its end sets whichever flag was named.
  if (flag == "--reuse" || flag == "--keep" || flag == "--verbose" || flag == "--self-check" || flag == "--one") {
    (flag == "--reuse"     ? flags.reuse
     : flag == "--keep"    ? flags.keep
     : flag == "--verbose" ? flags.verbose
     : flag == "--one"     ? flags.one
                           : flags.selfCheck) = true;
    return 1;
  }
  if (flag != "--dir" && flag != "--runs" && flag != "--cache-mb" && flag != "--few" && flag != "--sizes") return 0;
  if (i + 1 >= argc) return -1;
  const std::string value = argv[++i];
  if (flag == "--dir") {
    flags.dir = value;
    return value.empty() ? -1 : 1;
  }
  if (flag == "--sizes") {
    flags.sizes = value;
    char* end = nullptr;
    // Each number must be at least 1 and end at a comma or at the end of the text. For "10000,500"
    // the first pass stops at the comma and the second starts at 500; "5,,6" fails because the
    // empty item reads as 0.
    for (const char* p = value.c_str(); *p; p = *end ? end + 1 : end)
      if (std::strtoll(p, &end, 10) < 1 || (*end && *end != ',')) return -1;
    return value.empty() ? -1 : 1;
  }
  if (flag == "--few") {
    // end must reach the end of the text, so "12x" is refused rather than read as 12.
    char* end = nullptr;
    flags.few = std::strtoll(value.c_str(), &end, 10);
    return value.empty() || *end || flags.few < 1 ? -1 : 1;
  }
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  // --runs accepts 1 to 1000000 and --cache-mb 0 to 1000000. The upper limit also makes the cast
  // to int below lossless.
  if (value.empty() || *end || n < (flag == "--runs" ? 1 : 0) || n > 1000000) return -1;
  (flag == "--runs" ? flags.runs : flags.cacheMb) = static_cast<int>(n);
  return 1;
}

int ParseBenchArgs(int argc, char** argv, BenchFlags& flags, const BenchArgs& own) {
  // A separate first pass, so "--few 5 --small" and "--small --few 5" both apply the small
  // settings before the value given explicitly.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--small") own.small();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--small") continue;
    if (flag == "--finer" && own.finer) {
      *own.finer = true;
      continue;
    }
    if (flag == "-h" || flag == "--help") {
      own.usage();
      std::exit(0);
    }
    // TakeBenchFlag moves i past a value it consumes. The flag was copied beforehand, so an error
    // message still names the flag and not its value.
    const int taken = TakeBenchFlag(argc, argv, i, flags);
    if (taken > 0) continue;
    // The order of the tests matters: argv[++i] is read only once a value is known to exist and
    // the program has claimed the flag as its own.
    const std::string err = taken < 0 || i + 1 >= argc || !own.isOption(flag) ? "bad flag " + flag
                                                                               : own.apply(flag, argv[++i]);
    if (!err.empty()) {
      std::fprintf(stderr, "%s: %s\n", own.program, err.c_str());
      own.usage();
      return 2;
    }
  }
  return 0;
}

const char* BenchFlagsHelp() {
  return "  --dir DIR     work folder (default: a new temporary folder, removed afterwards)\n"
         "  --reuse       keep the stores already generated in DIR for the same parameters\n"
         "  --keep        leave the merged copies (a, b) behind\n"
         "  --runs N      time each merge N times on fresh copies and keep the fastest\n"
         "  --verbose     time of each step of both merges\n"
         "  --cache-mb N  page cache of (b) and the floors in MiB (default 256; 0: SQLite's own)\n"
         "  --few N       the source adds only N messages to the destination\n"
         "  --one         one message merged by each finer merge into stores of --sizes\n"
         "                messages, each beside the least SQLite work for the same rows\n"
         "  --sizes L     destination sizes of --one (default 10000,100000,1000000)\n"
         "  --self-check  check the generator and the SQL-only merge (b) alone: its result\n"
         "                against both stores, merging twice, merging a store into itself\n";
}

bool HaveMerger(const char* program, int type, const char* app) {
  CMergeBase* probe = CMergeBase::MergeFactory(type);
  const bool have = probe != nullptr;
  delete probe;
  if (!have)
    std::printf("%s: skipped: this library has no %s merger yet (CMergeBase::MergeFactory(%d) returned null)\n",
                program, app, type);
  return have;
}

bool OpenWorkFolder(const char* program, BenchFlags& flags, bool* own) {
  *own = flags.dir.empty();
  if (*own) {
    // The new path is stored in flags.dir, so later code uses it as if --dir had named it; only
    // *own remembers the difference. In the other branch mkdir makes a single level, so the parent
    // folder must exist.
    flags.dir = MakeTempFolder(program);
    if (flags.dir.empty()) {
      std::fprintf(stderr, "%s: cannot make a work folder\n", program);
      return false;
    }
  } else if (!Exists(flags.dir) && mkdir(flags.dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "%s: cannot make %s\n", program, flags.dir.c_str());
    return false;
  }
  return true;
}

void CloseWorkFolder(const BenchFlags& flags, bool own, const std::vector<std::string>& files) {
  // A folder named with --dir is left as it is. In an own folder, the closing rmdir succeeds only
  // if nothing beyond the named files and the stamp is left.
  if (!own) return;
  if (flags.keep) {
    std::printf("files kept in %s\n", flags.dir.c_str());
    return;
  }
  for (const std::string& f : files) RemoveStore(f);
  unlink((flags.dir + "/params.txt").c_str());
  rmdir(flags.dir.c_str());
}

bool MeasureRuns(const char* name, const std::string& dst, const std::string& src, int runs,
                 std::vector<MeasuredRun>& list) {
  bool ok = true;
  // Goes on after a failure, so each failing merge is reported in one go. Each entry needs its own
  // copy path, or a later run would replace a store still to be compared.
  for (MeasuredRun& r : list) {
    r.result = MeasureOnCopies(name, r.mode, dst, r.copy, src, runs, {"0"});
    if (!r.result.ran || r.result.rc != 0) {
      std::printf("%s failed: rc %d %s\n", r.label, r.result.rc, r.result.error.c_str());
      ok = false;
    }
  }
  return ok;
}

void PrintRunFigures(const std::vector<MeasuredRun>& list, bool verbose) {
  // The first entry is the yardstick: with 2.0 s there, a run of 3.0 s shows a ratio of 1.50.
  const double first = list.empty() ? 0 : list.front().result.seconds;
  for (const MeasuredRun& r : list)
    std::printf("%-44s %9.3f s   ratio to (a) %5.2f   peak memory %8.1f MB\n", r.label, r.result.seconds,
                first > 0 ? r.result.seconds / first : 0, static_cast<double>(r.result.peakKb) / 1024.0);
  if (verbose)
    for (const MeasuredRun& r : list) PrintSteps(r.label, r.result);
}

}  // namespace corvane_bench
