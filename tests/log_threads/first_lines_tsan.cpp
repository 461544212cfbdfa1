// Eight threads logging their first line at once, built with ThreadSanitizer:
// the facade's one-time set-up and log4cpp's hierarchy, built lazily without
// a lock, must be reached by one thread only. The set-up happens once per
// process, so the program runs itself again in fresh child processes; a child
// in which ThreadSanitizer saw a race exits with its code (66) and says where.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/Public.h"
#include "corvane/log.h"

extern char** environ;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 12;

int LogFirstLinesAtOnce(const std::string& folder) {
  // A configuration without an appender: InitLog adds the rolling file, and
  // nothing is written to the console.
  std::filesystem::create_directories(folder + "/Contents/MacOS");
  std::ofstream(folder + "/Contents/MacOS/log_config.ini") << "log4cpp.rootCategory=DEBUG\n";
  SetMainBundleFolder(folder.c_str());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      // Each of the facade's doors into log4cpp, first.
      if (t == 0) InitLog(nullptr);
      else if (t == 1) setCategoryAppender(nullptr);
      else log_handler("Worker", "w.cpp", t, CORVANE_LOG_INFO, "thread %d", t);
    });
  }
  while (ready.load() < kThreads) {
  }
  go.store(true);
  for (auto& th : threads) th.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return LogFirstLinesAtOnce(argv[2]);
  char folder[] = "/tmp/corvane-log-threads-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string child = std::string(folder) + "/" + std::to_string(round);
    char* args[] = {argv[0], const_cast<char*>("--child"), const_cast<char*>(child.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("%d passed, %d failed\n", kRounds - failed, failed);
  return failed == 0 ? 0 : 1;
}
