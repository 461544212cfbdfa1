// Sources where they are found: on read-only media (a WAL database whose
// -shm cannot be made beside it), and under names SQLite would otherwise read
// as URIs ("file:...").
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Corvane.h"
#include "merge/db/CSQLiteDB.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace corvane_test {
namespace {

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes folder read-only for the calling process: a read-only bind mount in
// a mount namespace of its own (root, or a user allowed user namespaces), or
// else, for a user who is not root, the folder's write permission taken away.
// "" on success, else why not.
std::string MakeFolderReadOnly(const std::string& folder) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      // Map this user to itself in the new namespace.
      auto write = [](const std::string& file, const std::string& text) {
        const int fd = open(file.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      write("/proc/self/setgroups", "deny");
      write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    } else if (uid != 0) {
      return chmod(folder.c_str(), 0555) == 0 ? "" : "chmod failed";
    } else {
      return "no mount namespace";
    }
  }
  // Nothing mounted here reaches the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return std::string("mount failed: ") + strerror(errno);
  }
  return "";
}

// Runs body in a child process in which folder is read-only; body returns ""
// when all was well, else what went wrong. The test is skipped where the
// folder cannot be made read-only.
void WithReadOnlyFolder(const std::string& folder, const std::function<std::string()>& body) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    std::string said = MakeFolderReadOnly(folder);
    if (said.empty() && access(folder.c_str(), W_OK) == 0 && geteuid() != 0) said = "still writable";
    said = said.empty() ? "ran\n" + body() : "skip\n" + said;
    ssize_t ignored = write(out[1], said.data(), said.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said.rfind("skip\n", 0) == 0) GTEST_SKIP() << "cannot make a folder read-only: " << said.substr(5);
  ASSERT_EQ(said.rfind("ran\n", 0), 0u) << said;
  EXPECT_EQ(said.substr(4), "");
}

const char* const kSessionTable =
    "create table SessionAbstract(UsrName text, CreateTime integer, unreadcount integer,"
    " ConIntRes1 integer, ConIntRes2 integer, ConStrRes1 text, ConStrRes2 blob);";

// A WAL database whose last rows are only in its -wal, and no -shm beside
// it: as a backup copied off a phone (or an app killed) leaves it.
void MakeWalSource(const std::string& path, const std::string& setup, const std::string& pending) {
  const std::string live = path + ".live";
  ASSERT_TRUE(ExecSql(live, setup));
  ASSERT_TRUE(CopyWithPendingWal(live, path, pending));
  fs::remove(live);
}

// A source on read-only media is read through a private copy of the
// database and its -wal (so rows only in the -wal arrive), removed when the
// source is closed; the media is only read.
TEST(SourceOnReadOnlyMedia, IsReadWithTheRowsOfItsWal) {
  TempDir dir;
  const std::string media = dir.file("media"), scratch = dir.file("scratch");
  fs::create_directory(media);
  fs::create_directory(scratch);
  const std::string source = media + "/session.db";
  MakeWalSource(source, std::string(kSessionTable) +
                            "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);",
                "insert into SessionAbstract values ('b', 2, 0, 0, 0, 'only in the wal', null);");
  ASSERT_FALSE(HasFatalFailure());
  const std::string dest = dir.file("dest.db");
  ASSERT_TRUE(ExecSql(dest, std::string(kSessionTable)));
  const auto mediaBefore = Listing(media);
  const std::string walBefore = ReadFile(source + "-wal");

  WithReadOnlyFolder(media, [&]() -> std::string {
    setenv("TMPDIR", scratch.c_str(), 1);
    std::string wrong;
    CSQLiteDB db;
    int rc = db.OpenReadOnlyDB(source.c_str());
    if (rc != SQLITE_OK) return "open gave " + std::to_string(rc);
    CSQLiteStatement st;
    if (st.Prepare(db, "select group_concat(UsrName) from SessionAbstract") != SQLITE_OK ||
        st.Step() != SQLITE_ROW || st.ColumnString(0) != "a,b") {
      wrong += "rows: " + st.ColumnString(0) + "\n";
    }
    st.Finalize();
    if (db.DoSQLexec("delete from SessionAbstract") == SQLITE_OK) wrong += "the copy took a write\n";
    db.CloseDB();
    if (!Listing(scratch).empty()) wrong += "the private copy stayed\n";

    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
    rc = merger->MergeAllData(dest, source);
    if (rc != MERGE_OK) wrong += "merge gave " + std::to_string(rc) + "\n";
    if (!Listing(scratch).empty()) wrong += "the merge's private copy stayed\n";
    return wrong;
  });
  EXPECT_EQ(DumpQuery(dest, "select UsrName, ConStrRes1 from SessionAbstract order by UsrName"),
            "UsrName='a'|ConStrRes1='a'\nUsrName='b'|ConStrRes1='only in the wal'\n");
  EXPECT_EQ(Listing(media), mediaBefore);
  EXPECT_EQ(ReadFile(source + "-wal"), walBefore);
}

// Paths are file names: one that begins with "file:" names that file, in the
// current folder, and is never read as a URI (which would open, or create,
// another file).
TEST(SourcePaths, ANameBeginningWithFileIsAFileName) {
  TempDir dir;
  ASSERT_TRUE(ExecSql(dir.file("file:src.db"), std::string(kSessionTable) +
                                                  "insert into SessionAbstract values ('a', 1, 0, 0, 0, 'a', null);"));
  ASSERT_TRUE(ExecSql(dir.file("file:dst.db"), kSessionTable));
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT_SESSION));
  const int rc = merger->MergeAllData("file:dst.db", "file:src.db");
  CSQLiteDB db;
  const int opened = db.OpenReadOnlyDB("file:src.db?mode=memory");
  db.CloseDB();
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(rc, MERGE_OK);
  EXPECT_EQ(opened, SQLITE_CANTOPEN);  // no such file: not a database in memory
  EXPECT_EQ(QueryInt(dir.file("file:dst.db"), "select count(*) from SessionAbstract"), 1);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"file:dst.db", "file:src.db"}));
}

}  // namespace
}  // namespace corvane_test
