#include "bench_child.h"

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
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    out.error = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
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
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  out.peakKb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exited with " + std::to_string(WEXITSTATUS(status));
    return out;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string key = line.substr(0, line.find(' '));
    std::string rest = line.size() > key.size() ? line.substr(key.size() + 1) : std::string();
    if (key == "rc") out.rc = std::atoi(rest.c_str()), out.ran = true;
    if (key == "seconds") out.seconds = std::atof(rest.c_str());
    if (key == "error") out.error = rest;
    if (key == "step") {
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
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

bool CopyFile(const std::string& from, const std::string& to) {
  RemoveStore(to);
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() && out.good();
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

void PrintSteps(const char* title, const ChildResult& r) {
  std::printf("%s\n", title);
  double previous = 0;
  for (auto& s : r.steps) {
    std::printf("  %-58s at %9.3f s  (+%.3f s)\n", s.first.c_str(), s.second, s.second - previous);
    previous = s.second;
  }
}

void KeepFastest(ChildResult* best, const ChildResult& one, int run) {
  if (run == 0 || one.seconds < best->seconds) {
    const long peak = std::max(best->peakKb, one.peakKb);
    *best = one;
    best->peakKb = peak;
  }
}

bool StampMatches(const std::string& stampPath, const std::string& stamp) {
  std::ifstream in(stampPath);
  std::string old;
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
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

}  // namespace corvane_bench
