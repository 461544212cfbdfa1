// The stores and operations the conformance suite runs every merger on: a
// pair of each app made once per test program by the store generators (real
// schemas, a real phone's shape) and copied for each case, the operations
// each merger offers with arguments chosen from that pair, a rendering of a
// whole destination for one-assertion comparisons, and a progress probe that
// acts at the n-th report.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/Corvane.h"
#include "support/test_support.h"

namespace conformance {

enum class Op { kWhole, kMessage, kChat, kData };
enum class Journal { kRollback, kWal };

const char* OpName(Op op);
const char* JournalName(Journal journal);

// One merger and one of its operations, with what a run of it reports.
struct OpCase {
  int type;
  Op op;
  // Every progress value an uninterrupted run reports, in order.
  std::vector<int> progress;
  // A stop asked for at one of these values is seen only after the reports
  // listed with it.
  std::map<int, std::vector<int>> seenAfter;
  // A stop asked for at this value or later comes after the commit: it is
  // passed over and the merge succeeds. Past the last value: none is.
  int ignoredFrom;
};
std::string CaseName(const OpCase& c);
// How gtest prints them (and so how ctest names the cases).
void PrintTo(const OpCase& c, std::ostream* os);
void PrintTo(Journal journal, std::ostream* os);

// Every merger's operations (the session list: its whole merge only).
const std::vector<OpCase>& AllOperations();
// The operations that report progress (and so can be stopped from it).
std::vector<OpCase> SteppedOperations();
// Every operation but the host-built iOS Messages message, which carries no
// key of the host's: the merge gives it a new guid, so each call adds one.
std::vector<OpCase> RepeatableOperations();
// The whole merges of the four mergers.
std::vector<OpCase> WholeMerges();
// Each merger's whole merge and one finer merge of it: iOS Messages' and
// WhatsApp's chat, WeChat's message.
std::vector<OpCase> WholeAndOneFinerMerges();

// A destination and a source of one app in a fresh folder: copies of the
// generated pair, both in the journal mode asked for.
class Stores {
 public:
  Stores(int type, Journal journal);
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  const corvane_test::TempDir& dir() const { return dir_; }
  // The arguments as the merger takes them (a WeChat pair joined by "^#^#").
  const std::string& dest() const { return dest_; }
  const std::string& source() const { return source_; }
  // The destination's database files, and the folder that holds them.
  const std::vector<std::string>& destFiles() const { return destFiles_; }
  std::string destFolder() const;

  // Runs op of this app on these stores with the arguments chosen for it.
  int Run(CMergeBase& merger, Op op) const;
  int Run(CMergeBase& merger, Op op, const std::string& dest, const std::string& source) const;

  // Every destination file rendered as text: its schema, its rows (the
  // counters of sqlite_sequence included), one block per file.
  // After op, the random guids a host-built iOS Messages message and its
  // chat get are shown as "<uuid>".
  std::string Render(Op op = Op::kWhole) const;
  // Each destination file rendered on its own.
  std::vector<std::string> RenderFiles(Op op = Op::kWhole) const;
  // Other destination files (a copy's) rendered as RenderFiles() renders.
  std::vector<std::string> RenderPaths(const std::vector<std::string>& files, Op op = Op::kWhole) const;
  // "ok" when every destination file passes integrity_check, else what it says.
  std::string Integrity() const;
  // Every file and folder under this case's folder, relative to it.
  std::set<std::string> Listing() const;
  // The entries of Listing() beyond before that are not SQLite's own side
  // files (-journal, -wal, -shm) of a database that was there (a killed
  // reader leaves a source's, a killed writer the destination's).
  std::vector<std::string> LeftBeyond(const std::set<std::string>& before) const;

  // A statement another program could run on the destination: one row of
  // its own, and a query counting it.
  std::string WriterSql() const;
  std::string WriterRowCount() const;
  // The destination file WriterSql() is for.
  std::string writerFile() const;

  // The same destination at other names in this folder, for a second
  // merge beside the first: copies of every destination file with prefix
  // in front of their names; returns the argument naming them.
  std::string CopyDestination(const std::string& prefix) const;
  std::vector<std::string> FilesOf(const std::string& destArg) const;
  // A copy of the source's whole folder beside it (its name + suffix);
  // returns the argument naming the copy.
  std::string CopySource(const std::string& suffix) const;

  int type() const { return type_; }

 private:
  int type_;
  corvane_test::TempDir dir_;
  std::string dest_, source_;
  std::vector<std::string> destFiles_;
};

// The texts the finer merges of type choose by (message and chat keys,
// WeChat conversations and a message's text): a test that rewrites a pair's
// texts leaves these as they are.
std::vector<std::string> ChosenTexts(int type);

// A merger of type, owned.
std::unique_ptr<CMergeBase> NewMerger(int type);

// What the generated pair merges to, and what merging the same source again
// answers: computed once per test program for each app, operation and
// journal mode.
struct Outcome {
  int firstResult = -99999;
  std::string merged;                 // Render() after the operation
  std::vector<std::string> mergedFiles;
  int againResult = -99999;           // the same operation run a second time
};
const Outcome& ExpectedOutcome(int type, Op op, Journal journal);

// A progress callback that records every report and runs an action at the
// n-th (0-based) one.
struct Probe {
  CMergeBase* merger = nullptr;
  int at = -1;
  std::function<void()> action;
  std::vector<int> values;

  void Attach(CMergeBase* m) {
    merger = m;
    m->setCallBack(&Probe::Call, this);
  }
  static void Call(int percent, void* context) {
    auto* self = static_cast<Probe*>(context);
    self->values.push_back(percent);
    if (static_cast<int>(self->values.size()) - 1 == self->at && self->action) self->action();
  }
};

// Whether two renderings are the same; when not, the first lines that differ.
testing::AssertionResult SameRendering(const std::string& expected, const std::string& actual);
// The same for renderings of several files, file by file.
testing::AssertionResult SameRenderings(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& actual);

// Every file under folder with its bytes, and what differs between two such.
std::map<std::string, std::string> FilesUnder(const std::string& folder);
std::vector<std::string> ChangedFiles(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after);

// Runs sql on path in a connection of its own that waits at most waitMs for
// a lock; the SQLite code of the first failure, or SQLITE_OK.
int ExecOther(const std::string& path, const std::string& sql, int waitMs);

}  // namespace conformance
