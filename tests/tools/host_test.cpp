// The host's parts in process: kinds, result words, absolute paths, the
// progress display, a stop signal that reaches a running merge (or one that
// has not begun), and what a merger kept of its merge.
#include "host.h"
#include "sample.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "corvane/Corvane.h"
#include "support/test_support.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"

using namespace corvane_host;

namespace {

// Captures what the host prints to a stream.
class Captured {
 public:
  // The stream keeps the addresses of buffer_ and size_ and writes through them at each flush and
  // at close, so a Captured has to stay where it was built while its stream is open.
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Closing comes first because fclose may still write to the buffer. The buffer that
    // open_memstream allocates is the caller's to free.
    if (file_) std::fclose(file_);
    std::free(buffer_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // buffer_ and size_ are current only after a flush, and a later write may move the buffer, so
    // the text is returned as a copy. The stream stays open, so text() can be called again.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // Declared before file_ on purpose: members are initialised in this order, and the initialisers
  // of buffer_ and size_ would otherwise overwrite what open_memstream had stored there.
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// A merger that reports 0, 25, 50, 75, 100 and checks its stop flag after
// each; it raises SIGINT itself once it has reported raiseAt, as a user's
// Ctrl-C would arrive. One that does not honour stops ignores stopMerge.
class SteppingMerger : public CMergeBase {
 public:
  // Differs from -1, which means no signal, and from the percents 0 to 100, so the comparison
  // inside the loop cannot match it.
  static constexpr int kBeforeStart = -2;
  explicit SteppingMerger(int result, int raiseAt = -1, bool honoursStop = true)
      : result_(result), raiseAt_(raiseAt), honoursStop_(honoursStop) {}
  int MergeAllData(std::string destination, std::string source) override {
    // Both paths are recorded before a signal can be raised. An empty destination_ therefore shows
    // that the merger was not called at all.
    destination_ = destination;
    source_ = source;
    if (raiseAt_ == kBeforeStart) raise(SIGINT);
    stop_.store(false);  // as every stoppable merge does when it starts
    for (int percent = 0; percent <= 100; percent += 25) {
      ReportProgress(percent);
      // Raised after the report, so the line for raiseAt is already out. Nothing runs between this
      // and the check below, so with raiseAt 50 the request must have arrived when raise returns,
      // or 75 would be reported too.
      if (percent == raiseAt_) raise(SIGINT);
      if (stop_.load()) return MERGE_ERR_ABORTED;
    }
    return result_;
  }
  void stopMerge() override {
    if (honoursStop_) stop_.store(true);
  }

  std::string destination_, source_;

 private:
  int result_;
  int raiseAt_;
  bool honoursStop_;
  // Atomic because stopMerge can be called while MergeAllData is in its loop reading the flag.
  std::atomic<bool> stop_{false};
};

// Words are matched whole and as text: "05" is refused although it equals 5 as a number, and so
// are a different case ("WhatsApp") and a mere prefix ("wechat-session").
TEST(HostKinds, ByNameOrCode) {
  const struct {
    const char* word;
    int type;  // 0: no kind
  } cases[] = {
      {"messages", 1}, {"1", 1},       {"whatsapp", 3},        {"3", 3},
      {"wechat", 4},   {"4", 4},       {"wechat-sessions", 5}, {"5", 5},
      {"2", 0},        {"0", 0},       {"6", 0},               {"-1", 0},
      {"", 0},         {"WhatsApp", 0}, {"wechat-session", 0}, {"05", 0},
  };
  for (const auto& c : cases) {
    const Kind* kind = FindKind(c.word);
    // A null kind is turned into 0, the value the table uses for no kind, so known and unknown
    // words go through one comparison.
    EXPECT_EQ(kind ? kind->type : 0, c.type) << c.word;
  }
  // A WeChat side is a message database and a contact database, hence two paths.
  EXPECT_EQ(FindKind("wechat")->pathsPerSide, 2);
  EXPECT_FALSE(FindKind("wechat-sessions")->stoppable);
}

TEST(HostResultWords, EveryCodeIsNamed) {
  const struct {
    int rc;
    const char* words;
  } cases[] = {
      {MERGE_OK, "merged"},
      {MERGE_ERR_PARAM, "empty or names no file"},
      {MERGE_ERR_ABORTED, "stopped"},
      {MERGE_ERR_FAILED, "internal failure"},
      {MERGE_ERR_SESSION_EXISTS, "chat sessions are all in the destination"},
      {MERGE_ERR_MESSAGE_EXISTS, "messages are all in the destination"},
      {MERGE_ERR_NOT_IN_SOURCE, "nothing in the source"},
      {MERGE_ERR_OPEN_SOURCE, "source database could not be opened"},
      {MERGE_ERR_OPEN_DEST, "destination database could not be opened"},
      {MERGE_ERR_NO_WORKING_COPY, "no working copy"},
      {1, "database error: SQL logic error"},
      {5, "database error: database is locked"},
      {13, "database error: database or disk is full"},
      {19, "database error: constraint failed"},
      {2067, "database error: constraint failed"},  // SQLITE_CONSTRAINT_UNIQUE
      {26, "database error: file is not a database"},
      {123456, "unknown result code"},
      {-7, "unknown result code"},
  };
  for (const auto& c : cases) {
    // Compared by substring, so the text around these words may change freely. An extended SQLite
    // code carries its primary code in the low byte: 2067 is 8 * 256 + 19, so it must read like
    // 19.
    EXPECT_NE(DescribeResult(c.rc).find(c.words), std::string::npos)
        << c.rc << ": " << DescribeResult(c.rc);
  }
}

// The codes --help lists for each kind are each named, in that kind's words.
TEST(HostResultWords, EachKindsCodesAreNamedInItsWords) {
  for (const Kind& kind : Kinds()) {
    // ASSERT, not EXPECT: front() on an empty list is undefined, so the test must end here if a
    // kind lists nothing.
    ASSERT_FALSE(ResultCodes(kind).empty()) << kind.name;
    EXPECT_EQ(ResultCodes(kind).front().code, MERGE_OK) << kind.name;
    for (const ResultWords& code : ResultCodes(kind)) {
      // A code that is listed for a kind but missing from its descriptions would show up here as
      // "unknown".
      EXPECT_EQ(DescribeResult(kind, code.code).find("unknown"), std::string::npos)
          << kind.name << " " << code.code;
    }
  }
  const Kind& wechat = *FindKind("wechat");
  // rfind with position 0 tests for a prefix. For WeChat this code can also mean a failure, so its
  // words must open with that, while WhatsApp's words for the same code must not mention failing.
  EXPECT_EQ(DescribeResult(wechat, MERGE_ERR_ABORTED).rfind("failed or stopped", 0), 0u);
  EXPECT_EQ(DescribeResult(*FindKind("whatsapp"), MERGE_ERR_ABORTED).find("failed"),
            std::string::npos);
  for (int code : {MERGE_ERR_OPEN_SOURCE, MERGE_ERR_OPEN_DEST}) {
    bool listed = false;
    for (const ResultWords& c : ResultCodes(wechat)) listed = listed || c.code == code;
    EXPECT_TRUE(listed) << code;
  }
}

// What --help says of a code is what the merger means by it: each merge
// below fails, and the words listed for the code it returns name the cause.
TEST(HostResultWords, TheListedWordsNameWhatTheMergerReturnedFor) {
  corvane_test::TempDir dir;
  const std::string sessions = dir.file("session.db"), whatsapp = dir.file("ChatStorage.sqlite");
  // An empty but valid session list. It is the good destination of the wechat-sessions cases and
  // the file of the wrong kind in two of the whatsapp cases.
  ASSERT_TRUE(corvane_test::ExecSql(sessions, corvane_test::kSessionTable));
  ASSERT_TRUE(corvane_test::ExecSql(dir.file("other.db"), "create table t(x);"));
  // The table has the right name but just two of its columns, so the merge gets past the table's
  // existence and fails on a missing column.
  ASSERT_TRUE(corvane_test::ExecSql(dir.file("short.db"),
                                    "create table SessionAbstract(UsrName text, CreateTime integer);"));
  std::FILE* text = std::fopen(dir.file("text.db").c_str(), "w");
  ASSERT_NE(text, nullptr);
  std::fputs("only some text, not a database", text);
  std::fclose(text);
  // A folder at the path exists, unlike missing.db, yet cannot be opened as a database.
  ASSERT_EQ(mkdir(dir.file("folder.db").c_str(), 0700), 0);
  // The generators return an empty string on success, so comparing with "" also prints whatever
  // they return otherwise.
  ASSERT_EQ(corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(),
                                                   whatsapp, dir.file("source.sqlite")),
            "");
  const struct {
    const char* kind;
    std::string destination, source;
    const char* listed;  // part of the words --help gives for the code returned
  } cases[] = {
      {"wechat-sessions", sessions, dir.file("other.db"), "no table SessionAbstract"},
      {"wechat-sessions", sessions, dir.file("short.db"), "without a column"},
      {"wechat-sessions", sessions, dir.file("folder.db"), "a folder"},
      {"wechat-sessions", sessions, dir.file("text.db"), "not a database"},
      {"whatsapp", whatsapp, sessions, "of another kind"},
      {"whatsapp", sessions, dir.file("source.sqlite"), "of another kind"},
      {"whatsapp", whatsapp, dir.file("folder.db"), "a folder"},
      {"whatsapp", whatsapp, dir.file("text.db"), "not a database"},
      {"whatsapp", whatsapp, dir.file("missing.db"), "does not exist"},
  };
  for (const auto& c : cases) {
    const Kind& kind = *FindKind(c.kind);
    // The merger is called directly and not through RunMerge, so rc is its own code, untouched by
    // the host.
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(kind.type));
    const int rc = merger->MergeAllData(c.destination, c.source);
    // This text stays when the code is not in the kind's list, which tells an unlisted code from
    // one listed with the wrong words.
    std::string words = "(not listed)";
    for (const ResultWords& listed : ResultCodes(kind)) {
      if (listed.code == rc) words = listed.words;
    }
    EXPECT_NE(words.find(c.listed), std::string::npos)
        << c.kind << " " << c.destination << " " << c.source << ": result " << rc << ", listed as "
        << words;
  }
}

// A source in rollback-journal mode that its app commits to during the merge
// fails it with 5; the words --help lists for 5 say so, not only a lock.
TEST(HostResultWords, BusyIsListedForASourceWrittenDuringTheMerge) {
  corvane_test::TempDir dir;
  const std::string dest = dir.file("ChatStorage.sqlite"), source = dir.file("source.sqlite");
  ASSERT_EQ(corvane_storegen::GenerateWhatsAppPair(corvane_storegen::WhatsAppGenParams::Small(), dest,
                                                   source),
            "");
  const corvane_storegen::WeChatPairFiles wc = corvane_storegen::WeChatPairLayout(dir.file("wc"));
  ASSERT_EQ(corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), wc), "");
  struct Writer {
    std::string file, sql;
    bool done = false;
    static void Call(int percent, void* context) {
      auto* w = static_cast<Writer*>(context);
      // Called at each progress report. Reports below 30 are passed over, and done is set by a
      // write that succeeded, so a write that fails is tried again at the next report.
      if (percent < 30 || w->done) return;  // the source is open and partly read
      w->done = corvane_test::ExecSql(w->file, w->sql);
    }
  };
  const struct {
    const char* kind;
    // written is kept apart from source because a WeChat source is two paths joined in one string,
    // while the write goes to its contact database alone.
    std::string destination, source, written;
    const char* sql;
  } cases[] = {
      {"whatsapp", dest, source, source, "update ZWAMESSAGE set ZTEXT = 'edited' where Z_PK = 1"},
      {"wechat", wc.DestinationPair(), wc.SourcePair(),
       wc.sourceContacts, "insert into Friend(userName, type) values('wxid_late', 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // In WAL mode a reader keeps its snapshot while another connection commits, so the write would
    // not disturb the merge. Rollback-journal mode is what makes the conflict possible.
    ASSERT_TRUE(corvane_test::ExecSql(c.written, "pragma journal_mode = delete"));
    const Kind& kind = *FindKind(c.kind);
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(kind.type));
    Writer writer{c.written, c.sql};
    // The merger gets a plain pointer to writer, so writer has to live until MergeAllData has
    // returned.
    merger->setCallBack(&Writer::Call, &writer);
    testing::internal::CaptureStdout();  // the WeChat merger's own lines
    const int rc = merger->MergeAllData(c.destination, c.source);
    testing::internal::GetCapturedStdout();
    // Checked before rc: if the write did not take place, the result says nothing about a source
    // changed during the merge.
    ASSERT_TRUE(writer.done);
    ASSERT_EQ(rc, SQLITE_BUSY) << merger->LastMergeError();
    std::string words = "(not listed)";
    for (const ResultWords& listed : ResultCodes(kind)) {
      if (listed.code == rc) words = listed.words;
    }
    EXPECT_NE(words.find("wrote to"), std::string::npos) << words;
  }
}

TEST(HostPaths, MadeAbsoluteLexically) {
  // With a null buffer getcwd allocates the result itself, which is why it is released with free.
  char* cwdBuffer = getcwd(nullptr, 0);
  ASSERT_NE(cwdBuffer, nullptr);
  const std::string cwd = cwdBuffer;
  std::free(cwdBuffer);
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},  // stays empty so the merger reports it
      {"/a/b.db", "/a/b.db"},
      {"/a//b/./c.db", "/a/b/c.db"},
      {"/", "/"},
      {"x.db", cwd + "/x.db"},
      {"./d/x.db", cwd + "/d/x.db"},
      {"../x.db", cwd + "/../x.db"},
      {"dir/", cwd + "/dir"},
  };
  for (const auto& c : cases) {
    // An empty optional differs from an empty string: "" in gives "" out with a value present. No
    // file has to exist at these paths, and ".." is kept, since dropping it together with the
    // folder before it could name another file when that folder is a symbolic link.
    const std::optional<std::string> out = AbsolutePath(c.in);
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
  }
  // Each side reaches MergeAllData as one string, so the two WeChat paths are joined with "^#^#".
  EXPECT_EQ(JoinWeChatPaths("/a/MM.sqlite", "/a/WCDB_Contact.sqlite"),
            "/a/MM.sqlite^#^#/a/WCDB_Contact.sqlite");
}

TEST(HostRun, PlainProgressAndOutcome) {
  const struct {
    int result;
    int exitStatus;
    const char* outcome;
  } cases[] = {
      {MERGE_OK, EXIT_MERGED, "whatsapp: result 0, merged"},
      {MERGE_ERR_PARAM, EXIT_MERGE_FAILED, "whatsapp: result 10001, a path is empty"},
      {19, EXIT_MERGE_FAILED, "whatsapp: result 19, database error: constraint failed"},
      {MERGE_ERR_ABORTED, EXIT_MERGE_FAILED, "whatsapp: result 10005, stopped"},
  };
  for (const auto& c : cases) {
    // No signal is raised in these runs. A merger that returns MERGE_ERR_ABORTED by itself
    // therefore counts as failed, not as stopped: EXIT_STOPPED needs a signal as well as the code.
    SteppingMerger merger(c.result);
    Captured progress, result;
    // result serves as both the output and the error stream, so the outcome is found in one text
    // whichever stream it goes to.
    EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d/ChatStorage.sqlite", "/s/ChatStorage.sqlite",
                       ProgressStyle::Plain, progress.file(), result.file(), result.file(), &merger),
              c.exitStatus);
    EXPECT_EQ(progress.text(),
              "progress 0%\nprogress 25%\nprogress 50%\nprogress 75%\nprogress 100%\n");
    // The outcome, and after a merge that says it merged, what the
    // destination gained: nothing can be counted at these made-up paths.
    const std::string text = result.text();
    EXPECT_EQ(text.rfind(c.outcome, 0), 0u) << text;
    // What follows the first line. Were there no newline, npos + 1 would wrap to 0 and second
    // would be the whole text, which matches neither expectation.
    const std::string second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second, c.result == MERGE_OK
                          ? "whatsapp: what the destination gained cannot be told: "
                            "/d/ChatStorage.sqlite: unable to open database file\n"
                          : "")
        << text;
    EXPECT_EQ(merger.destination_, "/d/ChatStorage.sqlite");
    EXPECT_EQ(merger.source_, "/s/ChatStorage.sqlite");
  }
}

TEST(HostRun, BarRedrawsOneLine) {
  SteppingMerger merger(MERGE_OK);
  Captured progress, result;
  RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::Bar, progress.file(), result.file(),
           result.file(), &merger);
  const std::string bar = progress.text();
  // The bar has 40 cells, so 25% fills 10 and leaves 30 dots. The percent is padded to three
  // places, which keeps each redraw the same length and lets it cover the one before.
  EXPECT_NE(bar.find("\r[##########..............................]  25%"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\r[########################################] 100%\n"), std::string::npos)
      << bar;
  // The first newline is also the last character, so the redraws before 100% rely on "\r" alone.
  EXPECT_EQ(bar.find('\n'), bar.size() - 1);
}

TEST(HostRun, CtrlCStopsTheMerge) {
  struct sigaction before = {};
  // A null new action makes sigaction read the current handler without changing it.
  sigaction(SIGINT, nullptr, &before);

  SteppingMerger merger(MERGE_OK, /*raiseAt=*/50);
  Captured progress, result;
  EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::Plain, progress.file(),
                     result.file(), result.file(), &merger),
            EXIT_STOPPED);
  // The merger was built to return MERGE_OK, so the missing 75 and 100 show that it left through
  // its stop check.
  EXPECT_EQ(progress.text(), "progress 0%\nprogress 25%\nprogress 50%\n");
  EXPECT_EQ(result.text(),
            "whatsapp: stopped at your request (result 10005): the destination was left as it "
            "was\n");

  // The host's handler is gone once the merge has ended.
  struct sigaction after = {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(HostRun, CtrlCJustBeforeTheMergeClearedItsFlagStillStopsIt) {
  // The signal comes inside MergeAllData but before the flag is cleared, so a stop asked for once
  // would be wiped out. The host has to ask again before the check that follows the 0% report, or
  // all five lines would appear and the merge would succeed.
  SteppingMerger merger(MERGE_OK, SteppingMerger::kBeforeStart);
  Captured progress, result;
  EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::Plain, progress.file(),
                     result.file(), result.file(), &merger),
            EXIT_STOPPED);
  EXPECT_EQ(progress.text(), "progress 0%\n");
}

TEST(HostRun, CtrlCTooLateForAMergeThatCannotStop) {
  // The session list ignores stopMerge; a merge that then ends with 0 is a
  // success, and the outcome says the request came too late.
  SteppingMerger merger(MERGE_OK, /*raiseAt=*/50, /*honoursStop=*/false);
  Captured progress, result;
  EXPECT_EQ(RunMerge(*FindKind("wechat-sessions"), "/d", "/s", ProgressStyle::None,
                     progress.file(), result.file(), result.file(), &merger),
            EXIT_MERGED);
  // The merger still reports its five percents; ProgressStyle::None keeps them off the stream.
  EXPECT_EQ(progress.text(), "");
  EXPECT_NE(result.text().find("result 0, merged"), std::string::npos);
  EXPECT_NE(result.text().find("too late"), std::string::npos);
}

// A merger that keeps a reason for its failure, or counts the source rows
// the destination refused, as the library's do.
class NotingMerger : public CMergeBase {
 public:
  explicit NotingMerger(int result) : result_(result) {}
  int MergeAllData(std::string, std::string) override {
    // Clears first, so that notes from an earlier run of the same merger cannot be reported as
    // this run's.
    ClearMergeNotes();
    if (result_ != MERGE_OK) {
      NoteMergeError("the source has no table ZWAMESSAGE");
    } else {
      // Noted in the opposite order to the expected outcome, which names ZWAMEDIAITEM first and
      // adds the counts: 2 + 1 = 3.
      NoteRefusedRows("ZWAMESSAGE", 2);
      NoteRefusedRows("ZWAMEDIAITEM", 1);
    }
    return result_;
  }

 private:
  int result_;
};

TEST(HostRun, TheMergersReasonGoesToStandardErrorAndRefusedRowsBesideTheGain) {
  {
    NotingMerger merger(SQLITE_ERROR);
    // Three separate streams here, since the test is about which of them each line goes to.
    Captured progress, result, error;
    EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::None, progress.file(),
                       result.file(), error.file(), &merger),
              EXIT_MERGE_FAILED);
    EXPECT_EQ(error.text(), "whatsapp: result 1, database error: SQL logic error (the source has "
                            "no table ZWAMESSAGE)\n");
    EXPECT_EQ(result.text(), "");  // nothing can be counted at the made-up path
  }
  {
    NotingMerger merger(MERGE_OK);
    Captured progress, result, error;
    EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::None, progress.file(),
                       result.file(), error.file(), &merger),
              EXIT_MERGED);
    EXPECT_EQ(error.text(), "");
    const std::string text = result.text();
    // The refused rows come on the last "whatsapp: " line, after the outcome and the gain. If no
    // such line existed, rfind would give npos and substr would throw.
    EXPECT_EQ(text.substr(text.rfind("whatsapp: ")),
              "whatsapp: the destination refused 3 source rows: 1 of ZWAMEDIAITEM, 2 of "
              "ZWAMESSAGE\n")
        << text;
  }
}

// A SIGTERM that comes before the merge (while the command line checks or
// counts the files) keeps it from starting: the merger is never called.
TEST(HostRun, ASignalBeforeTheMergeKeepsItFromStarting) {
  struct sigaction before = {};
  sigaction(SIGTERM, nullptr, &before);
  SteppingMerger merger(MERGE_OK);
  Captured progress, result, error;
  {
    // Must exist before the raise: the default action of SIGTERM would end the whole test program.
    // The inner block ends its life before the handler is compared below.
    StopSignals signals;
    raise(SIGTERM);
    // The signal is remembered after its handler has returned, which is how RunMerge can still
    // learn of it.
    EXPECT_EQ(StopSignal(), SIGTERM);
    EXPECT_EQ(RunMerge(*FindKind("whatsapp"), "/d", "/s", ProgressStyle::Plain, progress.file(),
                       result.file(), error.file(), &merger),
              StoppedStatus(SIGTERM));
  }
  // 128 plus the signal's number, as shells report it: 128 + 15 = 143.
  EXPECT_EQ(StoppedStatus(SIGTERM), 143);
  EXPECT_EQ(merger.destination_, "");
  EXPECT_EQ(progress.text(), "");
  EXPECT_EQ(result.text(), "whatsapp: stopped at your request before the merge began: the "
                           "destination was left as it was\n");
  struct sigaction after = {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Ctrl-C during the sample run ends it with the stopped merge: the samples
// after it are neither made nor merged.
TEST(HostSample, AStopEndsTheSampleRun) {
  corvane_test::TempDir dir;
  Captured progress, out;
  int status = -1;
  {
    StopSignals signals;
    // Raised before the run starts, so the first sample is announced and its merge is then
    // stopped, which makes the expected count 1 and not 0.
    raise(SIGINT);
    status = RunSamples(dir.path(), ProgressStyle::None, progress.file(), out.file());
  }
  EXPECT_EQ(status, StoppedStatus(SIGINT));
  const std::string text = out.text();
  size_t samples = 0;
  // Counts the sample headings; searching again from at + 1 steps past the match just found.
  for (size_t at = text.find("Sample: "); at != std::string::npos; at = text.find("Sample: ", at + 1)) {
    ++samples;
  }
  EXPECT_EQ(samples, 1u) << text;
  EXPECT_NE(text.find("stopped at your request"), std::string::npos) << text;
}

// A merge whose copy back fails (the destination was removed meanwhile): the
// outcome says why, naming the file.
class InterruptedMerger : public CMergeBase {
 public:
  int MergeAllData(std::string destination, std::string) override {
    // Makes the working copy and sets destDBtempPath, which stays empty when there is no copy to
    // work on.
    CreateDestDBtempPath(destination);
    if (destDBtempPath.empty()) return MERGE_ERR_PARAM;
    corvane_test::ExecSql(destDBtempPath, "insert into t values ('merged')");
    // The removal has to fall between making the copy and copying it back: earlier there would be
    // nothing to copy, later the copy back would already have succeeded.
    std::remove(destination.c_str());
    CoverDestDB(destination);
    RemoveDestDBtempPath();
    // Read after the working copy is removed, so the result of CoverDestDB has to outlast that
    // cleanup. The test below expects 14, SQLite's code for a file it cannot open.
    return LastCoverResult();
  }
};

TEST(HostRun, AFailedCopyBackIsExplained) {
  corvane_test::TempDir dir;
  const std::string dest = dir.file("ChatStorage.sqlite");
  // Gives the merger a real database to copy, with the table t that it inserts into.
  ASSERT_TRUE(corvane_test::ExecSql(dest, "create table t(v text);"));
  InterruptedMerger merger;
  Captured progress, result;
  EXPECT_EQ(RunMerge(*FindKind("whatsapp"), dest, dir.file("source.sqlite"), ProgressStyle::None,
                     progress.file(), result.file(), result.file(), &merger),
            EXIT_MERGE_FAILED);
  const std::string text = result.text();
  // Takes the first line with its newline. Without a newline, npos + 1 wraps to 0 and the
  // comparison fails against an empty string.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "whatsapp: result 14, database error: unable to open database file: the destination " +
                dest + " is gone; it is not made again\n");
  // A failed copy back must not leave a new file where the destination was removed.
  EXPECT_FALSE(corvane_test::FileExists(dest));
}

}  // namespace
