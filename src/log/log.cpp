// The logging facade over log4cpp.

#include "corvane/log.h"

#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/Public.h"
#include "corvane/std_file.h"
#include "corvane/std_str.h"
#include "platform/bundle.h"
#include "text/utf8_codec.h"

log4cpp::Category* g_root = nullptr;

namespace {

constexpr char kFacadeLogName[] = "ZoRazavoRuvad.log";
constexpr char kDefaultLogName[] = "vavarezu.log";
constexpr char kConsoleAppenderName[] = "stdin";
constexpr char kFilePattern[] = "[%t] %d %m%n ";
constexpr size_t kMaxLogFileSize = 102400;
constexpr unsigned int kBackupFiles = 1;
constexpr mode_t kLogFileMode = 0644;

// The root as the facade has set it up, for the facade's own reads; g_root
// is the exported copy for hosts.
std::atomic<log4cpp::Category*> g_setUpRoot{nullptr};

// Serialises "does the root have an appender? then attach ours", so no two
// callers attach two appenders.
std::mutex g_appenderMutex;

// The one-time set-up, whether InitLog or a first message triggers it.
std::once_flag g_setUpOnce;

// log4cpp builds its default hierarchy (and the root) lazily and without a
// lock: the first reach into it happens once, here, and every path of the
// facade comes through Root() before it touches log4cpp. The root's level as
// log4cpp made it is kept, so a message can be weighed before the set-up
// without reading a level the set-up may be writing.
std::once_flag g_hierarchyOnce;
int g_initialPriority = log4cpp::Priority::NOTSET;

log4cpp::Category& Root() {
  std::call_once(g_hierarchyOnce,
                 [] { g_initialPriority = log4cpp::Category::getRoot().getPriority(); });
  return log4cpp::Category::getRoot();
}

// A program that sits in an application bundle logs into the bundle.
std::string BundleLogFolder() { return std::string(get_module_path()) + "Contents/MacOS/Log/"; }

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

// Makes folder and its missing parents, each new one with mode 0700.
bool MakeOwnFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// A program that sits in no bundle (a command line in /usr/bin) has no
// bundle folder to log into, and the folder beside its executable is not the
// user's: it logs into the user's state folder, $XDG_STATE_HOME (an absolute
// path) or else ~/.local/state, in a folder named for the program, made with
// mode 0700. Empty when that folder cannot be made or is not a folder of
// this user's own (a symlink, or another user's).
std::string UserStateLogFolder() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const std::string home = HomeFolder();
    if (home.empty() || home[0] != '/') return {};
    base = home + "/.local/state";
  }
  std::string name = corvane::platform::ExecutableName();
  if (name.empty()) name = "corvane";
  const std::string folder = base + "/" + name;
  struct stat st;
  const bool existed = lstat(folder.c_str(), &st) == 0;
  if (!existed && (!MakeOwnFolders(folder) || chmod(folder.c_str(), 0700) != 0)) return {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  return folder + "/";
}

std::string ConfigurationFile() {
  return std::string(get_module_path()) + "Contents/MacOS/log_config.ini";
}

void AttachRollingFile(const char* fileName) {
  std::lock_guard<std::mutex> lock(g_appenderMutex);
  std::string folder;
  if (corvane::platform::InApplicationBundle()) {
    folder = BundleLogFolder();
    (void)STD_FILE_EnsureDirExistA(folder);  // a missing folder just means no file log
  } else {
    folder = UserStateLogFolder();  // none: no file log, and nothing said about it
  }
  const std::string name = fileName != nullptr ? fileName : kDefaultLogName;

  log4cpp::Category& root = Root();
  g_root = &root;
  // Only an appender that will be attached is made: making one opens (and
  // so creates) its file.
  if (root.getAllAppenders().empty() && !folder.empty()) {
    auto appender = std::make_unique<log4cpp::RollingFileAppender>(
        name, folder + name, kMaxLogFileSize, kBackupFiles, true, kLogFileMode);
    auto layout = std::make_unique<log4cpp::PatternLayout>();
    layout->setConversionPattern(kFilePattern);
    appender->setLayout(layout.release());
    root.addAppender(appender.release());
    root.setPriority(log4cpp::Priority::DEBUG);
  } else if (root.getAllAppenders().empty()) {
    root.setPriority(log4cpp::Priority::DEBUG);
  }
  g_setUpRoot.store(&root, std::memory_order_release);
}

void AttachConsole() {
  auto appender = std::make_unique<log4cpp::OstreamAppender>(kConsoleAppenderName, &std::cout);
  appender->setLayout(new MyLogLayout);
  log4cpp::Category& root = Root();
  root.addAppender(appender.release());
  root.setPriority(log4cpp::Priority::DEBUG);
}

void ReportConfigureProblem(const char* what) {
  std::cerr << "configure problem " << what << std::endl;
}

void SetUpFromConfiguration() {
  log4cpp::Category* root = g_setUpRoot.load(std::memory_order_acquire);
  if (root != nullptr && !root->getAllAppenders().empty()) return;
  Root();  // the configurator reaches the hierarchy too
  try {
    log4cpp::PropertyConfigurator::configure(ConfigurationFile());
  } catch (const std::exception& e) {
    // Whatever went wrong reading the configuration, the host still gets a
    // log, on its console.
    ReportConfigureProblem(e.what());
    AttachConsole();
  } catch (...) {
    ReportConfigureProblem("unknown error");
    AttachConsole();
  }
  AttachRollingFile(kFacadeLogName);
}

void SetUpForFirstMessage() {
  if (g_setUpRoot.load(std::memory_order_acquire) == nullptr) AttachRollingFile(kFacadeLogName);
}

bool IsWrittenLevel(int level) {
  return level == log4cpp::Priority::ERROR || level == log4cpp::Priority::WARN ||
         level == log4cpp::Priority::INFO || level == log4cpp::Priority::DEBUG;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A message cut at the length limit may end in the first bytes of a
// character; drop them so the line stays valid text.
void DropCutCharacter(char* message) {
  if (message == nullptr) return;
  const size_t length = std::strlen(message);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message);
  for (size_t back = 1; back <= 3 && back <= length; ++back) {
    const size_t at = length - back;
    if ((bytes[at] & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const auto c = corvane::text::DecodeUtf8(bytes + at, back);
    if (c.status == corvane::text::Utf8Status::kTruncated) message[at] = '\0';
    return;
  }
}

struct DeleteArray {
  void operator()(char* p) const { delete[] p; }
};

}  // namespace

void InitLog(const char* /*unused*/) {
  try {
    std::call_once(g_setUpOnce, SetUpFromConfiguration);
  } catch (...) {
    // Out of memory while setting up: logging stays off, the host goes on.
  }
}

void setCategoryAppender(const char* fileName) {
  try {
    AttachRollingFile(fileName);
  } catch (...) {
  }
}

void setCategoryAppenderSafe(const char* fileName) { setCategoryAppender(fileName); }

void log_handler(const char* function, const char* file, int line, int level, const char* format,
                 ...) {
  if (!IsWrittenLevel(level) || format == nullptr || *format == 0) return;
  try {
    if (g_setUpRoot.load(std::memory_order_acquire) == nullptr) {
      // Before the set-up, the root's level is still log4cpp's own: a
      // message it would drop does not set anything up.
      Root();
      if (g_initialPriority < level) return;
      std::call_once(g_setUpOnce, SetUpForFirstMessage);
    }
    log4cpp::Category* root = g_setUpRoot.load(std::memory_order_acquire);
    if (root == nullptr || root->getPriority() < level) return;

    va_list args, measure;
    va_start(args, format);
    va_copy(measure, args);
    const int fullLength = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::unique_ptr<char, DeleteArray> message(STD_FormatArgBufferA(format, args));
    va_end(args);
    if (fullLength > STD_FORMAT_MAX_CHARS) DropCutCharacter(message.get());

    if (message == nullptr || message.get()[0] == 0) return;

    // The text goes to log4cpp as a finished string, never as a format; the
    // prefix is joined, not formatted into the same limit, so a long message
    // keeps its tail.
    switch (level) {
      case log4cpp::Priority::ERROR:
        root->log(level, std::string("(") + OrEmpty(file) + ":" + OrEmpty(function) + ", " +
                             std::to_string(line) + ")" + message.get());
        break;
      case log4cpp::Priority::WARN:
        root->log(level, std::string("(") + OrEmpty(function) + ")" + message.get());
        break;
      default:
        root->log(level, std::string(message.get()));
        break;
    }
  } catch (...) {
    // A log line is never worth an exception in the caller.
  }
}

void wlog_handler(int /*level*/, const wchar_t* /*format*/, ...) {}

MyLogLayout::~MyLogLayout() = default;

std::string MyLogLayout::format(const log4cpp::LoggingEvent& event) {
  const std::time_t seconds = event.timeStamp.getSeconds();
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", local.tm_mday, local.tm_mon + 1,
                local.tm_hour, local.tm_min, local.tm_sec);

  const std::string& priority = log4cpp::Priority::getPriorityName(event.priority);
  std::string text = stamp;
  if (priority.size() < 5) text.append(5 - priority.size(), ' ');
  text += priority;
  text += event.ndc;
  text += ": ";
  if (!event.categoryName.empty()) {
    text += "[";
    text += event.categoryName;
    text += "] ";
  }
  text += event.message;
  text += "\n";
  return text;
}
