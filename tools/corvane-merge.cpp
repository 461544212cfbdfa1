// corvane-merge: the command-line host. It plays what a host application
// does with the library: picks a merger by kind, shows its progress, runs one
// whole merge, says in one line how it ended and in another what the
// destination gained. See Usage() below.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "sample.h"

using namespace corvane_host;

namespace {

// Takes the stream as a parameter because the same text is an answer on standard output for
// --help, but part of an error on standard error when no arguments were given.
void Usage(FILE* out) {
  std::fputs(
      "usage: corvane-merge KIND DESTINATION SOURCE\n"
      "       corvane-merge wechat DEST_MESSAGES DEST_CONTACTS SOURCE_MESSAGES SOURCE_CONTACTS\n"
      "       corvane-merge --sample DIR\n"
      "       corvane-merge --help\n"
      "\n"
      "Merges one chat app's database SOURCE into DESTINATION, a database of the same app:\n"
      "afterwards DESTINATION also holds every item of SOURCE that it lacked. SOURCE is only\n"
      "read. Paths relative to the current folder are made absolute first.\n"
      "\n"
      "KIND, by name or type code:\n",
      out);
  // The list comes from Kinds(), so an entry added there shows up here; the usage lines and the
  // prose around it are fixed text and need editing by hand.
  for (const Kind& kind : Kinds()) {
    std::fprintf(out, "  %-16s %d  %s%s\n", kind.name, kind.type, kind.what,
                 kind.pathsPerSide == 2 ? ": two paths per side" : "");
  }
  std::fputs(
      "\n"
      "wechat takes each side's message database and contact database; they are handed\n"
      "to the merger joined as MESSAGES^#^#CONTACTS.\n"
      "\n"
      "Progress goes to standard error: a bar on a terminal, otherwise one line\n"
      "\"progress N%\" per new percentage. The outcome is one line on standard output:\n"
      "the merger's result code and what it means. The codes a merge returns:\n"
      "       0  merged\n"
      "   10001  a path is empty, or no working copy of the destination could be made;\n"
      "          the line says why (a missing destination, one that is not a database,\n"
      "          locked, read-only or on a full disk, a WAL database with several hard\n"
      "          links, or a file this program did not make at temp/NAME beside it);\n"
      "          wechat-sessions, which makes no working copy: also a missing file\n"
      "   10005  stopped by Ctrl-C (the exit status is then 130)\n"
      "      -1  internal failure: a row that does not fit its table, or no memory\n"
      "       1  a table or column the merge needs is missing (in the source, or in\n"
      "          the destination: a WhatsApp store without Z_PRIMARYKEY, say)\n"
      "       5  the destination stayed locked by another program for 5 seconds, or\n"
      "          another program wrote to it while the merge ran: nothing was written,\n"
      "          merge again\n"
      "      11  a source that is corrupt\n"
      "      13  the disk is full\n"
      "      14  a source that does not exist or cannot be opened\n"
      "      26  a source that is not a database\n"
      "          any other positive number is SQLite's result code of the operation\n"
      "          that failed, named in words.\n"
      "A second line says what the destination gained, counted from it before and\n"
      "after the merge: \"whatsapp: added 20,000 messages, 12 chats, 3 group members,\n"
      "0 media items\".\n"
      "\n"
      "Ctrl-C (or SIGTERM) asks the merger to stop at its next step; a stopped merge\n"
      "leaves the destination as it was. The WeChat session list cannot be stopped:\n"
      "it writes all its rows in one transaction, or none.\n"
      "\n"
      "--sample DIR  generates a small pair of databases of each kind the sample knows\n"
      "              under DIR (replacing the ones an earlier run left), merges each pair\n"
      "              and prints what the destination gained.\n"
      "--help        shows this text.\n"
      "\n"
      "Exit status: 0 when the merge returned 0; 1 when it returned anything else;\n"
      "2 for a bad command line or a kind this build has no merger for; 130 when\n"
      "stopped by Ctrl-C.\n",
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
  // Has to come before anything here opens a file, since a database could otherwise receive number
  // 1 or 2.
  KeepStandardStreamsTaken();
  // Output nobody reads any more (a closed pipe) must not end the merge
  // half-way: writes then just fail, and the exit status stays the merge's.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  std::optional<std::string> sampleDir;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty word count as plain arguments, and so does everything after "--":
    // "whatsapp -- -old.db new.db" yields three arguments, the second being -old.db.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      args.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return EXIT_MERGED;
    } else if (arg == "--sample") {
      // The next word is taken as the folder whatever it looks like, so "--sample --help" names a
      // folder called --help.
      if (i + 1 >= argc) return UsageError("--sample needs a folder");
      sampleDir = argv[++i];
    } else {
      return UsageError("unknown option " + arg);
    }
  }

  const ProgressStyle style = DefaultProgressStyle(stderr);
  if (sampleDir) {
    if (!args.empty()) return UsageError("--sample takes no other arguments");
    const std::optional<std::string> dir = AbsolutePath(*sampleDir);
    // AbsolutePath hands an empty path back unchanged, so an empty folder name has to be refused
    // here; a missing value means the current folder could not be found.
    if (!dir || dir->empty()) return UsageError("--sample needs a folder");
    return RunSamples(*dir, style, stderr, stdout);
  }

  if (args.empty()) {
    Usage(stderr);
    return EXIT_USAGE;
  }
  const Kind* kind = FindKind(args[0]);
  if (kind == nullptr) return UsageError("unknown kind \"" + args[0] + "\"");
  // One path per side makes 2 paths and, with the kind itself, 3 arguments; two per side make 4
  // paths and 5 arguments.
  const size_t paths = 2 * static_cast<size_t>(kind->pathsPerSide);
  if (args.size() != 1 + paths) {
    return UsageError(std::string(kind->name) + " takes " + std::to_string(paths) + " paths");
  }

  std::vector<std::string> absolute;
  // Starts at 1 because args[0] is the kind; absolute[0] is therefore the first path. An empty
  // path passes through as it is and is left for the merge to judge.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<std::string> path = AbsolutePath(args[i]);
    if (!path) return UsageError("cannot find the current folder to resolve " + args[i]);
    absolute.push_back(*path);
  }
  // These two fit a kind with one path per side. With two, absolute[1] is the destination's
  // contact database instead, so the block below replaces both strings: 0 and 1 form the
  // destination, 2 and 3 the source.
  std::string destination = absolute[0];
  std::string source = absolute[1];
  if (kind->pathsPerSide == 2) {
    destination = JoinWeChatPaths(absolute[0], absolute[1]);
    source = JoinWeChatPaths(absolute[2], absolute[3]);
  }
  return RunMerge(*kind, destination, source, style, stderr, stdout);
}
