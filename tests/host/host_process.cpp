// A host linked with the library that does to its own process what hosts
// do, during a whole merge of each kind (WhatsApp, iOS Messages, WeChat):
//
//   exit-in-callback  the host calls exit() from the progress callback, at
//                     each progress value: the process ends with the host's
//                     status (no crash, no hang at exit), and the destination
//                     holds its old rows or, past the commit, the merged ones;
//   fork-in-callback  the callback forks at each progress value and the child
//                     merges a pair of its own with a merger of its own: no
//                     lock the parent held at the fork keeps it waiting, and
//                     both merges give what one merge alone gives.
//
//   test_host_process exit-in-callback | fork-in-callback
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "host/host_stores.h"

using host_test::Pair;

namespace {

constexpr int kHostStatus = 7;        // the host's exit() from the callback
constexpr unsigned kChildSeconds = 60;  // a child still merging after this hangs

struct Merged {
  std::string before, after;  // the destination's rows before and after one merge
  std::vector<int> progress;  // the values reported, in order
};

void Record(int percent, void* context) { static_cast<std::vector<int>*>(context)->push_back(percent); }

// One merge of the pair as it was made, and what it reported.
Merged MergeOnce(const Pair& p) {
  Merged m;
  host_test::ResetDestination(p);
  m.before = host_test::DestinationRows(p);
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(p.type));
  merger->setCallBack(&Record, &m.progress);
  const int rc = merger->MergeAllData(p.destination, p.source);
  HOST_CHECK(rc == MERGE_OK, "%s: result %d: %s", p.name, rc, merger->LastMergeError().c_str());
  m.after = host_test::DestinationRows(p);
  HOST_CHECK(m.after != m.before, "%s: the merge changed nothing", p.name);
  return m;
}

// Waits for the child; false (and the child killed) when it outlives the limit.
bool WaitFor(pid_t child, int* status) {
  for (unsigned waited = 0; waited < kChildSeconds * 100; ++waited) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}

// exit-in-callback ---------------------------------------------------------

int exitAt = -1;

void ExitAt(int percent, void*) {
  if (percent == exitAt) std::exit(kHostStatus);
}

void ExitInCallback(const Pair& p) {
  const Merged once = MergeOnce(p);
  for (size_t i = 0; i < once.progress.size(); ++i) {
    // Each value once: the first time it is reported.
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || once.progress[j] == once.progress[i];
    if (seen) continue;
    host_test::ResetDestination(p);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      exitAt = once.progress[i];
      CMergeBase* merger = CMergeBase::MergeFactory(p.type);
      merger->setCallBack(&ExitAt, nullptr);
      merger->MergeAllData(p.destination, p.source);
      _exit(100);  // the callback never exited
    }
    int status = 0;
    const bool ended = WaitFor(child, &status);
    HOST_CHECK(ended && WIFEXITED(status) && WEXITSTATUS(status) == kHostStatus,
               "%s, exit() at %d: %s, status %#x", p.name, once.progress[i], ended ? "ended" : "hung", status);
    const std::string rows = host_test::DestinationRows(p);
    HOST_CHECK(rows == once.before || rows == once.after,
               "%s, exit() at %d: the destination holds neither its old rows nor the merged ones", p.name,
               once.progress[i]);
    HOST_CHECK(i > 0 || rows == once.before, "%s, exit() at the first progress value: the destination changed",
               p.name);
  }
}

// fork-in-callback ---------------------------------------------------------

struct ForkContext {
  const Pair* own = nullptr;    // the child's pair
  const Merged* expected = nullptr;
  const char* parentName = "";
  int forks = 0;
};

void ForkAndMerge(int percent, void* context) {
  auto* c = static_cast<ForkContext*>(context);
  ++c->forks;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    host_test::ResetDestination(*c->own);
    CMergeBase* merger = CMergeBase::MergeFactory(c->own->type);
    const int rc = merger->MergeAllData(c->own->destination, c->own->source);
    delete merger;
    const bool same = host_test::DestinationRows(*c->own) == c->expected->after;
    _exit(rc == MERGE_OK && same ? 0 : (rc == MERGE_OK ? 101 : 102));
  }
  int status = 0;
  const bool ended = WaitFor(child, &status);
  HOST_CHECK(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0,
             "%s merge forked at %d: the child's own merge %s (status %#x; 101: unlike one merge, 102: failed)",
             c->parentName, percent, ended ? "ended" : "hung", status);
}

void ForkInCallback(const Pair& p, const Pair& childPair) {
  const Merged parentOnce = MergeOnce(p);
  const Merged childOnce = MergeOnce(childPair);
  ForkContext context{&childPair, &childOnce, p.name, 0};
  host_test::ResetDestination(p);
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(p.type));
  merger->setCallBack(&ForkAndMerge, &context);
  const int rc = merger->MergeAllData(p.destination, p.source);
  HOST_CHECK(rc == MERGE_OK, "%s, forking in its callback: result %d", p.name, rc);
  HOST_CHECK(context.forks == static_cast<int>(parentOnce.progress.size()), "%s: %d forks for %zu progress calls",
             p.name, context.forks, parentOnce.progress.size());
  HOST_CHECK(host_test::DestinationRows(p) == parentOnce.after,
             "%s, forking in its callback: a destination unlike one merge's", p.name);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  if (what != "exit-in-callback" && what != "fork-in-callback") {
    std::fprintf(stderr, "usage: %s exit-in-callback | fork-in-callback\n", argv[0]);
    return 2;
  }
  host_test::TempDir dir;
  host_test::LogInto(dir.path() + "/state");
  for (int type : {MERGE_TYPE_WHATSAPP, MERGE_TYPE_MESSAGES, MERGE_TYPE_WECHAT}) {
    const std::string folder = dir.path() + "/" + std::to_string(type);
    const Pair p = host_test::MakePair(type, folder + "/host");
    if (what == "exit-in-callback") {
      ExitInCallback(p);
    } else {
      ForkInCallback(p, host_test::MakePair(type, folder + "/child"));
    }
  }
  return host_test::failures == 0 ? 0 : 1;
}
