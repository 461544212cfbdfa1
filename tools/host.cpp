/*
 * Runs one merge for the command line and puts its result into words. RunMerge obtains a merger,
 * counts the destination, connects the progress display and the stop signals, merges, and then
 * prints the outcome and the gain. The signal handler, the progress callback and RunMerge share
 * the file's global variables, so one merge can run at a time in the process. The rest looks up
 * kinds, prepares paths and translates result codes.
 */
#include "host.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include "corvane/Corvane.h"
#include "gain.h"

namespace corvane_host {

namespace {

// The merger that a Ctrl-C should stop, and whether one came. The signal
// handler reads only these: an atomic pointer and a sig_atomic_t.
std::atomic<CMergeBase*> g_running{nullptr};
volatile sig_atomic_t g_stopRequested = 0;
// The notice the handler writes; prepared before the handler is installed,
// since a handler may not format text.
const char* g_stopNotice = "";
size_t g_stopNoticeLength = 0;
static_assert(std::atomic<CMergeBase*>::is_always_lock_free,
              "the signal handler needs a lock-free merger pointer");

extern "C" void OnStopSignal(int) {
  // write() may change errno, and the interrupted code might be about to read its own value.
  const int savedErrno = errno;
  g_stopRequested = 1;
  // stopMerge only stores to the merger's atomic stop flag (Corvane.h), so
  // it is safe to call here; write() is async-signal-safe.
  if (CMergeBase* merger = g_running.load()) merger->stopMerge();
  ssize_t ignored = write(STDERR_FILENO, g_stopNotice, g_stopNoticeLength);
  (void)ignored;
  errno = savedErrno;
}

// Installs the stop handler for SIGINT and SIGTERM for as long as it lives
// and puts the previous handlers back afterwards.
class StopSignals {
 public:
  StopSignals(CMergeBase* merger, bool stoppable) {
    // Everything the handler reads is set before sigaction installs it, since a signal may arrive
    // at once. Clearing the flag keeps a stop from an earlier merge out of this one.
    g_stopNotice = stoppable
                       ? "\nstop requested: the merge ends at its next step and leaves the "
                         "destination as it was\n"
                       : "\nstop requested, but this kind of merge cannot be stopped: it runs "
                         "to its end (it writes all or nothing)\n";
    g_stopNoticeLength = std::char_traits<char>::length(g_stopNotice);
    g_stopRequested = 0;
    g_running.store(merger);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Lets many interrupted system calls resume instead of failing with EINTR in the middle of the
    // merge.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
  }
  ~StopSignals() {
    // The old handlers return before the pointer is cleared, and RunMerge keeps the merger outside
    // this object's scope, so a late signal still finds it alive.
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    g_running.store(nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction oldInt_ = {};
  struct sigaction oldTerm_ = {};
};

struct ProgressDisplay {
  ProgressStyle style;
  FILE* out;
  int last = -1;
  bool barDrawn = false;

  static void Callback(int percent, void* context) {
    static_cast<ProgressDisplay*>(context)->Show(percent);
    // A merge clears its stop flag when it starts, so a Ctrl-C that came
    // just before would be lost; asking again at each step keeps it.
    if (g_stopRequested) {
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
      return "a path is empty or names no file, or no working copy of the destination could "
             "be made; the destination was left as it was";
    case MERGE_ERR_ABORTED:
      return "stopped before the end (for WeChat, also a step that failed); the destination "
             "was left as it was";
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
    // For example, 266 is 0x10A, whose low byte 10 is SQLite's I/O error. The library's own codes
    // can pass the same test, as 10001 is 0x2711 with low byte 17, so they need their cases in the
    // switch above.
    return std::string("database error: ") + sqlite3_errstr(rc);
  }
  return "unknown result code";
}

std::string DescribeOutcome(const CMergeBase& merger, int rc) {
  const int cause = merger.LastWorkingCopyResult();
  const std::string& why = merger.LastWorkingCopyError();
  // The same code also stands for an empty path; a recorded cause tells the two apart.
  if (rc == MERGE_ERR_PARAM && cause != MERGE_OK) {
    std::string words = "no working copy of the destination could be made: " + why;
    // MERGE_ERR_PARAM as the cause is not an SQLite code, so sqlite3_errstr would have no fitting
    // words for it.
    if (cause != MERGE_ERR_PARAM) words += std::string(" (SQLite: ") + sqlite3_errstr(cause) + ")";
    return words + "; the destination was left as it was";
  }
  // The copy back failed: say what the destination's state was.
  if (rc != MERGE_OK && rc == merger.LastCoverResult() && !why.empty()) {
    return DescribeResult(rc) + ": " + why;
  }
  return DescribeResult(rc);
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
  return isatty(fileno(out)) ? ProgressStyle::Bar : ProgressStyle::Plain;
}

int RunMerge(const Kind& kind, const std::string& destination, const std::string& source,
             ProgressStyle style, FILE* progressOut, FILE* resultOut, CMergeBase* merger) {
  // Owns a merger made here; one passed in stays the caller's and is not deleted.
  std::unique_ptr<CMergeBase> owned;
  if (merger == nullptr) {
    owned.reset(CMergeBase::MergeFactory(kind.type));
    merger = owned.get();
  }
  if (merger == nullptr) {
    std::fprintf(resultOut, "%s: this build has no merger of this kind (type %d)\n", kind.name,
                 kind.type);
    return EXIT_USAGE;
  }

  const GainReport gain(kind, destination);  // counts what the destination holds now
  ProgressDisplay progress{style, progressOut};
  merger->setCallBack(&ProgressDisplay::Callback, &progress);
  int rc;
  bool stopRequested;
  {
    // The block removes the handler as soon as the merge is over, so Ctrl-C during the counting
    // and printing afterwards acts as it did before.
    StopSignals signals(merger, kind.stoppable);
    rc = merger->MergeAllData(destination, source);
    stopRequested = g_stopRequested != 0;
  }
  progress.Finish();
  // progress is a local variable, so a merger owned by the caller must not keep a pointer to it.
  merger->setCallBack(nullptr, nullptr);

  // Both conditions are needed: the same code can come back without a request, and then takes the
  // general line below and EXIT_MERGE_FAILED.
  if (stopRequested && rc == MERGE_ERR_ABORTED) {
    std::fprintf(resultOut,
                 "%s: stopped at your request (result %d): the destination was left as it "
                 "was\n",
                 kind.name, rc);
    gain.Print(resultOut, false);
    return EXIT_STOPPED;
  }
  std::fprintf(resultOut, "%s: result %d, %s%s\n", kind.name, rc,
               DescribeOutcome(*merger, rc).c_str(),
               stopRequested && rc == MERGE_OK ? " (the stop request came too late to stop it)"
                                               : "");
  gain.Print(resultOut, rc == MERGE_OK);
  return rc == MERGE_OK ? EXIT_MERGED : EXIT_MERGE_FAILED;
}

}  // namespace corvane_host
