// corvane-merge run as a child process, as a user runs it from the shell:
// its exit statuses, its one-line outcome, Ctrl-C during a merge and the sample runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/version.h"
#include "support/read_only_folder.h"
#include "support/test_support.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"

using namespace corvane_test;

namespace {

#ifdef CORVANE_MERGE_PROGRAM
const char* const kProgram = CORVANE_MERGE_PROGRAM;
#else
const char* const kProgram = "tools/corvane-merge";
#endif

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Starts the program with args in folder cwd, its standard output and error
// going to descriptors out and err (the caller closes them); -1 when it cannot.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& cwd, int out,
                   int err) {
  std::vector<std::string> argvText = {kProgram};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    execv(kProgram, argv.data());
    _exit(127);
  }
  return pid;
}

// Runs the program with args in folder cwd, its output captured in files.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& cwd) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = StartProgram(args, cwd, out, err);
  if (out >= 0) close(out);
  if (err >= 0) close(err);

  Outcome outcome;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run " << kProgram;
    return outcome;
  }
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.out = ReadFile(outPath);
  outcome.err = ReadFile(errPath);
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using corvane_test::kSessionTable;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecSql(dir.file("dst.db"), std::string(kSessionTable) +
                                                "insert into SessionAbstract values"
                                                " ('b', 2, 0, 0, 0, 'dest b', null);"));
    ASSERT_TRUE(ExecSql(dir.file("src.db"), std::string(kSessionTable) +
                                                "insert into SessionAbstract values"
                                                " ('a', 1, 3, 0, 0, 'a', x'01ff'),"
                                                " ('b', 9, 9, 9, 9, 'source b', null);"));
  }
  std::string Sessions() { return DumpTable(dir.file("dst.db"), "SessionAbstract", "UsrName"); }

  TempDir dir;
};

TEST_F(ProgramTest, BadCommandLinesExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    std::string says;  // on standard error
  } cases[] = {
      {{}, "usage:"},
      {{"2", "d.db", "s.db"}, "unknown kind \"2\""},
      {{"telegram", "d.db", "s.db"}, "unknown kind"},
      {{"wechat-sessions", "d.db"}, "wechat-sessions takes 2 paths"},
      {{"wechat", "d.db", "s.db"}, "wechat takes 4 paths"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--sample"}, "--sample needs a folder"},
      {{"--sample", "x", "5"}, "--sample takes no other arguments"},
      {{"--sample", "dst.db"}, "sample: " + dir.file("dst.db") + ": Not a directory"},
  };
  const std::string before = Sessions();
  for (const auto& c : cases) {
    const Outcome o = RunProgram(c.args, dir.path());
    EXPECT_EQ(o.status, 2) << c.says;
    EXPECT_TRUE(Contains(o.err, c.says)) << o.err;
    EXPECT_EQ(o.out, "") << c.says;
  }
  EXPECT_EQ(Sessions(), before);
}

TEST_F(ProgramTest, HelpExplainsKindsAndExitStatuses) {
  const Outcome o = RunProgram({"--help"}, dir.path());
  EXPECT_EQ(o.status, 0);
  for (const char* part : {"messages", "whatsapp", "wechat", "wechat-sessions", "^#^#",
                           "Ctrl-C", "SIGTERM", "SIGHUP", "Exit status", "--sample", "--progress",
                           "--version", "relative"}) {
    EXPECT_TRUE(Contains(o.out, part)) << part;
  }
  // Each kind lists its codes in its own words: WeChat's 10005 is also a failure.
  const std::string wechat = o.out.substr(o.out.find("\n  wechat:\n"));
  for (const char* code : {"\n       0  merged", "\n   10005  failed or stopped", "\n    6001  a source",
                           "\n    6002  a destination"}) {
    EXPECT_TRUE(Contains(wechat.substr(0, wechat.find("\n\n", 1)), code)) << code << "\n" << wechat;
  }
  EXPECT_TRUE(Contains(o.out, "\n  whatsapp:\n       0  merged\n   10001  ")) << o.out;
}

TEST_F(ProgramTest, VersionIsTheLibrarys) {
  const Outcome o = RunProgram({"--version"}, dir.path());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string("corvane-merge ") + CORVANE_VERSION_STRING + " (library " +
                       corvane_version() + ")\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(ProgramTest, MergesSessionListsFromRelativePaths) {
  // By name, then by code, then a source whose name starts with "-" after
  // "--": the later merges find nothing new.
  std::filesystem::copy_file(dir.file("src.db"), dir.file("-src.db"));
  const struct {
    std::vector<std::string> args;
    const char* gained;
  } runs[] = {{{"wechat-sessions", "./dst.db", "src.db"}, "added 1 session"},
              {{"5", "./dst.db", "src.db"}, "added 0 sessions"},
              {{"5", "--", "dst.db", "-src.db"}, "added 0 sessions"}};
  for (const auto& run : runs) {
    const Outcome o = RunProgram(run.args, dir.path());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");  // no progress where standard error is no terminal
    EXPECT_EQ(o.out, std::string("wechat-sessions: result 0, merged: the destination now also "
                                 "holds what it lacked of the source\n"
                                 "wechat-sessions: ") +
                         run.gained + "\n");
  }
  EXPECT_EQ(Sessions(),
            "UsrName='a'|CreateTime=1|unreadcount=3|ConIntRes1=0|ConIntRes2=0|ConStrRes1='a'|"
            "ConStrRes2=x'01ff'\n"
            "UsrName='b'|CreateTime=2|unreadcount=0|ConIntRes1=0|ConIntRes2=0|"
            "ConStrRes1='dest b'|ConStrRes2=NULL\n");
}

// Ctrl-C pressed again and again once the merge has committed, until the
// program has ended: what the destination gained is still printed, and the
// exit status stays the merge's, however late a signal comes.
TEST_F(ProgramTest, StopSignalsAfterTheMergeKeepItsOutcomeAndStatus) {
  const std::string outPath = dir.file("out"), errPath = dir.file("err");
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = StartProgram({"wechat-sessions", "dst.db", "src.db"}, dir.path(), out, err);
  close(out);
  close(err);
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  pid_t ended = 0;
  bool merged = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ended = waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the program did not end within a minute";
      break;
    }
    merged = merged || Contains(ReadFile(outPath), "result 0");
    if (merged) kill(pid, SIGINT);
    usleep(500);
  }
  ASSERT_EQ(ended, pid);
  const std::string said = ReadFile(outPath);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus) << "\n" << said;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << said << ReadFile(errPath);
  EXPECT_TRUE(Contains(said, "\nwechat-sessions: added 1 session\n")) << said;
}

TEST_F(ProgramTest, RefusedFilesAreNamedOnStandardError) {
  ASSERT_TRUE(ExecSql(dir.file("other.db"), "create table t(x);"));
  const struct {
    std::vector<std::string> args;
    std::string says;  // on standard error
  } cases[] = {
      {{"wechat-sessions", "dst.db", "missing.db"},
       dir.file("missing.db") + " (the source): does not exist"},
      {{"wechat-sessions", "", "src.db"}, "the destination: the path is empty"},
      {{"wechat-sessions", "dst.db", "other.db"},
       dir.file("other.db") + " (the source): holds no table SessionAbstract: it is not a WeChat "
                              "session list (session.db)"},
  };
  const std::string before = Sessions();
  for (const auto& c : cases) {
    const Outcome o = RunProgram(c.args, dir.path());
    EXPECT_EQ(o.status, 1) << c.says;
    EXPECT_TRUE(Contains(o.err, "corvane-merge: " + c.says + "\n")) << o.err;
    EXPECT_EQ(o.out, "") << c.says;
  }
  EXPECT_EQ(Sessions(), before);
  EXPECT_FALSE(FileExists(dir.file("missing.db")));
}

// A destination its app left mid-transaction (a hot journal beside it) is
// merged as the library merges it: SQLite rolls the journal back at the
// merge's open, so only what committed stays, and the count of what it
// gained starts from there.
TEST_F(ProgramTest, MergesADestinationLeftWithAHotJournal) {
  const std::string live = dir.file("live.db"), dest = dir.file("hot.db");
  ASSERT_TRUE(corvane_test::SessionListWithHotJournal(live, dest, 500, "kept"));
  ASSERT_TRUE(FileExists(dest + "-journal"));
  const Outcome o = RunProgram({"wechat-sessions", "hot.db", "src.db"}, dir.path());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "wechat-sessions: added 2 sessions\n")) << o.out;
  EXPECT_EQ(DumpQuery(dest, "select ConStrRes1, count(*) as n from SessionAbstract group by 1 order by 1"),
            "ConStrRes1='a'|n=1\nConStrRes1='kept'|n=500\nConStrRes1='source b'|n=1\n");
}

// A source on read-only media (a WAL database whose -shm cannot be made
// beside it, rows only in its -wal) passes the checks and is merged whole,
// as the library reads it; the media is left as it was.
TEST_F(ProgramTest, MergesASourceOnReadOnlyMedia) {
  const std::string media = dir.file("media"), scratch = dir.file("scratch");
  std::filesystem::create_directory(media);
  std::filesystem::create_directory(scratch);
  const std::string live = dir.file("live.db"), source = media + "/session.db";
  ASSERT_TRUE(ExecSql(live, std::string(kSessionTable) +
                                "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);"));
  ASSERT_TRUE(CopyWithPendingWal(
      live, source, "insert into SessionAbstract values ('c', 2, 0, 0, 0, 'only in the wal', null);"));
  const std::string before = ReadFile(source) + ReadFile(source + "-wal");
  WithReadOnlyFolder(media, [&]() -> std::string {
    setenv("TMPDIR", scratch.c_str(), 1);
    const Outcome o = RunProgram({"wechat-sessions", "dst.db", source}, dir.path());
    if (o.status != 0) return "exit status " + std::to_string(o.status) + ": " + o.out + o.err;
    if (!Contains(o.out, "wechat-sessions: added 2 sessions\n")) return "said: " + o.out;
    return "";
  });
  EXPECT_EQ(DumpQuery(dir.file("dst.db"), "select UsrName from SessionAbstract order by 1"),
            "UsrName='a'\nUsrName='b'\nUsrName='c'\n");
  EXPECT_EQ(ReadFile(source) + ReadFile(source + "-wal"), before);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// Each message by natural key (stanza id) with its chat's JID, and each
// chat's last message: the destination holds the source's whole history,
// every message in the right chat, when the two dumps are equal.
const char* const kWhatsAppHistory =
    "select m.ZSTANZAID, c.ZCONTACTJID, m.ZTEXT from ZWAMESSAGE m"
    " left join ZWACHATSESSION c on c.Z_PK = m.ZCHATSESSION order by m.ZSTANZAID";
const char* const kWhatsAppLastMessages =
    "select c.ZCONTACTJID, m.ZSTANZAID from ZWACHATSESSION c"
    " left join ZWAMESSAGE m on m.Z_PK = c.ZLASTMESSAGE and m.ZCHATSESSION = c.Z_PK"
    " order by c.ZCONTACTJID";

// The Messages sample's history by natural key, dates in seconds whichever
// unit a store keeps them in.
const char* const kSmsHistory =
    "select m.guid, c.guid as chat, h.id || ' ' || h.service as handle, m.text,"
    " case when abs(m.date) >= 10000000000 then m.date / 1000000000 else m.date end as date"
    " from message m left join chat_message_join j on j.message_id = m.ROWID"
    " left join chat c on c.ROWID = j.chat_id left join handle h on h.ROWID = m.handle_id order by m.guid";

TEST(ProgramSample, MergesGeneratedPairsAndSaysWhatTheyGained) {
  TempDir dir;
  const std::string wa = dir.file("sample/whatsapp/");
  for (int run = 0; run < 2; ++run) {  // a second run starts from fresh pairs
    const Outcome o = RunProgram({"--sample", "sample"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(Contains(o.out, "Sample: WeChat session list (wechat-sessions)")) << o.out;
    EXPECT_TRUE(Contains(o.out, "wechat-sessions: result 0, merged")) << o.out;
    EXPECT_TRUE(Contains(o.out, "the destination gained 2 sessions and now holds 4:")) << o.out;
    EXPECT_TRUE(Contains(o.out, "\n  wechat-sessions: added 2 sessions\n")) << o.out;
    EXPECT_TRUE(Contains(o.out, "+ 18231999@chatroom")) << o.out;
    EXPECT_TRUE(Contains(o.out, "+ wxid_carol")) << o.out;

    EXPECT_TRUE(Contains(o.out, "Sample: WhatsApp chat store (whatsapp)")) << o.out;
    EXPECT_TRUE(Contains(o.out, "holds 24 messages:")) << o.out;
    EXPECT_TRUE(Contains(o.out, "whatsapp: result 0, merged")) << o.out;
    EXPECT_TRUE(Contains(o.out, "the destination gained 8 messages and now holds 32:")) << o.out;
    EXPECT_TRUE(Contains(o.out, "\n  whatsapp: added 8 messages, 1 chat, 0 group members, "
                                "1 media item, 5 message infos, 1 push name\n"))
        << o.out;
    // The new chat arrives with its messages.
    EXPECT_TRUE(Contains(o.out, "+ Marta Rossi  2023-07-18 10:25  me: 10 see lol")) << o.out;

    const std::string dst = wa + "destination/ChatStorage.sqlite";
    const std::string src = wa + "source/ChatStorage.sqlite";
    EXPECT_EQ(QueryInt(dst, "select count(*) from ZWACHATSESSION"), 5);
    EXPECT_EQ(QueryInt(dst, "select count(*) from ZWAMESSAGE"), 32);
    EXPECT_EQ(DumpQuery(dst, kWhatsAppHistory), DumpQuery(src, kWhatsAppHistory));
    EXPECT_EQ(DumpQuery(dst, kWhatsAppLastMessages), DumpQuery(src, kWhatsAppLastMessages));
    // Every media item belongs to a message that points back at it.
    EXPECT_EQ(QueryInt(dst, "select count(*) from ZWAMEDIAITEM i left join ZWAMESSAGE m"
                            " on m.Z_PK = i.ZMESSAGE where m.ZMEDIAITEM is not i.Z_PK"),
              0);
    EXPECT_EQ(QueryInt(dst, "select count(*) from ZWAMEDIAITEM"),
              QueryInt(src, "select count(*) from ZWAMEDIAITEM"));

    // WeChat: the newer backup's messages, its new conversation with its
    // contact, and the owner's own notes, found through the backup's manifest.
    EXPECT_TRUE(Contains(o.out, "Sample: WeChat messages and contacts (wechat)")) << o.out;
    EXPECT_TRUE(Contains(o.out, "holds 16 messages:")) << o.out;
    EXPECT_TRUE(Contains(o.out, "wechat: result 0, merged")) << o.out;
    EXPECT_TRUE(Contains(o.out, "the destination gained 9 messages and now holds 25:")) << o.out;
    EXPECT_TRUE(Contains(o.out, "\n  wechat: added 9 messages, 1 conversation, 1 contact\n")) << o.out;
    EXPECT_TRUE(Contains(o.out, "+ (my own notes)  ")) << o.out;
  }
  EXPECT_TRUE(FileExists(dir.file("sample/wechat-sessions/destination/session.db")));

  // An iOS 10 store gains what a newer iOS 13 backup adds, in its own units.
  const Outcome o = RunProgram({"--sample", "sample"}, dir.path());
  EXPECT_TRUE(Contains(o.out, "Sample: iOS Messages store, an iOS 10 backup and a newer iOS 13 one (messages)"))
      << o.out;
  EXPECT_TRUE(Contains(o.out, "\n  messages: added 8 messages, 1 chat, 0 contacts, 0 attachments\n")) << o.out;
  const std::string sms = dir.file("sample/messages/");
  const std::string dst = sms + "destination/sms.db", src = sms + "source/sms.db";
  EXPECT_EQ(QueryInt(dst, "select count(*) from message"), 32);
  EXPECT_EQ(DumpQuery(dst, kSmsHistory), DumpQuery(src, kSmsHistory));
  EXPECT_EQ(QueryInt(dst, "select max(date) from message"), QueryInt(src, "select max(date) / 1000000000 from message"));
}

// A stop signal during a real WhatsApp merge: it is sent once the first
// progress line is out, so the merge is surely running; the store is large
// enough that the rest of the merge takes far longer than the signal needs to
// arrive (about 0.8 s under AddressSanitizer). Ctrl-C, SIGTERM and SIGHUP (a
// closed terminal) all stop it, each with 128 + its number.
TEST(ProgramStop, SignalsStopAWhatsAppMergeAndLeaveTheDestinationAsItWas) {
  const struct {
    int signal;
    int status;
  } signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& sig : signals) {
    SCOPED_TRACE(strsignal(sig.signal));
    TempDir dir;
    corvane_storegen::WhatsAppGenParams params = corvane_storegen::WhatsAppGenParams::Small();
    params.messages = 20000;
    params.chats = 100;
    params.newMessages = 4000;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("destination")));
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("source")));
    const std::string dst = dir.file("destination/ChatStorage.sqlite");
    const std::string src = dir.file("source/ChatStorage.sqlite");
    ASSERT_EQ(corvane_storegen::GenerateWhatsAppPair(params, dst, src), "");
    const std::string dstBytes = ReadFile(dst), srcBytes = ReadFile(src);
    ASSERT_FALSE(dstBytes.empty());

    const std::string outPath = dir.file("out");
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errPipe[2];
    ASSERT_GE(out, 0);
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    // Standard error is a pipe, so progress lines come only when asked for.
    const pid_t pid = StartProgram({"--progress", "whatsapp", dst, src}, dir.path(), out, errPipe[1]);
    close(out);
    close(errPipe[1]);
    ASSERT_GT(pid, 0);

    // Standard error is read to its end, so a full pipe never blocks the child.
    std::string err;
    bool signalled = false, timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      pollfd ready = {errPipe[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(errPipe[0], chunk, sizeof chunk);
      if (n <= 0) break;
      err.append(chunk, static_cast<size_t>(n));
      if (!signalled && Contains(err, "progress ")) {
        ASSERT_EQ(kill(pid, sig.signal), 0);
        signalled = true;
      }
    }
    close(errPipe[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    const std::string said = ReadFile(outPath);
    ASSERT_FALSE(timedOut) << "the merge did not end within a minute\n" << err;
    ASSERT_TRUE(signalled) << "no progress before the program ended\n" << said << err;

    // The program notes a stop request on standard error as the signal comes,
    // so where that note falls among the progress lines shows where the merge
    // was. Only a signal that came after the last step but one (a parent held
    // up for the whole merge, on a loaded machine) may let it run to its end.
    const std::string beforeNotice = err.substr(0, err.find("stop requested"));
    const bool stopped = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == sig.status;
    if (!stopped && Contains(beforeNotice, "progress 95%")) {
      std::printf("the signal came only as the merge was ending:\n%s%s", said.c_str(), err.c_str());
      continue;
    }

    ASSERT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(wstatus), sig.status) << said << err;
    EXPECT_EQ(said, "whatsapp: stopped at your request (result 10005): the destination was left "
                    "as it was\n"
                    "whatsapp: added 0 messages, 0 chats, 0 group members, 0 media items\n");
    EXPECT_TRUE(Contains(err, "stop requested: the merge ends at its next step")) << err;
    EXPECT_FALSE(Contains(err, "progress 100%")) << err;

    if (ReadFile(dst) != dstBytes) {
      const std::string before = dir.file("before.sqlite");
      std::ofstream(before, std::ios::binary) << dstBytes;
      // Too large to print: only whether the rows changed as well.
      ADD_FAILURE() << "the destination's bytes changed, "
                    << (DumpDatabase(dst) == DumpDatabase(before) ? "its rows did not"
                                                                  : "and so did its rows");
    }
    EXPECT_EQ(ReadFile(src), srcBytes) << "the source changed";
    // No "temp" folder, journal or side file beside either database.
    for (const char* folder : {"destination", "source"}) {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.file(folder))) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"ChatStorage.sqlite"}) << folder;
    }
  }
}

}  // namespace

namespace {

// A small WhatsApp pair under dir: destination/ and source/ChatStorage.sqlite.
struct WhatsAppPair {
  explicit WhatsAppPair(const TempDir& dir)
      : dst(dir.file("destination/ChatStorage.sqlite")), src(dir.file("source/ChatStorage.sqlite")) {
    std::filesystem::create_directory(dir.file("destination"));
    std::filesystem::create_directory(dir.file("source"));
    EXPECT_EQ(corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(),
                                                     dst, src),
              "");
  }
  std::string dst, src;
};

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every file that cannot be merged is named on standard error with why,
// before any merger opens it: nothing is merged, the exit status is 1 and
// standard output stays empty.
TEST(ProgramOutcome, NamesEachFileThatCannotBeMergedAndWhy) {
  TempDir dir;
  WhatsAppPair pair(dir);
  const std::string dstBytes = ReadFile(pair.dst);
  ASSERT_TRUE(ExecSql(dir.file("sms.db"), "create table message(x); create table chat(x);"
                                          " create table handle(x);"));
  std::ofstream(dir.file("text.sqlite")) << "this is not a database, only some text";
  std::ofstream(dir.file("empty.sqlite")).flush();
  std::filesystem::create_directories(dir.file("folder.sqlite"));
  // A SQLite header over a page of garbage: a corrupt database.
  {
    std::string bytes = dstBytes.substr(0, 100);
    bytes.resize(dstBytes.size(), '\x5a');
    std::ofstream(dir.file("corrupt.sqlite"), std::ios::binary) << bytes;
  }
  // WeChat: one side's message and contact databases, the other's by a path holding "^#^#".
  const corvane_storegen::WeChatPairFiles wc = corvane_storegen::WeChatPairLayout(dir.file("wc"));
  ASSERT_EQ(corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), wc), "");
  std::filesystem::create_directories(dir.file("odd^#^#name"));
  std::filesystem::copy_file(wc.sourceMessages, dir.file("odd^#^#name/MM.sqlite"));
  std::filesystem::copy_file(wc.sourceMessages, dir.file("MM.sqlite"));
  std::filesystem::copy_file(wc.destMessages, dir.file("MM.sqlite^#"));
  const std::string wcBefore = ReadFile(wc.destMessages) + ReadFile(wc.destContacts);

  const struct {
    std::vector<std::string> args;
    std::string says;  // a line on standard error
  } cases[] = {
      {{"whatsapp", pair.dst, dir.file("sms.db")},
       dir.file("sms.db") + " (the source): is an iOS Messages store (sms.db), not a WhatsApp "
                            "chat store (ChatStorage.sqlite)"},
      {{"whatsapp", pair.dst, dir.file("missing.sqlite")},
       dir.file("missing.sqlite") + " (the source): does not exist"},
      {{"whatsapp", pair.dst, dir.file("folder.sqlite")},
       dir.file("folder.sqlite") + " (the source): is a folder, not a database file"},
      {{"whatsapp", dir.file("folder.sqlite"), pair.src},
       dir.file("folder.sqlite") + " (the destination): is a folder, not a database file"},
      {{"whatsapp", pair.dst, dir.file("empty.sqlite")},
       dir.file("empty.sqlite") + " (the source): is empty (0 bytes): not a database"},
      {{"whatsapp", dir.file("text.sqlite"), pair.src},
       dir.file("text.sqlite") + " (the destination): is not a SQLite database"},
      {{"whatsapp", dir.file("corrupt.sqlite"), pair.src},
       dir.file("corrupt.sqlite") + " (the destination): cannot be read as a SQLite database: "
                                    "database disk image is malformed"},
      {{"whatsapp", pair.dst, pair.dst},
       pair.dst + " is given as the destination and as the source: a database cannot be "
                  "merged into itself"},
      {{"messages", pair.dst, dir.file("sms.db")},
       pair.dst + " (the destination): is a WhatsApp chat store (ChatStorage.sqlite), not an "
                  "iOS Messages store (sms.db)"},
      {{"wechat", wc.destMessages, wc.destMessages, wc.sourceMessages, wc.sourceContacts},
       wc.destMessages + " is given as the destination's message database and as the "
                         "destination's contact database"},
      {{"wechat", wc.destContacts, wc.destMessages, wc.sourceMessages, wc.sourceContacts},
       "the destination's two paths are swapped: " + wc.destContacts +
           " is its contact database and " + wc.destMessages + " its message database"},
      {{"wechat", wc.destMessages, wc.destContacts, wc.sourceMessages, dir.file("MM.sqlite")},
       dir.file("MM.sqlite") + " (the source's contact database): is a WeChat message database "
                         "(MM.sqlite), not a WeChat contact database (WCDB_Contact.sqlite)"},
      {{"wechat", wc.destMessages, wc.destContacts, dir.file("odd^#^#name/MM.sqlite"),
        wc.sourceContacts},
       dir.file("odd^#^#name/MM.sqlite") + " (the source's message database): the path holds "
                                           "\"^#^#\""},
      // Joined, "MM.sqlite^#" and its contact path would split after "MM.sqlite".
      {{"wechat", dir.file("MM.sqlite^#"), wc.destContacts, wc.sourceMessages, wc.sourceContacts},
       dir.file("MM.sqlite^#") + " (the destination's message database): the path ends with "
                                 "\"^#\""},
  };
  for (const auto& c : cases) {
    const Outcome o = RunProgram(c.args, dir.path());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(Contains(o.err, "corvane-merge: " + c.says)) << o.err;
    EXPECT_TRUE(Contains(o.err, "\ncorvane-merge: nothing was merged\n")) << o.err;
    EXPECT_EQ(o.out, "") << c.says;
  }
  EXPECT_EQ(ReadFile(pair.dst), dstBytes);
  EXPECT_EQ(ReadFile(wc.destMessages) + ReadFile(wc.destContacts), wcBefore);
  EXPECT_EQ(Names(dir.file("destination")), std::vector<std::string>{"ChatStorage.sqlite"});
}

// A destination another program holds locked: the merger gives up after its
// busy timeout, and the outcome on standard error says why, with a code
// --help lists.
TEST(ProgramOutcome, ALockedDestinationIsToldOnStandardError) {
  TempDir dir;
  WhatsAppPair pair(dir);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(pair.dst.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
  const Outcome o = RunProgram({"whatsapp", pair.dst, pair.src}, dir.path());
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.err.rfind("whatsapp: result ", 0), 0u) << o.err;
  EXPECT_TRUE(Contains(o.err, "locked")) << o.err;
  EXPECT_TRUE(Contains(o.err, pair.dst)) << o.err;
  // Only what arrived, nothing, on standard output.
  EXPECT_EQ(o.out, "whatsapp: added 0 messages, 0 chats, 0 group members, 0 media items\n");
  const int code = std::atoi(o.err.c_str() + 17);
  char listed[16];
  snprintf(listed, sizeof listed, "\n  %6d  ", code);
  const Outcome help = RunProgram({"--help"}, dir.path());
  EXPECT_TRUE(Contains(help.out, listed)) << code << " is not listed:\n" << help.out;
}

// Standard output holds only the outcome and the gain, whatever the merger
// itself prints there: the WeChat merger says "ID not NUll" for a
// conversation the destination lacks whose contact it already has.
TEST(ProgramOutcome, TheMergersOwnLinesStayOffStandardOutput) {
  TempDir dir;
  const corvane_storegen::WeChatPairFiles wc = corvane_storegen::WeChatPairLayout(dir.file("wc"));
  ASSERT_EQ(corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), wc), "");
  // A contact of the destination's whose conversation table it lost.
  std::vector<std::string> users;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(wc.destContacts.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select userName from Friend", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      users.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const auto hasTable = [](const std::string& db, const std::string& table) {
    return QueryInt(db, "select count(*) from sqlite_master where name = '" + table + "'") == 1;
  };
  std::string table;
  for (const std::string& user : users) {
    const std::string candidate = "Chat_" + corvane_storegen::Md5Hex(user);
    if (hasTable(wc.destMessages, candidate) && hasTable(wc.sourceMessages, candidate)) {
      table = candidate;
      break;
    }
  }
  ASSERT_FALSE(table.empty()) << "no conversation of a destination contact";
  ASSERT_TRUE(ExecSql(wc.destMessages, "drop table " + table));

  const Outcome o = RunProgram(
      {"wechat", wc.destMessages, wc.destContacts, wc.sourceMessages, wc.sourceContacts},
      dir.path());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out.rfind("wechat: result 0, merged", 0), 0u) << o.out;
  EXPECT_FALSE(Contains(o.out, "ID not NUll")) << o.out;
  EXPECT_TRUE(Contains(o.err, "ID not NUll\n")) << o.err;
  EXPECT_TRUE(hasTable(wc.destMessages, table));
}

// With standard output or error closed, or a pipe whose reader has gone, the
// merge still runs to its end and the program exits with its status.
TEST(ProgramOutcome, ClosedOutputsDoNotChangeTheExitStatus) {
  // What the same merge gives with every output open.
  TempDir reference;
  WhatsAppPair expected(reference);
  ASSERT_EQ(RunProgram({"whatsapp", expected.dst, expected.src}, reference.path()).status, 0);
  const int64_t merged = QueryInt(expected.dst, "select count(*) from ZWAMESSAGE");
  for (int fd : {1, 2}) {
    for (bool closedPipe : {false, true}) {
      SCOPED_TRACE(std::string(fd == 1 ? "standard output" : "standard error") +
                   (closedPipe ? " a pipe nobody reads" : " closed"));
      TempDir dir;
      WhatsAppPair pair(dir);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (closedPipe) {
          int p[2];
          if (pipe(p) != 0 || dup2(p[1], fd) < 0) _exit(127);
          close(p[0]);
          close(p[1]);
        } else {
          close(fd);
        }
        const int keep = open("/dev/null", O_WRONLY);  // the other output goes nowhere
        dup2(keep, fd == 1 ? 2 : 1);
        execl(kProgram, kProgram, "whatsapp", pair.dst.c_str(), pair.src.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int wstatus = 0;
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      EXPECT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
      EXPECT_EQ(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, 0);
      EXPECT_EQ(QueryInt(pair.dst, "select count(*) from ZWAMESSAGE"), merged);
      EXPECT_EQ(Names(dir.file("destination")), std::vector<std::string>{"ChatStorage.sqlite"});
    }
  }
}

}  // namespace
