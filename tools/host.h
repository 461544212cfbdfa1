// The command-line host's working parts: merger kinds by name or code,
// result codes in words, the progress display, the stop signals (Ctrl-C,
// SIGTERM, SIGHUP) and one merge run from start to its one-line outcome. corvane-merge.cpp parses the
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
  EXIT_STOPPED = 130,    // stopped by Ctrl-C (128 + SIGINT), destination untouched;
                         // 143 for SIGTERM, 129 for SIGHUP (128 + the signal)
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
// The same in the words of kind, whose merger may give a code a meaning of
// its own (a WeChat 10005 is a failed step as well as a stop).
std::string DescribeResult(const Kind& kind, int rc);

// A result code a whole merge of a kind can give, and what it means there.
struct ResultWords {
  int code;
  const char* words;
};
// Every code a whole merge of kind can give, in the order --help lists them.
const std::vector<ResultWords>& ResultCodes(const Kind& kind);

// The result of merger's last merge in words, with the cause it kept: why
// the destination could not be opened (for 10001), why the commit failed,
// and the merger's own reason (LastMergeError).
std::string DescribeOutcome(const Kind& kind, const CMergeBase& merger, int rc);
std::string DescribeOutcome(const CMergeBase& merger, int rc);

// "the destination refused 3 source rows: 2 of ZWAMESSAGE, 1 of ZWAMEDIAITEM"
// for what LastRefusedRows() holds; empty when it holds nothing.
std::string DescribeRefusedRows(const CMergeBase& merger);

// While one lives, SIGINT, SIGTERM and SIGHUP no longer end the program: the
// first of them is kept (StopSignal) and asks the running merge, if any, to
// stop at its next step. They nest; the outermost one clears what an earlier
// run kept, and the last one gone puts the previous handlers back.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};
// The first stop signal that came while StopSignals lived, or 0.
int StopSignal();
// The exit status for a run stopped by signal: 128 + its number.
int StoppedStatus(int signal);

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
// Bar when out is a terminal, nothing otherwise (a log or a pipe gets no
// progress unless asked for with --progress, which chooses Plain).
ProgressStyle DefaultProgressStyle(FILE* out);

// Runs one whole merge: creates the merger, shows progress on progressOut,
// lets a stop signal ask it to stop (StopSignals, from before the
// destination is first counted until it is counted again), and prints the
// one-line outcome: on resultOut when it merged or was stopped, followed by
// what the destination gained and the rows it refused; on errorOut, with
// the reason, when it failed. Returns the program's exit status (EXIT_*, or
// StoppedStatus). merger, when not null, is used instead of the factory's
// (the host takes no ownership).
int RunMerge(const Kind& kind, const std::string& destination, const std::string& source,
             ProgressStyle style, FILE* progressOut, FILE* resultOut, FILE* errorOut,
             CMergeBase* merger = nullptr);

}  // namespace corvane_host
