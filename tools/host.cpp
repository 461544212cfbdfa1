#include "host.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include "corvane/Corvane.h"
#include "added_items.h"

namespace corvane_host {

namespace {

// The merger that a stop signal should stop, and the first such signal that
// came. The signal handler reads only these: atomic pointers and a
// sig_atomic_t.
std::atomic<CMergeBase*> g_running{nullptr};
volatile sig_atomic_t g_stopSignal = 0;
// The notice the handler writes, chosen by what the run is doing when the
// signal comes; made before the handler can run, since a handler may not
// format text.
std::atomic<const char*> g_stopNotice{""};
static_assert(std::atomic<CMergeBase*>::is_always_lock_free,
              "the signal handler needs a lock-free merger pointer");
static_assert(std::atomic<const char*>::is_always_lock_free,
              "the signal handler needs a lock-free notice pointer");

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
struct sigaction g_previous[kStopSignalCount];
int g_stopSignalsDepth = 0;

const char kNoticeBefore[] =
    "\nstop requested: the merge will not start, and the destination stays as it was\n";
const char kNoticeStoppable[] =
    "\nstop requested: the merge ends at its next step and leaves the destination as it was\n";
const char kNoticeUnstoppable[] =
    "\nstop requested, but this kind of merge cannot be stopped: it runs to its end (it "
    "writes all or nothing)\n";
const char kNoticeAfter[] =
    "\nstop requested, but the merge has already ended: what it came to is printed\n";

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  if (g_stopSignal == 0) g_stopSignal = signal;
  // stopMerge only stores to the merger's atomic stop flag (Corvane.h), so
  // it is safe to call here; write() is async-signal-safe.
  if (CMergeBase* merger = g_running.load()) merger->stopMerge();
  const char* notice = g_stopNotice.load();
  ssize_t ignored = write(STDERR_FILENO, notice, std::char_traits<char>::length(notice));
  (void)ignored;
  errno = savedErrno;
}

// Which merger a stop signal stops and what it says, for as long as it lives.
class RunningMerge {
 public:
  RunningMerge(CMergeBase* merger, bool stoppable) {
    g_stopNotice.store(stoppable ? kNoticeStoppable : kNoticeUnstoppable);
    g_running.store(merger);
  }
  ~RunningMerge() {
    g_running.store(nullptr);
    g_stopNotice.store(kNoticeAfter);
  }
  RunningMerge(const RunningMerge&) = delete;
  RunningMerge& operator=(const RunningMerge&) = delete;
};

// While one lives, what the library writes on standard output (the WeChat
// merger's diagnostics, such as "ID not NUll") goes where errors go, so that
// standard output holds only the outcome and the gain a script reads there.
class LibraryOutputToErrors {
 public:
  explicit LibraryOutputToErrors(FILE* errorOut) {
    std::fflush(stdout);
    const int target = errorOut != nullptr ? fileno(errorOut) : -1;
    if (target < 0 || target == STDOUT_FILENO) return;
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && dup2(target, STDOUT_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
  }
  ~LibraryOutputToErrors() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  LibraryOutputToErrors(const LibraryOutputToErrors&) = delete;
  LibraryOutputToErrors& operator=(const LibraryOutputToErrors&) = delete;

 private:
  int saved_ = -1;
};

struct ProgressDisplay {
  ProgressStyle style;
  FILE* out;
  int last = -1;
  bool barDrawn = false;

  static void Callback(int percent, void* context) {
    static_cast<ProgressDisplay*>(context)->Show(percent);
    // A merge clears its stop flag when it starts, so a signal that came
    // just before would be lost; asking again at each step keeps it.
    if (g_stopSignal != 0) {
      if (CMergeBase* merger = g_running.load()) merger->stopMerge();
    }
  }

  void Show(int percent) {
    if (percent == last || style == ProgressStyle::None) return;
    last = percent;
    const int shown = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    if (style == ProgressStyle::Plain) {
      std::fprintf(out, "progress %d%%\n", shown);
    } else {
      constexpr int kWidth = 40;
      // Integer division rounds down: 37 percent gives 14 marks and 26 dots, and the bar is full
      // only at 100.
      const int filled = shown * kWidth / 100;
      std::string bar(filled, '#');
      bar.append(kWidth - filled, '.');
      // The carriage return redraws on the same line; the fixed width of bar and number makes each
      // drawing cover the last.
      std::fprintf(out, "\r[%s] %3d%%", bar.c_str(), shown);
      barDrawn = true;
    }
    std::fflush(out);
  }

  // Ends the bar's line so that the outcome starts on a line of its own.
  void Finish() {
    if (barDrawn) std::fputc('\n', out);
    std::fflush(out);
  }
};

}  // namespace

const std::vector<Kind>& Kinds() {
  // Built once and kept for the whole run, so pointers from FindKind and references held by
  // GainReport stay valid.
  static const std::vector<Kind> kinds = {
      {"messages", MERGE_TYPE_MESSAGES, 1, true, "iOS Messages (sms.db)"},
      {"whatsapp", MERGE_TYPE_WHATSAPP, 1, true, "WhatsApp chat store (ChatStorage.sqlite)"},
      {"wechat", MERGE_TYPE_WECHAT, 2, true,
       "WeChat messages and contacts (MM.sqlite and WCDB_Contact.sqlite)"},
      {"wechat-sessions", MERGE_TYPE_WECHAT_SESSION, 1, false,
       "WeChat session list (session.db, table SessionAbstract)"},
  };
  return kinds;
}

StopSignals::StopSignals() {
  if (g_stopSignalsDepth > 0) {
    ++g_stopSignalsDepth;
    return;
  }
  g_stopSignal = 0;
  g_stopNotice.store(kNoticeBefore);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], &action, &g_previous[i]);
  }
  ++g_stopSignalsDepth;
}

StopSignals::~StopSignals() {
  if (--g_stopSignalsDepth > 0) return;
  for (size_t i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_running.store(nullptr);
}

int StopSignal() { return g_stopSignal; }

int StoppedStatus(int signal) { return 128 + signal; }

const Kind* FindKind(const std::string& word) {
  for (const Kind& kind : Kinds()) {
    if (word == kind.name || word == std::to_string(kind.type)) return &kind;
  }
  return nullptr;
}

std::string DescribeResult(int rc) {
  switch (rc) {
    case MERGE_OK:
      return "merged: the destination now also holds what it lacked of the source";
    case MERGE_ERR_PARAM:
      return "a path is empty or names no file, or the destination could not be opened for "
             "writing; the destination was left as it was";
    case MERGE_ERR_ABORTED:
      return "stopped before the end; the destination was left as it was";
    case MERGE_ERR_FAILED:
      return "internal failure: a row did not match its table's layout, or a table could not "
             "be read";
    case MERGE_ERR_SESSION_EXISTS:
      return "the chosen chat sessions are all in the destination already";
    case MERGE_ERR_MESSAGE_EXISTS:
      return "the chosen messages are all in the destination already";
    case MERGE_ERR_NOT_IN_SOURCE:
      return "nothing in the source matches the selection";
    case MERGE_ERR_OPEN_SOURCE:
      return "a source database could not be opened";
    case MERGE_ERR_OPEN_DEST:
      return "a destination database could not be opened";
    case MERGE_ERR_BAD_KIND:
      return "internal: unknown kind of WeChat merge";
    case MERGE_ERR_NOTHING_TO_MERGE:
      return "the source holds nothing to merge";
    case MERGE_ERR_NO_WORKING_COPY:
      return "no working copy of the destination";
  }
  // Any other code is SQLite's, passed through from the failing operation
  // (extended codes carry the primary code in their low byte).
  if (rc > 0 && rc <= 0xFFFF && (rc & 0xFF) <= SQLITE_WARNING) {
    return std::string("database error: ") + sqlite3_errstr(rc);
  }
  return "unknown result code";
}

const std::vector<ResultWords>& ResultCodes(const Kind& kind) {
  // Shared by the kinds that merge through the copy engine.
  static const std::vector<ResultWords> engine = {
      {MERGE_OK, "merged"},
      {MERGE_ERR_PARAM,
       "a path is empty, or the destination cannot be opened for writing; the line says "
       "why (missing, not a regular file, not a database, read-only, locked)"},
      {MERGE_ERR_ABORTED, "stopped by a signal (the exit status is then 128 + the signal)"},
      {MERGE_ERR_FAILED, "internal failure: a row that does not fit its table, or no memory"},
      {SQLITE_ERROR,
       "a table or column the merge needs is missing, in the source or in the destination"},
      {SQLITE_BUSY,
       "another program kept a file busy for 5 seconds (its readers held up the commit) or "
       "wrote to the source during the merge: nothing was written, merge again"},
      {SQLITE_CORRUPT, "a source or destination that is corrupt"},
      {SQLITE_FULL, "the disk is full"},
      {SQLITE_CANTOPEN,
       "a source that does not exist or cannot be opened, or a folder given for either "
       "side"},
      {SQLITE_NOTADB,
       "a source that is not a database, or either side a database of another kind (a "
       "table the merger needs is missing)"},
  };
  static const std::vector<ResultWords> wechat = {
      {MERGE_OK, "merged"},
      {MERGE_ERR_PARAM,
       "a path is empty or not a pair of two, or a destination database cannot be opened "
       "for writing; the line says which and why"},
      {MERGE_ERR_ABORTED,
       "failed or stopped: a step of the merge failed (a database it could not read or "
       "write, a table it needs missing) or a signal stopped it; the destination was left "
       "as it was"},
      {MERGE_ERR_OPEN_SOURCE, "a source database (messages or contacts) could not be opened"},
      {MERGE_ERR_OPEN_DEST, "a destination database (messages or contacts) could not be opened"},
      {MERGE_ERR_FAILED, "internal failure: no memory"},
      {SQLITE_BUSY,
       "another program kept a file busy for 5 seconds (its readers held up the commit) or "
       "wrote to a source during the merge: nothing was written, merge again"},
      {SQLITE_FULL, "the disk is full (nothing of that database was written)"},
  };
  static const std::vector<ResultWords> sessions = {
      {MERGE_OK, "merged"},
      {MERGE_ERR_PARAM, "a path is empty or names no existing file"},
      {MERGE_ERR_FAILED, "internal failure: no memory"},
      {SQLITE_ERROR, "a SessionAbstract without a column the merge needs"},
      {SQLITE_BUSY,
       "another program kept the destination locked for 5 seconds, or wrote to the source "
       "during the merge: nothing was written, merge again"},
      {SQLITE_READONLY, "the destination cannot be written"},
      {SQLITE_CORRUPT, "a source or destination that is corrupt"},
      {SQLITE_FULL, "the disk is full"},
      {SQLITE_CANTOPEN, "a folder, or a database that cannot be opened"},
      {SQLITE_NOTADB,
       "a file that is not a database, or not a session list (no table SessionAbstract)"},
  };
  if (kind.type == MERGE_TYPE_WECHAT) return wechat;
  if (kind.type == MERGE_TYPE_WECHAT_SESSION) return sessions;
  return engine;
}

std::string DescribeResult(const Kind& kind, int rc) {
  // Only where a kind's meaning differs from the general one.
  if (kind.type == MERGE_TYPE_WECHAT && rc == MERGE_ERR_ABORTED) {
    return "failed or stopped: a step of the merge failed or a signal stopped it; the "
           "destination was left as it was";
  }
  return DescribeResult(rc);
}

std::string DescribeOutcome(const Kind& kind, const CMergeBase& merger, int rc) {
  const int cause = merger.LastWorkingCopyResult();
  const std::string& why = merger.LastWorkingCopyError();
  std::string words;
  if (rc == MERGE_ERR_PARAM && cause != MERGE_OK) {
    words = "the destination cannot be opened for writing: " + why;
    if (cause != MERGE_ERR_PARAM) words += std::string(" (SQLite: ") + sqlite3_errstr(cause) + ")";
    words += "; the destination was left as it was";
  } else if (rc != MERGE_OK && rc == merger.LastCoverResult() && !why.empty()) {
    // The commit (or the copy back) failed: say what the destination's state was.
    words = DescribeResult(kind, rc) + ": " + why;
  } else {
    words = DescribeResult(kind, rc);
  }
  // The merger's own reason, unless the words above already carry it.
  const std::string& reason = merger.LastMergeError();
  if (rc != MERGE_OK && !reason.empty() && words.find(reason) == std::string::npos) {
    words += " (" + reason + ")";
  }
  return words;
}

std::string DescribeOutcome(const CMergeBase& merger, int rc) {
  static const Kind general = {"", 0, 1, true, ""};
  return DescribeOutcome(general, merger, rc);
}

std::string DescribeRefusedRows(const CMergeBase& merger) {
  long long total = 0;
  std::string tables;
  for (const auto& [table, count] : merger.LastRefusedRows()) {
    if (count <= 0) continue;
    total += count;
    tables += (tables.empty() ? "" : ", ") + GroupDigits(count) + " of " + table;
  }
  if (total == 0) return "";
  return "the destination refused " + GroupDigits(total) +
         (total == 1 ? " source row: " : " source rows: ") + tables;
}

// Works on the text alone: with /data as the current folder, ./x//y.db becomes /data/x/y.db. A
// ".." stays in place; dropping it together with the name before it would be wrong when that name
// is a symbolic link.
std::optional<std::string> AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::string joined;
  if (path[0] != '/') {
    // Given a null buffer, getcwd allocates one with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (!cwd) return std::nullopt;
    joined = cwd.get();
    joined += '/';
  }
  joined += path;
  std::string out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(start, end - start);
    if (!segment.empty() && segment != ".") out += "/" + segment;
    start = end + 1;
  }
  return out.empty() ? std::string("/") : out;
}

// SidePaths in gain.cpp splits at this same separator; the two must change together.
std::string JoinWeChatPaths(const std::string& messages, const std::string& contacts) {
  return messages + "^#^#" + contacts;
}

ProgressStyle DefaultProgressStyle(FILE* out) {
  return isatty(fileno(out)) ? ProgressStyle::Bar : ProgressStyle::None;
}

int RunMerge(const Kind& kind, const std::string& destination, const std::string& source,
             ProgressStyle style, FILE* progressOut, FILE* resultOut, FILE* errorOut,
             CMergeBase* merger) {
  std::unique_ptr<CMergeBase> owned;
  if (merger == nullptr) {
    owned.reset(CMergeBase::MergeFactory(kind.type));
    merger = owned.get();
  }
  if (merger == nullptr) {
    std::fprintf(errorOut, "%s: this build has no merger of this kind (type %d)\n", kind.name,
                 kind.type);
    return EXIT_USAGE;
  }

  // From here a stop signal never ends the program half-way: before the
  // merge it keeps the merge from starting, after it the outcome is still told.
  StopSignals signals;
  const GainReport gain(kind, destination);  // counts what the destination holds now
  if (const int signal = StopSignal()) {
    std::fprintf(resultOut,
                 "%s: stopped at your request before the merge began: the destination was "
                 "left as it was\n",
                 kind.name);
    return StoppedStatus(signal);
  }
  ProgressDisplay progress{style, progressOut};
  merger->setCallBack(&ProgressDisplay::Callback, &progress);
  int rc;
  int signal;
  {
    RunningMerge running(merger, kind.stoppable);
    LibraryOutputToErrors libraryOutput(errorOut);
    rc = merger->MergeAllData(destination, source);
    signal = StopSignal();
  }
  progress.Finish();
  merger->setCallBack(nullptr, nullptr);

  if (signal != 0 && rc == MERGE_ERR_ABORTED) {
    std::fprintf(resultOut,
                 "%s: stopped at your request (result %d): the destination was left as it "
                 "was\n",
                 kind.name, rc);
    std::fflush(resultOut);
    gain.Print(resultOut, false);
    return StoppedStatus(signal);
  }
  if (rc != MERGE_OK) {
    std::fprintf(errorOut, "%s: result %d, %s\n", kind.name, rc,
                 DescribeOutcome(kind, *merger, rc).c_str());
    std::fflush(errorOut);
    gain.Print(resultOut, false);
    return EXIT_MERGE_FAILED;
  }
  std::fprintf(resultOut, "%s: result %d, %s%s\n", kind.name, rc,
               DescribeOutcome(kind, *merger, rc).c_str(),
               signal != 0 ? " (the stop request came too late to stop it)" : "");
  std::fflush(resultOut);
  gain.Print(resultOut, true);
  const std::string refused = DescribeRefusedRows(*merger);
  if (!refused.empty()) std::fprintf(resultOut, "%s: %s\n", kind.name, refused.c_str());
  std::fflush(resultOut);  // out while a stop signal is still caught
  return EXIT_MERGED;
}

}  // namespace corvane_host
