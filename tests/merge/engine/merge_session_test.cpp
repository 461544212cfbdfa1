// The merge session on the two databases one WeChat merge changes (the
// messages and the contacts, side by side in one folder): each written in
// place in a transaction of its own, committed in staging order or rolled
// back, nothing left beside them, the write lock taken at once, and a hook
// on every connection it opens.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/MergeResult.h"
#include "merge/engine/MergeSession.h"
#include "support/test_support.h"
#include "wechat_schema.h"

using corvane::ConnectionRole;
using corvane::MergeSession;
using corvane::Status;
using corvane_test::DumpDatabase;
using corvane_test::ExecSql;
using corvane_test::FileExists;
using corvane_test::QueryInt;
using corvane_test::TempDir;

namespace {

struct Pair {
  TempDir dir;
  std::string messages = dir.file("DB/MM.sqlite");
  std::string contacts = dir.file("DB/WCDB_Contact.sqlite");
  Pair() {
    std::filesystem::create_directories(dir.file("DB"));
    EXPECT_TRUE(corvane_test::CreateDb(messages, corvane_storegen::WeChatMessageSchemaSql()));
    EXPECT_TRUE(corvane_test::CreateDb(contacts, corvane_storegen::WeChatContactSchemaSql()));
    EXPECT_TRUE(ExecSql(contacts, "insert into Friend(userName, type) values('old', 1);"));
  }
  // Nothing but the two databases in their folder (SQLite's own side files
  // are gone once the last connection closed).
  bool NothingBeside() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("DB"))) n += e.path().empty() ? 0 : 1;
    return n == 2;
  }
};

const char* const kNewConversation =
    "create table Chat_0cc175b9c0f1b6a831c399e269772661(TableVer integer default 1, MesLocalID "
    "integer primary key autoincrement, MesSvrID integer default 0, CreateTime integer default 0, "
    "Message text, Status integer default 0, ImgStatus integer default 0, Type integer, Des integer);"
    "insert into Chat_0cc175b9c0f1b6a831c399e269772661(MesSvrID, CreateTime, Message, Type, Des) "
    "values(7, 1600000000, 'hello', 1, 0);";

// Stages both files and
// writes a new conversation and a new contact.
void StageAndWrite(MergeSession& session, const Pair& p) {
  CSQLiteDB messages, contacts;
  ASSERT_TRUE(session.Stage(p.contacts, &contacts).ok());
  ASSERT_TRUE(session.Stage(p.messages, &messages).ok());
  ASSERT_EQ(2u, session.StagedCount());
  ASSERT_EQ(0, messages.DoSQLexec(kNewConversation));
  ASSERT_EQ(0, contacts.Exec("insert into Friend(userName, type) values(?, ?)", {SQLParam("a"), SQLParam(3)}));
}

TEST(MergeSession, CommitsBothFiles) {
  Pair p;
  {
    MergeSession session;
    StageAndWrite(session, p);
    ASSERT_TRUE(session.Commit().ok());
  }
  EXPECT_EQ(1, QueryInt(p.messages, "select count(*) from Chat_0cc175b9c0f1b6a831c399e269772661"));
  EXPECT_EQ(2, QueryInt(p.contacts, "select count(*) from Friend"));
  EXPECT_TRUE(p.NothingBeside());
}

TEST(MergeSession, WithoutCommitNothingChangesAndNothingStays) {
  Pair p;
  const std::string messages = DumpDatabase(p.messages), contacts = DumpDatabase(p.contacts);
  {
    MergeSession session;
    StageAndWrite(session, p);
  }
  EXPECT_EQ(messages, DumpDatabase(p.messages));
  EXPECT_EQ(contacts, DumpDatabase(p.contacts));
  EXPECT_TRUE(p.NothingBeside());
}

// A full disk while the second file commits: the first one committed (the
// merger orders its files so that the next merge completes that), the
// second keeps its old content and is sound.
TEST(MergeSession, AFullDiskAtACommitLeavesThatFileAsItWas) {
  Pair p;
  const std::string messages = DumpDatabase(p.messages);
  Status result;
  {
    MergeSession session;
    CSQLiteDB contacts, messagesDb;
    ASSERT_TRUE(session.Stage(p.contacts, &contacts).ok());
    ASSERT_TRUE(session.Stage(p.messages, &messagesDb).ok());
    ASSERT_EQ(0, contacts.Exec("insert into Friend(userName, type) values('a', 3)"));
    ASSERT_EQ(0, messagesDb.DoSQLexec(kNewConversation));
    ASSERT_EQ(0, messagesDb.DoSQLexec("create table big(b); insert into big values(randomblob(2000000));"));
    corvane_test::FileSizeLimit limit(512 * 1024);
    result = session.Commit();
  }
  EXPECT_NE(0, result.code) << result.what;  // an I/O error or SQLITE_FULL, as the file system says
  EXPECT_NE(std::string::npos, result.what.find("were committed")) << result.what;
  EXPECT_EQ(messages, DumpDatabase(p.messages));
  EXPECT_EQ(2, QueryInt(p.contacts, "select count(*) from Friend"));
  EXPECT_EQ("integrity_check='ok'\n", corvane_test::DumpQuery(p.messages, "pragma integrity_check"));
  EXPECT_TRUE(p.NothingBeside());
}

// Another connection holds the destination's write lock: Stage waits the
// busy timeout, then fails with SQLITE_BUSY as its cause; nothing changes.
TEST(MergeSession, ADestinationLockedByAnotherWriterIsRefused) {
  Pair p;
  const std::string contacts = DumpDatabase(p.contacts);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(p.contacts.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr));
  MergeSession session;
  CSQLiteDB db;
  Status s = session.Stage(p.contacts, &db);
  EXPECT_EQ(MERGE_ERR_PARAM, s.code);
  EXPECT_EQ(SQLITE_BUSY, session.LastStageResult()) << s.what;
  EXPECT_NE(std::string::npos, s.what.find("locked")) << s.what;
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(contacts, DumpDatabase(p.contacts));
}

TEST(MergeSession, NoCopyOfAMissingFileAndAHookOnEveryConnection) {
  Pair p;
  MergeSession session;
  std::vector<std::string> opened;
  session.SetConnectionHook([&](CSQLiteDB& db, ConnectionRole role) -> Status {
    opened.push_back(role == ConnectionRole::kSource ? "source" : "copy");
    // What a merger does here: a function its stores' triggers call.
    int rc = sqlite3_create_function(
        db.Handle(), "corvane_test_answer", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 42); }, nullptr, nullptr);
    return rc == SQLITE_OK ? Status() : corvane::Fail(rc, "registering a function");
  });
  CSQLiteDB copy, source;
  EXPECT_EQ(MERGE_ERR_PARAM, session.Stage(p.dir.file("DB/none.sqlite"), nullptr).code);
  EXPECT_FALSE(FileExists(p.dir.file("DB/none.sqlite")));
  EXPECT_EQ(SQLITE_CANTOPEN, session.OpenSource(p.dir.file("DB/none.sqlite"), &source).code);
  ASSERT_TRUE(session.Stage(p.messages, &copy).ok());
  ASSERT_TRUE(session.OpenSource(p.contacts, &source).ok());
  EXPECT_EQ((std::vector<std::string>{"copy", "source"}), opened);
  CSQLiteStatement st;
  ASSERT_EQ(0, st.Prepare(source, "select corvane_test_answer()"));
  ASSERT_EQ(SQLITE_ROW, st.Step());
  EXPECT_EQ(42, st.ColumnInt64(0));
}

}  // namespace

// A source that is the destination itself, in rollback-journal mode: once
// the merge's writes spill to the file, its own exclusive lock is on it, and
// a check of the source for other programs' commits would wait out the busy
// timeout for that lock and fail the merge.
TEST(MergeSession, ASourceThatIsTheDestinationCommitsAfterItsWritesSpilled) {
  Pair p;
  MergeSession session;
  CSQLiteDB source, messages;
  ASSERT_TRUE(session.OpenSource(p.messages, &source).ok());
  ASSERT_TRUE(session.Stage(p.messages, &messages).ok());
  ASSERT_EQ(0, messages.DoSQLexec("pragma cache_size = 10; create table big(x);"
                                  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000)"
                                  " insert into big select randomblob(1000) from n;"));
  const auto started = std::chrono::steady_clock::now();
  const Status s = session.Commit();
  EXPECT_TRUE(s.ok()) << s.what;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(2000, QueryInt(p.messages, "select count(*) from big"));
}
