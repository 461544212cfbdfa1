#include "corvane/log.h"

#include <gtest/gtest.h>
#include <log4cpp/Appender.hh>
#include <log4cpp/Priority.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/Public.h"
#include "corvane/std_file.h"
#include "platform/bundle.h"
#include "support/test_support.h"

namespace {

using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::TempDir;

// A bundle-shaped folder in a temporary directory: <tmp>/Host.app with
// Contents/MacOS inside, where the host keeps its log configuration.
class Bundle {
 public:
  // Only Contents/MacOS is made here. The Log folder is left out so that tests can tell whether
  // the library creates it.
  Bundle() : root_(dir_.path() + "/Host.app") {
    EXPECT_TRUE(STD_FILE_EnsureDirExistA(root_ + "/Contents/MacOS"));
  }
  const std::string& root() const { return root_; }
  std::string macos(const std::string& name) const { return root_ + "/Contents/MacOS/" + name; }
  // With an empty name this is the path of the Log folder itself, which the "folder=" facts test.
  std::string log(const std::string& name) const { return macos("Log/" + name); }
  void WriteConfiguration(const std::string& text) const {
    std::ofstream(macos("log_config.ini")) << text;
  }
  // These files lie beside Host.app, not inside it, so they can't be mistaken for something the
  // library wrote there.
  std::string temp(const std::string& name) const { return dir_.file(name); }

 private:
  // Must stay declared before root_: members are initialised in this order, and root_ is built
  // from dir_.path().
  TempDir dir_;
  std::string root_;
};

// exitedCleanly stays false when fork or waitpid fails, when a signal ends the child and when its
// exit code isn't 0, so tests assert it before looking at the texts.
struct Child {
  bool exitedCleanly = false;
  std::string out, err, facts;
};

// Logging is set up once per process, so every scenario runs in a fresh
// child (the test process itself never logs). The child's standard output
// and error go to files; body records what it observed in facts.
// How the child is told its bundle folder: by the setter, by the
// environment, or not at all (a program in no bundle).
enum class BundleFrom { kSetter, kEnvironment, kNowhere };

Child RunFresh(const Bundle& bundle, const std::function<void(std::ostream& facts)>& body,
               BundleFrom from = BundleFrom::kSetter) {
  const std::string outPath = bundle.temp("stdout"), errPath = bundle.temp("stderr"),
                    factsPath = bundle.temp("facts");
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (from == BundleFrom::kEnvironment) {
      setenv(corvane::platform::kBundleFolderEnvVar, bundle.root().c_str(), 1);
    } else if (from == BundleFrom::kSetter) {
      SetMainBundleFolder(bundle.root().c_str());
    } else {
      unsetenv(corvane::platform::kBundleFolderEnvVar);
      SetMainBundleFolder("");
    }
    std::ostringstream facts;
    body(facts);
    std::ofstream(factsPath) << facts.str();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(0);
  }
  Child child;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    child.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  child.out = ReadFile(outPath);
  child.err = ReadFile(errPath);
  child.facts = ReadFile(factsPath);
  return child;
}

// Names are joined with commas, so an exact match against a single name also proves that there is
// just one appender.
std::string AppenderNames() {
  std::string names;
  for (log4cpp::Appender* a : log4cpp::Category::getRoot().getAllAppenders()) {
    names += (names.empty() ? "" : ",") + a->getName();
  }
  return names;
}

// "null" stands for any g_root other than the root category's address, not just a null pointer.
void RecordRoot(std::ostream& facts) {
  facts << "appenders=" << AppenderNames()
        << " priority=" << log4cpp::Category::getRoot().getPriority()
        << " g_root=" << (g_root == &log4cpp::Category::getRoot() ? "root" : "null") << "\n";
}

// File lines begin "[thread] yyyy-mm-dd hh:mm:ss,mmm "; that part becomes <head>.
std::string FileLines(const std::string& text) {
  // Not anchored to the start of a line, because every line after the first has a blank before its
  // head.
  static const std::regex head(R"(\[[^\]]*\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  return std::regex_replace(text, head, "<head>");
}

// Console lines begin "dd/mm hh:mm:ss "; that part becomes <time>.
std::string ConsoleLines(const std::string& text) {
  // The pattern takes in a single blank after the time. A further blank, as in "<time> INFO", is
  // padding of the level name and stays visible.
  static const std::regex stamp(R"(\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "<time>");
}

TEST(LogHandler, FirstMessageAttachesTheRollingFileWithExactLines) {
  Bundle bundle;
  const Child child = RunFresh(
      bundle,
      [&](std::ostream& facts) {
        log_handler("Fn", "src/a.cpp", 3, 700, "dropped before set-up");
        log_handler("Fn", "src/a.cpp", 4, 500, "no such level");
        facts << "before: folder=" << FileExists(bundle.log("")) << " ";
        RecordRoot(facts);
        log_handler("Fn", "src/a.cpp", 12, 300, "boom %d", 7);
        log_handler("Fn", "src/a.cpp", 13, 400, "careful");
        log_handler("Fn", "src/a.cpp", 14, 600, "%s", "100%s and %d done");
        log_handler("Fn", "src/a.cpp", 15, 700, "debug now");
        log_handler(nullptr, nullptr, 5, 300, "nameless");
        log_handler("Fn", "src/a.cpp", 16, 500, "notice level");
        log_handler("Fn", "src/a.cpp", 17, 800, "never");
        log_handler("Fn", "src/a.cpp", 18, 600, "%s", "");
        log_handler("Fn", "src/a.cpp", 19, 600, nullptr);
        CORVANE_LOG(CORVANE_LOG_INFO, "via macro");
        RecordRoot(facts);
      },
      BundleFrom::kEnvironment);
  ASSERT_TRUE(child.exitedCleanly);
  EXPECT_EQ(child.facts,
            "before: folder=0 appenders= priority=600 g_root=null\n"
            "appenders=ZoRazavoRuvad.log priority=700 g_root=root\n");
  // The pattern ends with a blank after the newline: every line after the
  // first starts with one, and the file ends with one.
  EXPECT_EQ(FileLines(ReadFile(bundle.log("ZoRazavoRuvad.log"))),
            "<head>(src/a.cpp:Fn, 12)boom 7\n"
            " <head>(Fn)careful\n"
            " <head>100%s and %d done\n"
            " <head>debug now\n"
            " <head>(:, 5)nameless\n"
            " <head>via macro\n"
            " ");
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
}

// A program in no bundle (the test program itself, in the build folder)
// logs into the user's state folder: $XDG_STATE_HOME, else ~/.local/state,
// in a folder named for the program, made with mode 0700; never beside its
// executable, never into a folder that is not the user's; and nothing is
// said on either stream when it cannot log.
TEST(LogFolder, OutsideABundleTheUsersStateFolder) {
  const std::string program = corvane::platform::ExecutableName();
  ASSERT_FALSE(program.empty());
  const std::string marker = "outside a bundle " + std::to_string(getpid()) + " " + std::to_string(time(nullptr));
  const struct {
    const char* name;
    const char* state;  // XDG_STATE_HOME below the test's folder; null: unset
    const char* log;    // where the log is written below it; null: nowhere
    bool othersFolder;  // the program's folder exists, another user's
  } cases[] = {
      {"XDG_STATE_HOME", "state", "state/", false},
      {"its parents made too", "deep/er/state", "deep/er/state/", false},
      {"no XDG_STATE_HOME", nullptr, "home/.local/state/", false},
      {"a relative XDG_STATE_HOME is ignored", "relative", "home/.local/state/", false},
      {"another user's folder", "state", nullptr, true},
      {"a folder that cannot be made", "file/state", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle;  // temporary files only: the child is told of no bundle
    const std::string base = bundle.temp("");
    std::ofstream(bundle.temp("file")) << "a file where a folder would be";
    if (c.othersFolder) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
      ASSERT_TRUE(STD_FILE_EnsureDirExistA(base + c.state + "/" + program));
      ASSERT_EQ(chown((base + c.state + "/" + program).c_str(), 65534, 65534), 0);
    }
    const std::string state = !c.state ? "" : std::string(c.state) == "relative" ? "relative/state" : base + c.state;
    const Child child = RunFresh(
        bundle,
        [&](std::ostream& facts) {
          setenv("HOME", (base + "home").c_str(), 1);
          if (state.empty()) unsetenv("XDG_STATE_HOME");
          else setenv("XDG_STATE_HOME", state.c_str(), 1);
          log_handler("Fn", "a.cpp", 1, 600, "%s", marker.c_str());
          facts << "done";
        },
        BundleFrom::kNowhere);
    ASSERT_TRUE(child.exitedCleanly);
    EXPECT_EQ(child.facts, "done");
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
    if (c.log) {
      const std::string folder = base + c.log + program;
      EXPECT_NE(ReadFile(folder + "/ZoRazavoRuvad.log").find(marker), std::string::npos) << folder;
      struct stat st;
      ASSERT_EQ(stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else if (c.othersFolder) {
      EXPECT_FALSE(FileExists(base + c.state + "/" + program + "/ZoRazavoRuvad.log"));
    }
  }
  // Never beside the executable.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string besideExe(exe, static_cast<size_t>(n));
  besideExe.erase(besideExe.find_last_of('/'));
  EXPECT_EQ(ReadFile(besideExe + "/Contents/MacOS/Log/ZoRazavoRuvad.log").find(marker), std::string::npos);
}

TEST(InitLog, WithoutConfigurationLogsToTheConsole) {
  Bundle bundle;
  const Child child = RunFresh(bundle, [&](std::ostream& facts) {
    InitLog(nullptr);
    log_handler("Fn", "a.cpp", 1, 600, "hello %d", 1);
    log_handler("Fn", "a.cpp", 2, 700, "details");
    log_handler("Fn", "a.cpp", 3, 400, "odd");
    InitLog("again");  // changes nothing
    RecordRoot(facts);
    facts << "folder=" << FileExists(bundle.log("")) << " file="
          << FileExists(bundle.log("ZoRazavoRuvad.log")) << "\n";
  });
  ASSERT_TRUE(child.exitedCleanly);
  // The complaint about the missing configuration goes to standard error, while the log lines go
  // to standard output.
  EXPECT_EQ(child.err, "configure problem File " + bundle.macos("log_config.ini") +
                           " does not exist\n");
  // Although the appender is named "stdin", its lines arrive on standard output. Warnings carry
  // the function name, the other two levels don't.
  EXPECT_EQ(ConsoleLines(child.out),
            "<time> INFO: hello 1\n"
            "<time>DEBUG: details\n"
            "<time> WARN: (Fn)odd\n");
  // The folder is made, but no rolling file stands there empty.
  EXPECT_EQ(child.facts, "appenders=stdin priority=700 g_root=root\nfolder=1 file=0\n");
}

TEST(InitLog, ConfigurationWithoutAppenderGetsTheRollingFile) {
  Bundle bundle;
  // Sets a level but names no appender. The library then adds its rolling file and raises the
  // priority from INFO to 700, so the debug line is expected too.
  bundle.WriteConfiguration("log4cpp.rootCategory=INFO\n");
  const Child child = RunFresh(bundle, [&](std::ostream& facts) {
    InitLog(nullptr);
    log_handler("Fn", "a.cpp", 1, 600, "info");
    log_handler("Fn", "a.cpp", 2, 700, "debug");
    RecordRoot(facts);
  });
  ASSERT_TRUE(child.exitedCleanly);
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.facts, "appenders=ZoRazavoRuvad.log priority=700 g_root=root\n");
  EXPECT_EQ(FileLines(ReadFile(bundle.log("ZoRazavoRuvad.log"))),
            "<head>info\n <head>debug\n ");
}

// The counterpart of the test above: once the host names an appender, its level stands as well.
// The priority stays at 600 and the debug line is missing from the host's file.
TEST(InitLog, ConfiguredAppenderIsKeptAndNoRollingFileIsMade) {
  Bundle bundle;
  const std::string hostLog = bundle.temp("host.log");
  bundle.WriteConfiguration(
      "log4cpp.rootCategory=INFO, A\n"
      "log4cpp.appender.A=FileAppender\n"
      "log4cpp.appender.A.fileName=" + hostLog + "\n"
      "log4cpp.appender.A.layout=PatternLayout\n"
      "log4cpp.appender.A.layout.ConversionPattern=%p %m%n\n");
  const Child child = RunFresh(bundle, [&](std::ostream& facts) {
    InitLog(nullptr);
    log_handler("Fn", "a.cpp", 1, 600, "info");
    log_handler("Fn", "a.cpp", 2, 700, "debug is below the host's level");
    RecordRoot(facts);
    facts << "folder=" << FileExists(bundle.log("")) << " file="
          << FileExists(bundle.log("ZoRazavoRuvad.log")) << "\n";
  });
  ASSERT_TRUE(child.exitedCleanly);
  EXPECT_EQ(ReadFile(hostLog), "INFO info\n");
  EXPECT_EQ(child.facts, "appenders=A priority=600 g_root=root\nfolder=1 file=0\n");
}

TEST(SetCategoryAppender, DefaultNameAndOnlyOnce) {
  Bundle bundle;
  const Child child = RunFresh(bundle, [&](std::ostream& facts) {
    // A null name selects vavarezu.log here, not the ZoRazavoRuvad.log that InitLog and the first
    // message use.
    setCategoryAppender(nullptr);
    setCategoryAppenderSafe("other.log");  // the root is equipped: nothing new
    InitLog(nullptr);                      // already set up: returns at once
    log_handler("Fn", "a.cpp", 1, 700, "debug");
    RecordRoot(facts);
    facts << "other=" << FileExists(bundle.log("other.log")) << "\n";
  });
  ASSERT_TRUE(child.exitedCleanly);
  // The bundle has no log_config.ini, so a full InitLog would have complained here. The empty text
  // shows that it returned early.
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.facts, "appenders=vavarezu.log priority=700 g_root=root\nother=0\n");
  EXPECT_EQ(FileLines(ReadFile(bundle.log("vavarezu.log"))), "<head>debug\n ");
}

TEST(LogHandler, RollingFileKeepsOneBackupOf100KiB) {
  Bundle bundle;
  const Child child = RunFresh(bundle, [&](std::ostream&) {
    // The child fixes its umask so that the 0644 check below doesn't depend on the tester's; under
    // 077, for instance, the group and others would get no access.
    umask(022);
    const std::string chunk(1000, 'x');
    // A message has 4 + 1 + 1000 = 1005 bytes, so 250 of them make 251250 bytes even without
    // heads. That is more than two files of 102400 bytes, so the log has to roll at least twice
    // and a second backup would show up if one were kept.
    for (int i = 0; i < 250; ++i) log_handler("Fn", "a.cpp", i, 600, "%04d %s", i, chunk.c_str());
  });
  ASSERT_TRUE(child.exitedCleanly);
  struct stat current, backup;
  ASSERT_EQ(stat(bundle.log("ZoRazavoRuvad.log").c_str(), &current), 0);
  ASSERT_EQ(stat(bundle.log("ZoRazavoRuvad.log.1").c_str(), &backup), 0);
  EXPECT_FALSE(FileExists(bundle.log("ZoRazavoRuvad.log.2")));
  EXPECT_EQ(current.st_mode & 0777, 0644u);
  // A file rolls once it has passed 102400 bytes, so neither holds much more.
  EXPECT_LE(backup.st_size, 102400 + 1100);
  EXPECT_GT(backup.st_size, 102400);
  // The newest line must be in the current file, not in the backup.
  EXPECT_NE(ReadFile(bundle.log("ZoRazavoRuvad.log")).find("0249 x"), std::string::npos);
}

// Several threads logging first at once: one set-up, one appender, and
// every line written once. Repeated to give the race a fair chance.
TEST(LogHandler, ThreadsLoggingFirstAtOnceAttachOneAppender) {
  constexpr int kThreads = 8;
  // A round needs its own child, since a process can race for its first set-up only once.
  for (int round = 0; round < 5; ++round) {
    Bundle bundle;
    const Child child = RunFresh(bundle, [&](std::ostream& facts) {
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Each thread reports in and then spins until go is set, so that all eight are already
          // running when the first log call is made. Without this, an early thread could finish
          // the set-up before the others exist.
          ready.fetch_add(1);
          while (!go.load()) {
          }
          log_handler("Worker", "w.cpp", t, 600, "thread %d", t);
        });
      }
      while (ready.load() < kThreads) {
      }
      go.store(true);
      for (auto& th : threads) th.join();
      // Recorded after the joins, so no thread is still logging or setting up.
      RecordRoot(facts);
    });
    ASSERT_TRUE(child.exitedCleanly);
    ASSERT_EQ(child.facts, "appenders=ZoRazavoRuvad.log priority=700 g_root=root\n");
    const std::string lines = FileLines(ReadFile(bundle.log("ZoRazavoRuvad.log")));
    for (int t = 0; t < kThreads; ++t) {
      const std::string line = "<head>thread " + std::to_string(t) + "\n";
      const size_t at = lines.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      // Searches on from just past the first hit, so a second copy of the line fails the test. The
      // newline in the searched text makes it match a whole message.
      EXPECT_EQ(lines.find(line, at + 1), std::string::npos) << line;
    }
  }
}

// The line's prefix never costs a message its tail, and a message cut at
// the length limit loses whole characters, never half of one.
TEST(LogHandler, LongMessagesKeepTheirWholeText) {
  Bundle bundle;
  // 2045 + 3 = 2048 bytes, so losing even one byte would damage the END mark.
  const std::string full = std::string(2045, 'e') + "END";  // exactly the limit
  // The two-byte character takes bytes 2048 and 2049. A plain cut at 2048 would keep its first
  // half, so the expected text stops at 2047.
  const std::string cut = std::string(2047, 'a') + "\xC3\xA9 beyond the limit";
  const Child child = RunFresh(bundle, [&](std::ostream&) {
    // The same full text goes out at levels 300 and 400, whose prefixes differ in length; both
    // must leave it whole.
    log_handler("Fn", "a.cpp", 1, 300, "%s", full.c_str());
    log_handler("Fn", "a.cpp", 2, 400, "%s", full.c_str());
    log_handler("Fn", "a.cpp", 3, 600, "%s", cut.c_str());
  });
  ASSERT_TRUE(child.exitedCleanly);
  EXPECT_EQ(FileLines(ReadFile(bundle.log("ZoRazavoRuvad.log"))),
            "<head>(a.cpp:Fn, 1)" + full + "\n <head>(Fn)" + full + "\n <head>" +
                std::string(2047, 'a') + "\n ");
}

TEST(MyLogLayout, ConsoleLineShape) {
  MyLogLayout layout;
  // The tail starts after the blank that ends the time. Level names are padded on the left to five
  // characters, so INFO gets one blank and NOTICE, with six, none. The last case shows the context
  // directly behind the level and the category in brackets.
  struct Case {
    std::string category, ndc;
    int priority;
    std::string tail;
  } cases[] = {
      {"", "", log4cpp::Priority::INFO, " INFO: message\n"},
      {"", "", log4cpp::Priority::WARN, " WARN: message\n"},
      {"", "", log4cpp::Priority::ERROR, "ERROR: message\n"},
      {"", "", log4cpp::Priority::NOTICE, "NOTICE: message\n"},  // longer names are not cut
      {"merge", "ctx", log4cpp::Priority::DEBUG, "DEBUGctx: [merge] message\n"},
  };
  for (const auto& c : cases) {
    const log4cpp::LoggingEvent event(c.category, "message", c.ndc, c.priority);
    // Takes the time from the event itself, not from the clock, so a second passing in between
    // can't fail the test.
    const std::time_t seconds = event.timeStamp.getSeconds();
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // tm_mon counts from 0, hence the + 1.
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", local.tm_mday,
                  local.tm_mon + 1, local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(layout.format(event), stamp + c.tail);
  }
}

}  // namespace
