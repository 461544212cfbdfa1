// The interface's working-copy operations with every SQLite allocation and
// file operation failing in turn (the faults and sweeps of sweep.h), on each
// app's real-schema destination in both journal modes. Each run is held to
// what docs/working-copy.md promises:
//   - CreateDestDBtempPath: a result of 0 with a copy of each destination
//     file holding exactly its rows, or another result with its reason and
//     no copy, no folder, nothing left (a WeChat pair: both copies or
//     neither); the destination keeps its rows; the next copy succeeds;
//   - CoverDestDB: a result of 0 with the destination holding the copy's
//     rows, or another one with its reason and the destination as it was
//     (a WeChat pair may end with its messages put back and its contacts
//     old); the copy keeps its rows; the next copy back succeeds;
//   - RemoveDestDBtempPath: no copy, no folder made for it, left;
// and for all three no crash, sanitizer report or hang, and every file and
// byte of SQLite's memory given back once the merger is gone.
// A short read is a file that ends before SQLite expected: the backup API
// copies the zeros it reads there as a page like any other (it does not
// parse what it copies), so after one only the failures are held to the
// rows; a copy made or put back that way is as damaged as the file read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/frame/WorkingCopy.h"
#include "merge/injection/fault_layer.h"
#include "merge/injection/sweep.h"
#include "support/conformance_stores.h"

using namespace conformance;
using namespace injection;

namespace {

const bool kInstalled = fault_layer::Installed();

enum class CopyOp { kCreate, kCover, kRemove };

const char* CopyOpName(CopyOp op) {
  switch (op) {
    case CopyOp::kCreate: return "CreateDestDBtempPath";
    case CopyOp::kCover: return "CoverDestDB";
    case CopyOp::kRemove: return "RemoveDestDBtempPath";
  }
  return "?";
}

// The working copy of each destination file: "temp/<name>" beside it.
std::vector<std::string> CopyFiles(const Stores& s) {
  std::vector<std::string> out;
  for (const std::string& f : s.destFiles()) {
    std::string folder, file;
    EXPECT_TRUE(corvane::WorkingCopyPaths(f, &folder, &file)) << f;
    out.push_back(file);
  }
  return out;
}

int CopiesPresent(const std::vector<std::string>& copies) {
  int n = 0;
  for (const std::string& c : copies) n += corvane_test::FileExists(c);
  return n;
}

std::string Integrity(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    const std::string said = corvane_test::DumpQuery(f, "pragma integrity_check");
    if (said != "integrity_check='ok'\n") out += f + ": " + said;
  }
  return out.empty() ? "ok" : out;
}

// Rows of its own in each copy, over several pages, so that putting the
// copy back has something to write.
void ChangeCopies(const std::vector<std::string>& copies) {
  for (const std::string& c : copies) {
    ASSERT_TRUE(corvane_test::ExecSql(
        c, "create table injected_probe(i integer primary key, t text);"
           "with recursive n(i) as (select 1 union all select i+1 from n where i<60)"
           " insert into injected_probe select i, printf('%.*c', 300 + i, 'x') from n"));
  }
}

// One operation of the working copy on a fresh destination, the fault arm
// sets up met by that operation alone; counts (when not null) gets the
// calls of every kind the operation made.
Reach CopyOpUnderFault(int type, Journal journal, CopyOp op, const std::function<void()>& arm,
                       bool readsTrusted, std::vector<long>* counts = nullptr) {
  Stores s(type, journal);
  const std::vector<std::string> copies = CopyFiles(s);
  const std::vector<std::string> before = s.RenderFiles();
  const auto listing = s.Listing();
  const auto tmpBefore = TmpListing();
  const sqlite3_int64 memoryBefore = sqlite3_memory_used();
  const long filesBefore = fault_layer::OpenFiles();
  Reach reach;
  {
    auto merger = NewMerger(type);
    std::vector<std::string> copied;  // what the copies hold before op
    if (op != CopyOp::kCreate) {
      merger->CreateDestDBtempPath(s.dest());
      EXPECT_EQ(0, merger->LastWorkingCopyResult()) << merger->LastWorkingCopyError();
      if (op == CopyOp::kCover) ChangeCopies(copies);
      copied = s.RenderPaths(copies);
    }
    const auto listingWithCopies = s.Listing();
    const auto run = [&] {
      if (op == CopyOp::kCreate) merger->CreateDestDBtempPath(s.dest());
      if (op == CopyOp::kCover) merger->CoverDestDB(s.dest());
      if (op == CopyOp::kRemove) merger->RemoveDestDBtempPath();
    };
    reach = Armed(arm, run);
    if (counts) {
      counts->clear();
      for (int k = 0; k < fault_layer::kCallKinds; ++k) counts->push_back(fault_layer::Count(static_cast<Call>(k)));
    }
    const int result = op == CopyOp::kCover ? merger->LastCoverResult() : merger->LastWorkingCopyResult();
    const std::string why = merger->LastWorkingCopyError();
    SCOPED_TRACE(std::string(CopyOpName(op)) + " result " + std::to_string(result) + ": " + why);
    const std::vector<std::string> now = s.RenderFiles();
    // (A WeChat pair's messages may have been put back from such reads
    // before its contacts failed.)
    const bool trusted = readsTrusted || (result != 0 && !(type == MERGE_TYPE_WECHAT && op == CopyOp::kCover));
    if (trusted) {
      EXPECT_EQ("ok", s.Integrity());
    }
    if (op == CopyOp::kCreate) {
      EXPECT_TRUE(SameRenderings(before, now)) << "the destination changed";
      if (result == 0 && trusted) {
        EXPECT_EQ(static_cast<int>(copies.size()), CopiesPresent(copies));
        EXPECT_TRUE(SameRenderings(before, s.RenderPaths(copies))) << "a copy without the destination's rows";
        EXPECT_EQ("ok", Integrity(copies));
      } else if (result != 0) {
        EXPECT_NE("", why) << "no copy, and no reason";
        EXPECT_EQ(0, CopiesPresent(copies)) << "a failed copy left a copy";
        EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
      }
    } else if (op == CopyOp::kCover) {
      EXPECT_TRUE(SameRenderings(copied, s.RenderPaths(copies))) << "the copy changed";
      if (result == 0 && trusted) {
        EXPECT_TRUE(SameRenderings(copied, now)) << "a copy back without the copy's rows";
      } else if (result != 0) {
        EXPECT_NE("", why) << "a failed copy back, and no reason";
      }
      if (result != 0 && trusted) {
        const bool messagesOnly = type == MERGE_TYPE_WECHAT && now.size() == 2 && now[0] == copied[0] &&
                                  now[1] == before[1];
        if (!messagesOnly) {
          EXPECT_TRUE(SameRenderings(before, now)) << "a failed copy back changed the destination";
        }
      }
      EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listingWithCopies));
    } else {
      EXPECT_EQ(0, CopiesPresent(copies)) << "a copy was not removed";
      EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
      EXPECT_TRUE(SameRenderings(before, now)) << "the destination changed";
    }
    // The same without a fault succeeds.
    if (op == CopyOp::kCreate) {
      merger->CreateDestDBtempPath(s.dest());
      EXPECT_EQ(0, merger->LastWorkingCopyResult()) << "the next copy: " << merger->LastWorkingCopyError();
    }
    if (op == CopyOp::kCover) {
      merger->CoverDestDB(s.dest());
      EXPECT_EQ(0, merger->LastCoverResult()) << "the next copy back: " << merger->LastWorkingCopyError();
      EXPECT_TRUE(SameRenderings(copied, s.RenderFiles())) << "after the next copy back";
    }
    merger->RemoveDestDBtempPath();
  }
  EXPECT_EQ(filesBefore, fault_layer::OpenFiles()) << "a file the operation opened is still open";
  EXPECT_EQ(memoryBefore, sqlite3_memory_used()) << "SQLite memory the operation took is still held";
  EXPECT_EQ(0, CopiesPresent(copies));
  EXPECT_EQ(std::vector<std::string>(), s.LeftBeyond(listing));
  EXPECT_EQ(tmpBefore, TmpListing()) << "something left in $TMPDIR";
  return reach;
}

using CopyParam = std::tuple<int, Journal, CopyOp>;

class WorkingCopyInjected : public testing::TestWithParam<CopyParam> {};

TEST_P(WorkingCopyInjected, EachFailingCallKeepsWhatTheDocsPromise) {
  ASSERT_TRUE(kInstalled);
  const auto& [type, journal, op] = GetParam();
  std::vector<long> calls;
  CopyOpUnderFault(type, journal, op, [] { fault_layer::ResetCounts(); }, true, &calls);
  const std::string key = std::to_string(type) + JournalName(journal) + CopyOpName(op);
  for (const Fault& f : SampledFaults(Faults(), key)) {
    const bool trusted = f.call != Call::kShortRead;
    SweepFault(f, calls[static_cast<int>(f.call)], key, [&](const std::function<void()>& arm) {
      return CopyOpUnderFault(type, journal, op, arm, trusted);
    });
  }
}

std::string TypeName(int type) {
  switch (type) {
    case MERGE_TYPE_WHATSAPP: return "WhatsApp";
    case MERGE_TYPE_MESSAGES: return "Messages";
    case MERGE_TYPE_WECHAT: return "WeChatPair";
    default: return "WeChatSession";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryApp, WorkingCopyInjected,
                         testing::Combine(testing::Values(MERGE_TYPE_WHATSAPP, MERGE_TYPE_MESSAGES, MERGE_TYPE_WECHAT,
                                                          MERGE_TYPE_WECHAT_SESSION),
                                          testing::Values(Journal::kRollback, Journal::kWal),
                                          testing::Values(CopyOp::kCreate, CopyOp::kCover, CopyOp::kRemove)),
                         [](const testing::TestParamInfo<CopyParam>& info) {
                           return TypeName(std::get<0>(info.param)) + "_" + JournalName(std::get<1>(info.param)) +
                                  "_" + CopyOpName(std::get<2>(info.param));
                         });

// Faults the sweeps met, each pinned at the call where it showed, counted
// back from the last call of its kind in a fault-free run.
struct PinnedFault {
  const char* name;
  int type;
  Journal journal;
  CopyOp op;
  Call call;
  int code;
  long fromLast;  // 0: the last call
};
void PrintTo(const PinnedFault& p, std::ostream* os) { *os << p.name; }

class WorkingCopyAtCall : public testing::TestWithParam<PinnedFault> {};

TEST_P(WorkingCopyAtCall, AFailureThereKeepsWhatTheDocsPromise) {
  const PinnedFault& p = GetParam();
  std::vector<long> calls;
  CopyOpUnderFault(p.type, p.journal, p.op, [] { fault_layer::ResetCounts(); }, true, &calls);
  const long n = calls[static_cast<int>(p.call)] - p.fromLast;
  ASSERT_GT(n, 0);
  const Reach reach = CopyOpUnderFault(
      p.type, p.journal, p.op, [&] { fault_layer::Arm(p.call, n, false, p.code); }, true);
  EXPECT_EQ(1, reach.failed) << "the fault was not met";
}

const PinnedFault kPinnedFaults[] = {
    // Opening the second copy of a pair once both are made: the copies go,
    // and the result must say why rather than 0.
    {"OpeningTheWeChatPairsCopies", MERGE_TYPE_WECHAT, Journal::kRollback, CopyOp::kCreate, Call::kOpen,
     SQLITE_CANTOPEN, 0},
};

INSTANTIATE_TEST_SUITE_P(Faults, WorkingCopyAtCall, testing::ValuesIn(kPinnedFaults),
                         [](const testing::TestParamInfo<PinnedFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
