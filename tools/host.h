// The command-line host's working parts: merger kinds by name or code,
// result codes in words, the progress display, Ctrl-C handling and one merge
// run from start to its one-line outcome. corvane-merge.cpp parses the
// command line around them; the sample mode (sample.h) reuses RunMerge.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class CMergeBase;

namespace corvane_host {

// Exit statuses of the program.
enum : int {
  EXIT_MERGED = 0,       // the merger returned MERGE_OK
  EXIT_MERGE_FAILED = 1, // the merger returned anything else
  EXIT_USAGE = 2,        // bad command line, or no merger of that kind in this build
  EXIT_STOPPED = 130,    // stopped by Ctrl-C (128 + SIGINT), destination untouched
};

struct Kind {
  const char* name;     // as typed on the command line
  int type;             // MergeFactory type code
  int pathsPerSide;     // WeChat takes a message and a contact database per side
  bool stoppable;       // whether stopMerge can end its merge early
  const char* what;     // for --help
};

// Every kind the host knows, in type-code order.
const std::vector<Kind>& Kinds();
// The kind named by word ("whatsapp") or type code ("3"); null when none.
const Kind* FindKind(const std::string& word);

// What a merger's result code means, in words: MERGE_* codes first, then
// SQLite's result codes (a merger passes those through unchanged).
std::string DescribeResult(int rc);
// The same for the result of merger's last merge, with the cause it kept:
// why no working copy could be made (for 10001), or why the copy back failed.
std::string DescribeOutcome(const CMergeBase& merger, int rc);

// path made absolute against the current folder ("" stays "", so the
// merger still sees and reports an empty path); "." segments and repeated
// slashes are dropped, ".." is kept (a symbolic link may stand before it).
// Nothing when the current folder cannot be found.
std::optional<std::string> AbsolutePath(const std::string& path);

// WeChat's two databases of one side, as the merger takes them.
std::string JoinWeChatPaths(const std::string& messages, const std::string& contacts);

// How progress is shown: a redrawn bar (for a terminal), one line per new
// percentage (for a pipe or a log), or not at all.
enum class ProgressStyle { Bar, Plain, None };
// Bar when out is a terminal, Plain otherwise.
ProgressStyle DefaultProgressStyle(FILE* out);

// Runs one whole merge: creates the merger, shows progress on progressOut,
// lets SIGINT/SIGTERM ask it to stop, and prints the one-line outcome on
// resultOut. Returns the program's exit status (EXIT_*). merger, when not
// null, is used instead of the factory's (the host takes no ownership).
int RunMerge(const Kind& kind, const std::string& destination, const std::string& source,
             ProgressStyle style, FILE* progressOut, FILE* resultOut,
             CMergeBase* merger = nullptr);

}  // namespace corvane_host
