// Destinations with side files another program left: a -journal of
// PERSIST mode (its header zeroed) or of TRUNCATE mode (empty), and a WAL
// destination whose -wal holds committed frames not yet checkpointed, beside
// a -shm of another database. Every merger's whole merge and a finer merge
// end as on the same content without them: the -wal's rows are seen and
// kept, nothing is replayed, and a second merge adds nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/conformance_stores.h"

using namespace conformance;
using corvane_test::ExecSql;

namespace fs = std::filesystem;

namespace {

enum class Left { kPersistJournal, kTruncateJournal, kPendingWalForeignShm };

struct Case {
  OpCase op;
  Left left;
};

const char* LeftName(Left l) {
  return l == Left::kPersistJournal    ? "PersistJournal"
         : l == Left::kTruncateJournal ? "TruncateJournal"
                                       : "PendingWalForeignShm";
}

void PrintTo(const Case& c, std::ostream* os) { *os << CaseName(c.op) << "_" << LeftName(c.left); }

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const OpCase& c : WholeAndOneFinerMerges()) {
    for (Left l : {Left::kPersistJournal, Left::kTruncateJournal, Left::kPendingWalForeignShm}) out.push_back({c, l});
  }
  return out;
}

class SideFiles : public testing::TestWithParam<Case> {};

TEST_P(SideFiles, MergeAsWithoutThem) {
  const Case& c = GetParam();
  const Journal journal = c.left == Left::kPendingWalForeignShm ? Journal::kWal : Journal::kRollback;
  // The same content, committed to the file itself: another program's row.
  Stores plain(c.op.type, journal);
  ASSERT_TRUE(ExecSql(plain.writerFile(), plain.WriterSql()));
  ASSERT_EQ(MERGE_OK, plain.Run(*NewMerger(c.op.type), c.op.op));
  const std::string expected = plain.Render(c.op.op);

  Stores s(c.op.type, journal);
  const std::string file = s.writerFile();
  if (c.left == Left::kPendingWalForeignShm) {
    // The row only in the -wal of a copy taken while its writer was open,
    // and the -shm of another database beside it.
    const std::string live = file + ".live";
    fs::rename(file, live);
    ASSERT_TRUE(corvane_test::CopyWithPendingWal(live, file, s.WriterSql()));
    ASSERT_TRUE(fs::exists(file + "-wal") && fs::file_size(file + "-wal") > 0);
    const std::string other = s.dir().file("other.db");
    ASSERT_TRUE(ExecSql(other, "pragma journal_mode=wal; create table t(x); insert into t values (1)"));
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(other.c_str(), &db));
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "select * from t", nullptr, nullptr, nullptr));
      fs::copy_file(other + "-shm", file + "-shm", fs::copy_options::overwrite_existing);
      sqlite3_close(db);
    }
    for (const std::string& f : {live, live + "-wal", live + "-shm", other, other + "-wal", other + "-shm"})
      fs::remove(f);
  } else {
    const char* mode = c.left == Left::kPersistJournal ? "persist" : "truncate";
    for (const std::string& f : s.destFiles()) {
      ASSERT_TRUE(
          ExecSql(f, std::string("pragma journal_mode=") + mode + "; pragma user_version=7; pragma user_version=0"));
      ASSERT_TRUE(fs::exists(f + "-journal"));
    }
    ASSERT_TRUE(ExecSql(file, s.WriterSql()));
  }
  auto merger = NewMerger(c.op.type);
  EXPECT_EQ(MERGE_OK, s.Run(*merger, c.op.op)) << merger->LastMergeError();
  EXPECT_TRUE(SameRendering(expected, s.Render(c.op.op)));
  EXPECT_EQ("ok", s.Integrity());
  s.Run(*NewMerger(c.op.type), c.op.op);
  EXPECT_TRUE(SameRendering(expected, s.Render(c.op.op))) << "the second merge changed something";
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, SideFiles, testing::ValuesIn(Cases()), [](const testing::TestParamInfo<Case>& i) {
  return CaseName(i.param.op) + "_" + LeftName(i.param.left);
});

}  // namespace
