// What the sweeps of this folder share: the faults, the private $TMPDIR, the
// stride and the loop over the n-th call.
//
// The ctest run samples: each case runs about a third of its faults, each
// at about kSamples points spread over the calls a fault-free run makes;
// which faults and which points turn from case to case, so that the cases
// together meet every fault and reach far more calls than any one.
// For a full sweep, every n of every fault:
//   CORVANE_INJECTION_STRIDE=1 ctest -j8 -R Injected --timeout 0
// (any other stride likewise; the allocations' sweeps of the merges take
// days under ASan), or about that many points per sweep:
//   CORVANE_INJECTION_SAMPLES=100 ctest -j8 -R Injected  (an hour or so)
// CORVANE_INJECTION_FAULT=<name of the fault> runs only that fault (so a
// sweep spreads over processes a case and a fault each), and with
// CORVANE_INJECTION_AT=<n> only at that call: a failing run again (with
// CORVANE_INJECTION_STACKS=1, fault_layer.h, the stack of each failed call).
// CORVANE_INJECTION_COUNTS=1 only prints the calls of each kind a run makes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "merge/injection/fault_layer.h"

namespace injection {

using fault_layer::Call;

constexpr long kSamples = 1;
constexpr unsigned kHangSeconds = 120;
// A sweep stops after this many runs that broke a promise: one is enough
// to show a fault, the rest would only repeat it.
constexpr int kFailingRunsShown = 3;

struct Fault {
  Call call;
  bool fromNOn;
  int code;  // what SQLite's own layer answers for such a failure
  const char* name;
};
inline void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Each kind failing once, and failing from the n-th call on (memory or a
// disk that stays exhausted, a file system gone bad). A lock taken by
// another program is SQLITE_BUSY once; from n on the lock fails outright,
// since a busy lock would only be waited for until the busy timeout.
inline const std::vector<Fault>& Faults() {
  static const std::vector<Fault> all = {
      {Call::kMalloc, false, SQLITE_NOMEM, "OneAllocation"},
      {Call::kMalloc, true, SQLITE_NOMEM, "AllocationsFromNOn"},
      {Call::kRead, false, SQLITE_IOERR_READ, "Read"},
      {Call::kRead, true, SQLITE_IOERR_READ, "ReadsFromNOn"},
      {Call::kShortRead, false, SQLITE_IOERR_SHORT_READ, "ShortRead"},
      {Call::kShortRead, true, SQLITE_IOERR_SHORT_READ, "ShortReadsFromNOn"},
      {Call::kWrite, false, SQLITE_IOERR_WRITE, "Write"},
      {Call::kWrite, true, SQLITE_FULL, "DiskFullFromNOn"},
      {Call::kSync, false, SQLITE_IOERR_FSYNC, "Sync"},
      {Call::kSync, true, SQLITE_IOERR_FSYNC, "SyncsFromNOn"},
      {Call::kTruncate, false, SQLITE_IOERR_TRUNCATE, "Truncate"},
      {Call::kTruncate, true, SQLITE_IOERR_TRUNCATE, "TruncatesFromNOn"},
      {Call::kDelete, false, SQLITE_IOERR_DELETE, "Delete"},
      {Call::kDelete, true, SQLITE_IOERR_DELETE, "DeletesFromNOn"},
      {Call::kLock, false, SQLITE_BUSY, "Lock"},
      {Call::kLock, true, SQLITE_IOERR_LOCK, "LocksFromNOn"},
      {Call::kCheckReservedLock, false, SQLITE_IOERR_CHECKRESERVEDLOCK, "CheckReservedLock"},
      {Call::kCheckReservedLock, true, SQLITE_IOERR_CHECKRESERVEDLOCK, "CheckReservedLocksFromNOn"},
      {Call::kShmLock, false, SQLITE_BUSY, "ShmLock"},
      {Call::kShmLock, true, SQLITE_IOERR_SHMLOCK, "ShmLocksFromNOn"},
      {Call::kShmMap, false, SQLITE_IOERR_SHMMAP, "ShmMap"},
      {Call::kShmMap, true, SQLITE_IOERR_SHMMAP, "ShmMapsFromNOn"},
      {Call::kOpen, false, SQLITE_CANTOPEN, "Open"},
      {Call::kOpen, true, SQLITE_CANTOPEN, "OpensFromNOn"},
      {Call::kAccess, false, SQLITE_IOERR_ACCESS, "Access"},
      {Call::kAccess, true, SQLITE_IOERR_ACCESS, "AccessesFromNOn"},
      {Call::kFileSize, false, SQLITE_IOERR_FSTAT, "FileSize"},
      {Call::kFileSize, true, SQLITE_IOERR_FSTAT, "FileSizesFromNOn"},
      {Call::kFileControl, false, SQLITE_IOERR, "FileControl"},
      {Call::kFileControl, true, SQLITE_IOERR, "FileControlsFromNOn"},
  };
  return all;
}

// The tests get a $TMPDIR of their own, so that a private copy left behind
// there shows (made when they start: listing the tests makes none).
inline std::string& TmpFolder() {
  static std::string folder;
  return folder;
}

class PrivateTmp : public testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-injection-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    TmpFolder() = tmpl;
    setenv("TMPDIR", tmpl, 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(TmpFolder(), ec);
  }
};

inline std::set<std::string> TmpListing() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(TmpFolder(), ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

inline long Stride(long calls) {
  if (const char* env = std::getenv("CORVANE_INJECTION_STRIDE")) {
    const long stride = std::atol(env);
    if (stride > 0) return stride;
  }
  long samples = kSamples;
  if (const char* env = std::getenv("CORVANE_INJECTION_SAMPLES")) samples = std::max(1L, std::atol(env));
  return std::max(1L, calls / samples);
}

// Whether the sweeps only sample (no stride nor number of samples asked for).
inline bool Sampling() {
  return !std::getenv("CORVANE_INJECTION_STRIDE") && !std::getenv("CORVANE_INJECTION_SAMPLES") &&
         !std::getenv("CORVANE_INJECTION_FAULT");
}

// When sampling, about every kFaultShare-th fault of faults (which ones
// turns with key, so that the cases together still meet every fault);
// otherwise all of them.
constexpr size_t kFaultShare = 3;
inline std::vector<Fault> SampledFaults(const std::vector<Fault>& faults, const std::string& key) {
  if (!Sampling()) return faults;
  std::vector<Fault> out;
  const size_t turn = std::hash<std::string>()(key) % kFaultShare;
  for (size_t i = 0; i < faults.size(); ++i)
    if ((i + turn) % kFaultShare == 0 || faults.size() < kFaultShare) out.push_back(faults[i]);
  return out;
}

inline int FailedParts() {
  const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < r->total_part_count(); ++i) failed += r->GetTestPartResult(i).failed();
  return failed;
}

struct Reach {
  long seen = 0;    // calls of the kind the run made
  long failed = 0;  // of them failed
};

// Runs the operation once with the fault that arm sets up, checking what
// it must hold; what the run reached of the armed kind.
using RunUnder = std::function<Reach(const std::function<void()>& arm)>;

// Runs run with the n-th call of the fault's kind failing, for n = a first
// point, then every stride-th after it: up to the calls a fault-free run
// makes (calls) when sampling, and on until a run no longer reaches the
// n-th call when every n is swept (a failing run may make more calls).
inline void SweepFault(const Fault& f, long calls, const std::string& key, const RunUnder& run) {
  if (calls == 0) return;  // e.g. no shared memory in rollback mode
  const char* only = std::getenv("CORVANE_INJECTION_FAULT");
  if (only && std::string(only) != f.name) return;
  const char* at = std::getenv("CORVANE_INJECTION_AT");
  const long stride = at ? LONG_MAX / 2 : Stride(calls);
  const long first = at ? std::atol(at) : 1 + static_cast<long>(std::hash<std::string>()(key + f.name) % stride);
  int failingRuns = 0, hits = 0;
  for (long n = first;; n += stride) {
    if ((at || stride > 1) && n > calls && n != first) break;
    SCOPED_TRACE(std::string(f.name) + " failing at call " + std::to_string(n) + " of " +
                 std::to_string(calls));
    const int partsBefore = FailedParts();
    const Reach reach = run([&] { fault_layer::Arm(f.call, n, f.fromNOn, f.code); });
    if (FailedParts() > partsBefore && ++failingRuns >= kFailingRunsShown) break;
    if (reach.failed == 0) break;
    ++hits;
  }
  EXPECT_GT(hits, 0) << f.name << ": no run met the fault";
}

// Runs action under a watch for hangs (a run that takes minutes ends the
// program) with the fault arm sets up; what it reached.
inline Reach Armed(const std::function<void()>& arm, const std::function<void()>& action) {
  alarm(kHangSeconds);
  arm();
  action();
  fault_layer::Disarm();
  alarm(0);
  return {fault_layer::Seen(), fault_layer::Failed()};
}

}  // namespace injection
