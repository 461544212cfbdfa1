// A host that loads the library as a plugin: dlopen, set logging up, merge,
// dlclose, over and over, with RTLD_NOW and RTLD_LAZY; then it logs through
// log4cpp itself and returns from main. Each cycle's merges must give what
// the first gave, no descriptor may stay open, and nothing may crash, at
// unload or at exit (what the library left in log4cpp's root outlives a
// dlclose).
//
//   test_host_dlopen PATH-OF-libcorvane.so
#include <dlfcn.h>

#include <log4cpp/Category.hh>

#include <cstdio>
#include <map>
#include <string>

#include "corvane/Corvane.h"
#include "host/host_stores.h"

using host_test::Pair;

namespace {

void OnProgress(int percent, void* context) { *static_cast<int*>(context) = percent; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  host_test::TempDir dir;
  host_test::LogInto(dir.path() + "/state");
  const std::vector<Pair> pairs = {host_test::MakePair(3, dir.path() + "/whatsapp"),
                                   host_test::MakePair(1, dir.path() + "/messages")};
  std::map<int, std::string> firstResult;
  const int openBefore = host_test::OpenDescriptors();

  for (int flags : {RTLD_NOW, RTLD_LAZY}) {
    for (int cycle = 0; cycle < 3; ++cycle) {
      void* library = dlopen(argv[1], flags);
      if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
      }
      // As a host starts: logging set up (outside a bundle: no configuration
      // file, so the console and a file in the state folder), then merges.
      auto initLog = reinterpret_cast<void (*)(const char*)>(dlsym(library, "_Z7InitLogPKc"));
      auto factory = reinterpret_cast<CMergeBase* (*)(int)>(dlsym(library, "_ZN10CMergeBase12MergeFactoryEi"));
      HOST_CHECK(initLog != nullptr && factory != nullptr, "dlsym: %s", dlerror());
      if (initLog == nullptr || factory == nullptr) return 1;
      initLog(nullptr);
      for (const Pair& p : pairs) {
        host_test::ResetDestination(p);
        CMergeBase* merger = factory(p.type);
        int percent = -1;
        merger->setCallBack(&OnProgress, &percent);
        const int rc = merger->MergeAllData(p.destination, p.source);
        delete merger;
        HOST_CHECK(rc == MERGE_OK && percent == 100, "%s merge, cycle %d: result %d, last progress %d", p.name,
                   cycle, rc, percent);
        const std::string rows = host_test::DestinationRows(p);
        if (firstResult.count(p.type) == 0) firstResult[p.type] = rows;
        HOST_CHECK(rows == firstResult[p.type], "%s merge, cycle %d: a destination unlike the first cycle's",
                   p.name, cycle);
      }
      HOST_CHECK(dlclose(library) == 0, "dlclose: %s", dlerror());
      const int open = host_test::OpenDescriptors();
      HOST_CHECK(open == openBefore, "cycle %d: %d descriptors open, %d before the first load", cycle, open,
                 openBefore);
    }
  }
  // The host's own log line, through the root the library configured.
  log4cpp::Category::getRoot().info("host: the library is unloaded");
  return host_test::failures == 0 ? 0 : 1;
}
