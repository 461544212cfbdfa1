// A source's files as other programs see them: the side files a read-only
// connection makes beside a WAL database go only when no other connection
// (of this process or another) may hold them, so another program's commits
// survive; what a killed reader left is recognised; and a path that names no
// regular file is refused before anything is opened, by every merger.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "corvane/Corvane.h"
#include "merge/db/CSQLiteDB.h"
#include "messages_schema.h"
#include "support/test_support.h"
#include "wechat_gen.h"
#include "whatsapp_gen.h"

namespace corvane_test {
namespace {

// A WAL database with one row and no side files, as a phone's backup holds it.
std::string MakeWalStore(const TempDir& dir) {
  const std::string path = dir.file("store.db");
  EXPECT_TRUE(ExecSql(path, "pragma journal_mode = wal; create table t(x); insert into t values (1);"));
  EXPECT_FALSE(FileExists(path + "-wal"));
  return path;
}

// A program writing to the database: its commits reach only the -wal, and
// it ends without a checkpoint, as one that crashes or is killed does.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Exec("pragma wal_autocheckpoint = 0; select count(*) from t");
  }
  ~Writer() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The same writer in a process of its own, started before anything here
// opens the database (a child must not inherit an open connection): told to,
// it opens the database and reads; told again, it commits two rows, and is
// then killed.
class OtherProcessWriter {
 public:
  explicit OtherProcessWriter(const std::string& path) {
    EXPECT_EQ(pipe(done_), 0);
    EXPECT_EQ(pipe(go_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      char c = 0;
      if (read(go_[0], &c, 1) != 1) _exit(1);
      {
        Writer w(path);
        if (write(done_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) _exit(1);
        w.Exec("insert into t values (2); insert into t values (3)");
        if (write(done_[1], &c, 1) != 1) _exit(1);
        pause();  // killed with its connection open
      }
      _exit(0);
    }
  }
  void Open() { Step(); }
  void CommitAndDie() {
    Step();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~OtherProcessWriter() {
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    for (int fd : {done_[0], done_[1], go_[0], go_[1]}) close(fd);
  }

 private:
  void Step() {
    char c = 'g';
    EXPECT_EQ(write(go_[1], &c, 1), 1);
    EXPECT_EQ(read(done_[0], &c, 1), 1);
  }
  pid_t pid_ = -1;
  int done_[2] = {-1, -1}, go_[2] = {-1, -1};
};

int64_t Rows(const std::string& path) { return QueryInt(path, "select count(*) from t"); }

// Another program opens the database while our reader has it open and
// commits after the reader closed: the side files stay, and the commits are
// there once that program is gone.
TEST(SideFiles, AnotherProgramsCommitsSurviveOurReadersClose) {
  for (bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "writer in another process" : "writer in this process");
    TempDir dir;
    const std::string path = MakeWalStore(dir);
    std::unique_ptr<OtherProcessWriter> other;
    if (otherProcess) other = std::make_unique<OtherProcessWriter>(path);
    CSQLiteDB reader;
    ASSERT_EQ(reader.OpenReadOnlyDB(path.c_str()), 0);
    ASSERT_EQ(reader.Exec("select count(*) from t"), 0);
    if (otherProcess) {
      other->Open();
      reader.CloseDB();
      EXPECT_TRUE(FileExists(path + "-wal"));
      other->CommitAndDie();
    } else {
      Writer writer(path);
      reader.CloseDB();
      EXPECT_TRUE(FileExists(path + "-wal"));
      writer.Exec("insert into t values (2); insert into t values (3)");
    }
    EXPECT_EQ(Rows(path), 3);
  }
}

// A reader killed with the database open leaves an empty -wal and a -shm:
// the next reader removes them when nobody holds them, and leaves them (and
// what they hold) when somebody does.
TEST(SideFiles, WhatAKilledReaderLeftIsRemovedOnlyWhenNobodyHoldsIt) {
  TempDir dir;
  const std::string path = MakeWalStore(dir);
  auto killAReader = [&path] {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CSQLiteDB killed;
      if (killed.OpenReadOnlyDB(path.c_str()) != 0 || killed.Exec("select count(*) from t") != 0) _exit(1);
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(FileExists(path + "-wal"));
    ASSERT_TRUE(FileExists(path + "-shm"));
  };
  auto readOnce = [&path] {
    CSQLiteDB reader;
    ASSERT_EQ(reader.OpenReadOnlyDB(path.c_str()), 0);
    ASSERT_EQ(reader.Exec("select count(*) from t"), 0);
    reader.CloseDB();
  };

  killAReader();
  readOnce();
  EXPECT_FALSE(FileExists(path + "-wal"));
  EXPECT_FALSE(FileExists(path + "-shm"));

  killAReader();
  {
    Writer holder(path);  // uses the leftovers: they are its own now
    readOnce();
    EXPECT_TRUE(FileExists(path + "-wal"));
    EXPECT_TRUE(FileExists(path + "-shm"));
    holder.Exec("insert into t values (2)");
  }
  readOnce();  // the -wal holds a commit: it stays
  EXPECT_TRUE(FileExists(path + "-wal"));
  EXPECT_EQ(Rows(path), 2);
}

// A whole merge reads a WAL source while another program opens it, and
// that program commits once the merge is done with the source.
TEST(SideFiles, AMergeReadingASourceKeepsAnotherProgramsCommits) {
  TempDir dir;
  const std::string dest = dir.file("dest.db"), source = dir.file("source.db");
  ASSERT_TRUE(CreateDb(dest, corvane_storegen::SmsSchemaTablesSql(corvane_storegen::SmsSchema::kIos13)));
  ASSERT_TRUE(CreateDb(source, corvane_storegen::SmsSchemaTablesSql(corvane_storegen::SmsSchema::kIos13)));
  ASSERT_TRUE(ExecSql(source, "pragma journal_mode = wal;"
                              "insert into message (guid, text, date) values ('M1', 'a', 600000000000000000);"));
  ASSERT_FALSE(FileExists(source + "-wal"));
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(nullptr, &sqlite3_close);
  auto exec = [&writer](const char* sql) {
    EXPECT_EQ(sqlite3_exec(writer.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  };
  std::function<void()> openWriter = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
        writer.reset(db);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        exec("pragma wal_autocheckpoint = 0; select count(*) from message");
  };
  std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(MERGE_TYPE_MESSAGES));
  m->setCallBack(
      [](int, void* context) {
        auto* open = static_cast<std::function<void()>*>(context);
        if (*open) (*open)(), *open = nullptr;
      },
      &openWriter);
  ASSERT_EQ(m->MergeAllData(dest, source), MERGE_OK);
  ASSERT_TRUE(writer);
  exec("insert into message (guid, text, date) values ('M2', 'b', 600000000000000001);"
       "insert into message (guid, text, date) values ('M3', 'c', 600000000000000002)");
  writer.reset();
  EXPECT_EQ(QueryInt(source, "select count(*) from message"), 3);
}

// The merge's result code, run in a child process that is killed when it has
// not answered within a few seconds (then kHung).
constexpr int kHung = -12345;
int MergeWithin(int type, const std::string& dest, const std::string& source) {
  int out[2];
  if (pipe(out) != 0) return kHung;
  const pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(type));
    const int rc = m->MergeAllData(dest, source);
    _exit(write(out[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
  }
  close(out[1]);
  pollfd ready = {out[0], POLLIN, 0};
  int rc = kHung;
  if (poll(&ready, 1, 10000) != 1 || read(out[0], &rc, sizeof rc) != sizeof rc) rc = kHung;
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return rc;
}

// A FIFO (SQLite's open would block on it forever) or a folder, as source or
// destination of every merger: refused at once with SQLITE_CANTOPEN.
TEST(NotARegularFile, RefusedAtOnceByEveryMerger) {
  TempDir dir;
  const std::string fifo = dir.file("fifo"), folder = dir.file("folder");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  const std::string sms = corvane_storegen::SmsSchemaTablesSql(corvane_storegen::SmsSchema::kIos13);
  const std::string session =
      "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
      " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";
  for (const char* side : {"dest", "source"}) {
    ASSERT_TRUE(CreateDb(dir.file(std::string(side) + ".sms"), sms));
    ASSERT_TRUE(CreateDb(dir.file(std::string(side) + ".whatsapp"), corvane_storegen::WhatsAppSchemaTablesSql()));
    ASSERT_TRUE(CreateDb(dir.file(std::string(side) + ".session"), session));
  }
  const corvane_storegen::WeChatPairFiles wechat = corvane_storegen::WeChatPairLayout(dir.file("wechat"));
  ASSERT_EQ(corvane_storegen::GenerateWeChatPair(corvane_storegen::WeChatGenParams::Small(), wechat), "");

  const struct {
    int type;
    std::string dest, source;
    // The destination and the source with the bad path put in
    std::function<std::string(const std::string&)> badDest, badSource;
  } kinds[] = {
      {MERGE_TYPE_MESSAGES, dir.file("dest.sms"), dir.file("source.sms"), nullptr, nullptr},
      {MERGE_TYPE_WHATSAPP, dir.file("dest.whatsapp"), dir.file("source.whatsapp"), nullptr, nullptr},
      {MERGE_TYPE_WECHAT_SESSION, dir.file("dest.session"), dir.file("source.session"), nullptr, nullptr},
      {MERGE_TYPE_WECHAT, wechat.DestinationPair(), wechat.SourcePair(),
       [&](const std::string& bad) { return bad + "^#^#" + wechat.destContacts; },
       [&](const std::string& bad) { return wechat.sourceMessages + "^#^#" + bad; }},
  };
  for (const auto& k : kinds) {
    for (const std::string& bad : {fifo, folder}) {
      SCOPED_TRACE("type " + std::to_string(k.type) + ", " + bad);
      const std::string before = ReadFile(k.type == MERGE_TYPE_WECHAT ? wechat.destMessages : k.dest);
      EXPECT_EQ(MergeWithin(k.type, k.dest, k.badSource ? k.badSource(bad) : bad), SQLITE_CANTOPEN);
      EXPECT_EQ(MergeWithin(k.type, k.badDest ? k.badDest(bad) : bad, k.source), SQLITE_CANTOPEN);
      EXPECT_EQ(ReadFile(k.type == MERGE_TYPE_WECHAT ? wechat.destMessages : k.dest), before);
    }
    // The reason names the file and what it is (a folder cannot block the open).
    std::unique_ptr<CMergeBase> m(CMergeBase::MergeFactory(k.type));
    EXPECT_EQ(m->MergeAllData(k.dest, k.badSource ? k.badSource(folder) : folder), SQLITE_CANTOPEN);
    EXPECT_EQ(m->LastMergeError(), folder + " is a folder, not a database file") << k.type;
  }
  // The database layer refuses them too, for every open.
  CSQLiteDB db;
  EXPECT_EQ(db.OpenReadOnlyDB(fifo.c_str()), SQLITE_CANTOPEN);
  EXPECT_EQ(db.LastErrorMessage(), fifo + " is a FIFO, not a database file");
  EXPECT_EQ(db.OpenDB(folder.c_str()), SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace corvane_test
