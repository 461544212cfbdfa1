// The WeChat pair (messages and contacts, two files) with another program
// at one of its files. Where either file is in WAL mode the two commit one
// after the other, messages first: another program may write the messages
// between the two commits, hold the contacts alone, or outlive a merge
// killed between them; its rows are kept, and the next merge ends where an
// undisturbed one ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/conformance_stores.h"
#include "support/other_process.h"
#include "wechat_gen.h"

using namespace conformance;
using corvane_test::ExecSql;
using corvane_test::Forked;
using corvane_test::Now;
using corvane_test::OtherProgram;
using corvane_test::QueryInt;

namespace {

constexpr size_t kMessages = 0, kContacts = 1;

std::string RealPath(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Runs onCommit as any connection of this process begins to commit, with
// the file it commits, while it lives.
struct CommitWatch {
  static std::function<void(const std::string&)>& Action() {
    static std::function<void(const std::string&)> action;
    return action;
  }
  static int Hook(void* db) {
    const char* name = sqlite3_db_filename(static_cast<sqlite3*>(db), "main");
    if (Action() && name) Action()(RealPath(name));
    return 0;
  }
  static int OnConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(db, &CommitWatch::Hook, db);
    return SQLITE_OK;
  }
  explicit CommitWatch(std::function<void(const std::string&)> onCommit) {
    Action() = std::move(onCommit);
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&CommitWatch::OnConnection));
  }
  ~CommitWatch() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&CommitWatch::OnConnection));
    Action() = nullptr;
  }
};

// The pair with each file in the mode asked for.
void SetModes(const Stores& s, Journal messages, Journal contacts) {
  const auto mode = [](Journal j) {
    return j == Journal::kWal ? "pragma journal_mode=wal" : "pragma journal_mode=delete";
  };
  const std::vector<std::string> source = s.FilesOf(s.source());
  ExecSql(s.destFiles()[kMessages], mode(messages));
  ExecSql(source[kMessages], mode(messages));
  ExecSql(s.destFiles()[kContacts], mode(contacts));
  ExecSql(source[kContacts], mode(contacts));
}

// The rows another program adds: a message to a conversation the merge
// writes, and a contact.
std::string MessageTable() { return "\"Chat_" + corvane_storegen::Md5Hex(ChosenTexts(MERGE_TYPE_WECHAT)[0]) + "\""; }
std::string OtherMessage() {
  return "insert into " + MessageTable() +
         " (MesSvrID, CreateTime, Message, Status, Type, Des) values (987654321, 1900000000, "
         "'written by another program', 2, 1, 0)";
}
std::string OtherMessageCount() {
  return "select count(*) from " + MessageTable() + " where Message = 'written by another program'";
}

// A file's rendering with its lines sorted: rows another program added
// before the merge's own stand elsewhere, and hold the same.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The merged pair with the other program's rows added after the merge.
std::vector<std::string> MergedWithOthersRows(Journal messages, Journal contacts, bool message, bool contact) {
  Stores s(MERGE_TYPE_WECHAT, Journal::kWal);
  SetModes(s, messages, contacts);
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole));
  if (message) ExecSql(s.destFiles()[kMessages], OtherMessage());
  if (contact) ExecSql(s.destFiles()[kContacts], s.WriterSql());
  return s.RenderFiles();
}

struct Modes {
  Journal messages, contacts;
};
std::string ModesName(const testing::TestParamInfo<Modes>& info) {
  return std::string("Messages") + JournalName(info.param.messages) + "_Contacts" + JournalName(info.param.contacts);
}

class PairApart : public testing::TestWithParam<Modes> {};

// Another program commits a message between the pair's two commits: the
// merge succeeds, the message stays, and merging again changes nothing.
TEST_P(PairApart, AWriteToTheMessagesBetweenTheTwoCommitsIsKept) {
  const Modes m = GetParam();
  const std::vector<std::string> expected = MergedWithOthersRows(m.messages, m.contacts, true, false);
  OtherProgram app;
  Stores s(MERGE_TYPE_WECHAT, Journal::kWal);
  SetModes(s, m.messages, m.contacts);
  const auto listing = s.Listing();
  ASSERT_EQ(SQLITE_OK, app.Open(0, s.destFiles()[kMessages], 2000));
  const std::string contacts = RealPath(s.destFiles()[kContacts]);
  int written = -1;
  {
    CommitWatch watch([&](const std::string& file) {
      if (file == contacts && written == -1) written = app.Exec(0, OtherMessage());
    });
    EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole));
  }
  app.Close(0);
  EXPECT_EQ(SQLITE_OK, written) << "the messages stayed locked after their commit";
  EXPECT_EQ(1, QueryInt(s.destFiles()[kMessages], OtherMessageCount()));
  EXPECT_TRUE(SameRenderings(expected, s.RenderFiles()));
  const int again = s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole);
  EXPECT_EQ(MERGE_OK, again);
  EXPECT_TRUE(SameRenderings(expected, s.RenderFiles())) << "merging again";
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
}

// A merge killed between the two commits (the messages committed, the
// contacts' write lock still held), then another program writes to both
// files, then the next merge: the other program's rows are all there, and
// the pair ends as an undisturbed merge with those rows ends.
TEST_P(PairApart, AKillBetweenTheCommitsThenAnotherProgramThenTheNextMerge) {
  const Modes m = GetParam();
  const std::vector<std::string> expected = MergedWithOthersRows(m.messages, m.contacts, true, true);
  const std::vector<std::string> unmerged = [&] {
    Stores s(MERGE_TYPE_WECHAT, Journal::kWal);
    SetModes(s, m.messages, m.contacts);
    return s.RenderFiles();
  }();
  Stores s(MERGE_TYPE_WECHAT, Journal::kWal);
  SetModes(s, m.messages, m.contacts);
  const auto listing = s.Listing();
  const std::string contacts = RealPath(s.destFiles()[kContacts]);
  Forked killed([&] {
    CommitWatch watch([&](const std::string& file) {
      if (file == contacts) raise(SIGKILL);
    });
    return s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole);
  });
  EXPECT_EQ(Forked::kDied, killed.Wait(30)) << "the merge was not killed between its commits";
  const std::vector<std::string> left = s.RenderFiles();
  EXPECT_NE(unmerged[kMessages], left[kMessages]) << "the messages were not committed first";
  EXPECT_TRUE(SameRendering(unmerged[kContacts], left[kContacts]));
  {
    OtherProgram app;
    ASSERT_EQ(SQLITE_OK, app.Open(0, s.destFiles()[kMessages], 2000));
    ASSERT_EQ(SQLITE_OK, app.Open(1, s.destFiles()[kContacts], 2000));
    EXPECT_EQ(SQLITE_OK, app.Exec(0, OtherMessage()));
    EXPECT_EQ(SQLITE_OK, app.Exec(1, s.WriterSql()));
  }
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole));
  EXPECT_EQ(1, QueryInt(s.destFiles()[kMessages], OtherMessageCount()));
  EXPECT_EQ(1, QueryInt(s.destFiles()[kContacts], s.WriterRowCount()));
  const std::vector<std::string> now = s.RenderFiles();
  for (size_t f = 0; f < now.size(); ++f) {
    EXPECT_TRUE(SameRendering(SortedLines(expected[f]), SortedLines(now[f]))) << s.destFiles()[f];
  }
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
}

// Another program reads the contacts alone across the commit. A WAL
// contacts file lets the commit through. A rollback-journal one keeps its
// commit waiting the busy timeout, which then fails with 5: the messages,
// committed first, are merged (when they commit apart), the contacts old;
// the next merge, once the reader is gone, ends merged.
TEST_P(PairApart, AReaderOfTheContactsAloneAcrossTheCommits) {
  const Modes m = GetParam();
  if (m.contacts == Journal::kRollback && !std::getenv("CORVANE_CONCURRENT_ALL"))
    GTEST_SKIP() << "waits the busy timeout: set CORVANE_CONCURRENT_ALL to run it";
  const std::vector<std::string> expected = MergedWithOthersRows(m.messages, m.contacts, false, false);
  OtherProgram reader;
  Stores s(MERGE_TYPE_WECHAT, Journal::kWal);
  SetModes(s, m.messages, m.contacts);
  const std::vector<std::string> before = s.RenderFiles();
  const auto listing = s.Listing();
  ASSERT_EQ(SQLITE_OK, reader.Open(0, s.destFiles()[kContacts], 50));
  ASSERT_EQ(SQLITE_OK, reader.Exec(0, "begin"));
  ASSERT_GT(reader.Int(0, "select count(*) from Friend"), 0);
  auto merger = NewMerger(MERGE_TYPE_WECHAT);
  const double start = Now();
  const int rc = s.Run(*merger, Op::kWhole);
  const double seconds = Now() - start;
  EXPECT_LT(seconds, 9.0);
  const std::vector<std::string> now = s.RenderFiles();
  if (m.contacts == Journal::kWal) {
    EXPECT_EQ(MERGE_OK, rc) << merger->LastMergeError();
    EXPECT_TRUE(SameRenderings(expected, now));
  } else {
    EXPECT_EQ(SQLITE_BUSY, rc) << merger->LastMergeError();
    EXPECT_GT(seconds, 4.5);
    EXPECT_TRUE(SameRendering(expected[kMessages], now[kMessages]));
    EXPECT_TRUE(SameRendering(before[kContacts], now[kContacts]));
  }
  EXPECT_EQ(SQLITE_OK, reader.Exec(0, "commit"));
  reader.Close(0);
  EXPECT_EQ(MERGE_OK, s.Run(*NewMerger(MERGE_TYPE_WECHAT), Op::kWhole));
  EXPECT_TRUE(SameRenderings(expected, s.RenderFiles())) << "the next merge";
  EXPECT_EQ("ok", s.Integrity());
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
}

// The modes in which the two files commit apart.
INSTANTIATE_TEST_SUITE_P(CommittedApart, PairApart,
                         testing::Values(Modes{Journal::kWal, Journal::kWal}, Modes{Journal::kWal, Journal::kRollback},
                                         Modes{Journal::kRollback, Journal::kWal}),
                         ModesName);

}  // namespace
