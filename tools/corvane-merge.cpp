// corvane-merge: the command-line host. It plays what a host application
// does with the library: picks a merger by kind, checks the files it is
// given, shows its progress, runs one whole merge, says in one line how it
// ended and in another what the destination gained. See Usage() below.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvane/version.h"
#include "host.h"
#include "sample.h"
#include "store_check.h"

using namespace corvane_host;

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: corvane-merge [--progress] KIND DESTINATION SOURCE\n"
      "       corvane-merge [--progress] wechat DEST_MESSAGES DEST_CONTACTS SOURCE_MESSAGES\n"
      "                     SOURCE_CONTACTS\n"
      "       corvane-merge [--progress] --sample DIR\n"
      "       corvane-merge --help | --version\n"
      "\n"
      "Merges one chat app's database SOURCE into DESTINATION, a database of the same app:\n"
      "afterwards DESTINATION also holds every item of SOURCE that it lacked. SOURCE is only\n"
      "read. Paths relative to the current folder are made absolute first.\n"
      "\n"
      "KIND, by name or type code:\n",
      out);
  for (const Kind& kind : Kinds()) {
    std::fprintf(out, "  %-16s %d  %s%s\n", kind.name, kind.type, kind.what,
                 kind.pathsPerSide == 2 ? ": two paths per side" : "");
  }
  std::fputs(
      "\n"
      "wechat takes each side's message database and contact database, in that order;\n"
      "they are handed to the merger joined as MESSAGES^#^#CONTACTS, so no path may hold\n"
      "\"^#^#\" itself, nor MESSAGES end in \"^#\".\n"
      "\n"
      "Before merging, each file is checked: it must exist, be a SQLite database of the\n"
      "kind asked for (hold the tables its merger needs) and, for the destination, be\n"
      "writable; no file may be given twice. Every file that fails is named on standard\n"
      "error, with why, and nothing is merged (exit status 1).\n"
      "\n"
      "Progress goes to standard error when it is a terminal, as a bar; --progress writes\n"
      "one line \"progress N%\" per new percentage instead, wherever standard error goes.\n"
      "\n"
      "A merge that succeeds (or is stopped) prints its outcome on standard output: the\n"
      "merger's result code and what it means, then what the destination gained, counted\n"
      "from it before and after the merge (\"whatsapp: added 20,000 messages, 12 chats,\n"
      "3 group members, 0 media items\"), and the source rows the destination refused, if\n"
      "any (\"whatsapp: the destination refused 2 source rows: 2 of ZWAMESSAGE\"). A merge\n"
      "that fails prints its outcome on standard error, with the reason and the file it\n"
      "concerns. The codes a merge of each kind gives:\n",
      out);
  for (const Kind& kind : Kinds()) {
    std::fprintf(out, "\n  %s:\n", kind.name);
    for (const ResultWords& code : ResultCodes(kind)) {
      // Wrapped to the width of a terminal, under the words' first column.
      std::string words = code.words;
      std::string line;
      bool first = true;
      while (!words.empty()) {
        size_t cut = words.size();
        if (cut > 62) {
          cut = words.rfind(' ', 62);
          if (cut == std::string::npos) cut = 62;
        }
        if (first) {
          std::fprintf(out, "  %6d  %s\n", code.code, words.substr(0, cut).c_str());
        } else {
          std::fprintf(out, "          %s\n", words.substr(0, cut).c_str());
        }
        first = false;
        words.erase(0, cut);
        if (!words.empty() && words[0] == ' ') words.erase(0, 1);
      }
    }
  }
  std::fputs(
      "\n"
      "  Any other positive number is SQLite's result code of the operation that failed,\n"
      "  named in words.\n"
      "\n"
      "Ctrl-C, SIGTERM and SIGHUP (a closed terminal) ask the merger to stop at its next\n"
      "step; a stopped merge leaves the destination as it was. One that comes while the\n"
      "files are checked or counted before the merge keeps it from starting; one that\n"
      "comes after the merge has ended changes nothing, and its outcome is printed. The\n"
      "WeChat session list cannot be stopped: it writes all its rows in one transaction,\n"
      "or none.\n"
      "\n"
      "--progress    progress lines on standard error even when it is no terminal.\n"
      "--sample DIR  generates a small pair of databases of each kind the sample knows\n"
      "              under DIR (replacing the ones an earlier run left), merges each pair\n"
      "              and prints what the destination gained.\n"
      "--version     prints the version of this program and of the library it runs with.\n"
      "--help, -h    shows this text.\n"
      "--            ends the options: what follows is KIND and paths, even when it starts\n"
      "              with \"-\".\n"
      "\n"
      "Exit status: 0 when the merge returned 0; 1 when a file was refused or the merge\n"
      "returned anything else; 2 for a bad command line or a kind this build has no\n"
      "merger for; 128 + the signal when stopped: 130 for Ctrl-C, 143 for SIGTERM, 129 for\n"
      "SIGHUP.\n",
      out);
}

// Returns the exit status as well as printing, so that main can report and leave in one return
// statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "corvane-merge: %s\n(try corvane-merge --help)\n", message.c_str());
  return EXIT_USAGE;
}

// A closed standard stream would hand its number to the next file opened,
// and the host's prints would land in it: keep 0, 1 and 2 taken.
void KeepStandardStreamsTaken() {
  // Going upwards matters: open() returns the lowest free number, so with all lower ones taken it
  // lands on fd itself and just stays open. If an earlier open failed, the new descriptor may land
  // lower, and dup2 moves it into place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Reads from a replaced standard input then give end of file, and writes to a replaced
      // output are discarded.
      const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardStreamsTaken();
  // Output nobody reads any more (a closed pipe) must not end the merge
  // half-way: writes then just fail, and the exit status stays the merge's.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  std::optional<std::string> sampleDir;
  bool optionsEnded = false;
  bool progressLines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      args.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return EXIT_MERGED;
    } else if (arg == "--version") {
      std::printf("corvane-merge %s (library %s)\n", CORVANE_VERSION_STRING, corvane_version());
      return EXIT_MERGED;
    } else if (arg == "--progress") {
      progressLines = true;
    } else if (arg == "--sample") {
      if (i + 1 >= argc) return UsageError("--sample needs a folder");
      sampleDir = argv[++i];
    } else {
      return UsageError("unknown option " + arg);
    }
  }

  const ProgressStyle style = progressLines ? ProgressStyle::Plain : DefaultProgressStyle(stderr);
  if (sampleDir) {
    if (!args.empty()) return UsageError("--sample takes no other arguments");
    const std::optional<std::string> dir = AbsolutePath(*sampleDir);
    if (!dir || dir->empty()) return UsageError("--sample needs a folder");
    return RunSamples(*dir, style, stderr, stdout);
  }

  if (args.empty()) {
    Usage(stderr);
    return EXIT_USAGE;
  }
  const Kind* kind = FindKind(args[0]);
  if (kind == nullptr) return UsageError("unknown kind \"" + args[0] + "\"");
  const size_t paths = 2 * static_cast<size_t>(kind->pathsPerSide);
  if (args.size() != 1 + paths) {
    return UsageError(std::string(kind->name) + " takes " + std::to_string(paths) + " paths");
  }

  // A stop signal from here on ends the run in order: before the merge
  // starts it keeps it from starting.
  StopSignals signals;
  std::vector<std::string> absolute;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<std::string> path = AbsolutePath(args[i]);
    if (!path) return UsageError("cannot find the current folder to resolve " + args[i]);
    absolute.push_back(*path);
  }
  const std::vector<std::string> problems = CheckStores(*kind, absolute);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "corvane-merge: %s\n", problem.c_str());
  }
  if (const int signal = StopSignal()) {
    std::printf("%s: stopped at your request before the merge began: the destination was left "
                "as it was\n",
                kind->name);
    std::fflush(stdout);  // out while a further signal is still caught
    return StoppedStatus(signal);
  }
  if (!problems.empty()) {
    std::fprintf(stderr, "corvane-merge: nothing was merged\n");
    return EXIT_MERGE_FAILED;
  }
  std::string destination = absolute[0];
  std::string source = absolute[1];
  if (kind->pathsPerSide == 2) {
    destination = JoinWeChatPaths(absolute[0], absolute[1]);
    source = JoinWeChatPaths(absolute[2], absolute[3]);
  }
  const int status = RunMerge(*kind, destination, source, style, stderr, stdout, stderr);
  // exit() here, not return: the stop handlers stay in place to the very end,
  // so a signal after the merge can neither kill the program before its
  // output is written nor change its exit status.
  std::fflush(stdout);
  std::exit(status);
}
