// A WeChat whole merge killed inside its writes: a child process runs it on
// a VFS that passes every call to the system's own and raises SIGKILL just
// before the n-th write, sync, truncate or delete of a file beside the
// destination, for every n the merge reaches, in each journal mode of each
// file. The two files commit together (rollback journals: SQLite's
// super-journal) or the messages first (either in WAL mode),
// so after a kill the pair is old, merged, or merged messages with old
// contacts, never the contacts without their messages; and the next merge
// of the pair, meeting the files as the kill left them, ends where an
// uninterrupted one ends, with nothing beside the files but SQLite's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "corvane/Corvane.h"
#include "merge/wechat/wechat_stores.h"

using namespace corvane_test;
using wechat_test::Msg;
using wechat_test::Side;

namespace {

// The shim: counts the writing calls on files whose name starts with
// prefix, and kills the process at the killAt-th (0: never).
struct Shim {
  sqlite3_vfs vfs;
  sqlite3_vfs* real = nullptr;
  sqlite3_io_methods methods;
  std::string prefix;
  long calls = 0;
  long killAt = 0;
} g_shim;

struct ShimFile {
  sqlite3_file base;  // methods = &g_shim.methods
  bool watched;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

void Count(bool watched) {
  if (!watched) return;
  if (++g_shim.calls == g_shim.killAt) raise(SIGKILL);
}

ShimFile* Of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int ShimClose(sqlite3_file* f) { return Of(f)->real()->pMethods->xClose(Of(f)->real()); }
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return Of(f)->real()->pMethods->xRead(Of(f)->real(), p, n, at);
}
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  Count(Of(f)->watched);
  return Of(f)->real()->pMethods->xWrite(Of(f)->real(), p, n, at);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  Count(Of(f)->watched);
  return Of(f)->real()->pMethods->xTruncate(Of(f)->real(), size);
}
int ShimSync(sqlite3_file* f, int flags) {
  Count(Of(f)->watched);
  return Of(f)->real()->pMethods->xSync(Of(f)->real(), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Of(f)->real()->pMethods->xFileSize(Of(f)->real(), size);
}
int ShimLock(sqlite3_file* f, int level) { return Of(f)->real()->pMethods->xLock(Of(f)->real(), level); }
int ShimUnlock(sqlite3_file* f, int level) { return Of(f)->real()->pMethods->xUnlock(Of(f)->real(), level); }
int ShimCheckReserved(sqlite3_file* f, int* out) {
  return Of(f)->real()->pMethods->xCheckReservedLock(Of(f)->real(), out);
}
int ShimFileControl(sqlite3_file* f, int op, void* arg) {
  return Of(f)->real()->pMethods->xFileControl(Of(f)->real(), op, arg);
}
int ShimSectorSize(sqlite3_file* f) { return Of(f)->real()->pMethods->xSectorSize(Of(f)->real()); }
int ShimDeviceCharacteristics(sqlite3_file* f) {
  return Of(f)->real()->pMethods->xDeviceCharacteristics(Of(f)->real());
}
int ShimShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Of(f)->real()->pMethods->xShmMap(Of(f)->real(), region, size, extend, p);
}
int ShimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Of(f)->real()->pMethods->xShmLock(Of(f)->real(), offset, n, flags);
}
void ShimShmBarrier(sqlite3_file* f) { Of(f)->real()->pMethods->xShmBarrier(Of(f)->real()); }
int ShimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Of(f)->real()->pMethods->xShmUnmap(Of(f)->real(), deleteFlag);
}

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  ShimFile* file = Of(f);
  file->base.pMethods = nullptr;
  const int rc = g_shim.real->xOpen(g_shim.real, name, file->real(), flags, outFlags);
  if (file->real()->pMethods == nullptr) return rc;
  file->watched = name != nullptr && std::string(name).compare(0, g_shim.prefix.size(), g_shim.prefix) == 0;
  file->base.pMethods = &g_shim.methods;
  return rc;
}
int ShimDelete(sqlite3_vfs*, const char* name, int syncDir) {
  Count(std::string(name).compare(0, g_shim.prefix.size(), g_shim.prefix) == 0);
  return g_shim.real->xDelete(g_shim.real, name, syncDir);
}
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_shim.real->xAccess(g_shim.real, name, flags, out);
}
int ShimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_shim.real->xFullPathname(g_shim.real, name, n, out);
}

// Makes the shim the default VFS, watching files under prefix (in the
// child only).
void InstallShim(const std::string& prefix, long killAt) {
  g_shim.real = sqlite3_vfs_find(nullptr);
  g_shim.vfs = *g_shim.real;
  g_shim.vfs.zName = "corvane-kill-shim";
  g_shim.vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_shim.real->szOsFile;
  g_shim.vfs.xOpen = ShimOpen;
  g_shim.vfs.xDelete = ShimDelete;
  g_shim.vfs.xAccess = ShimAccess;
  g_shim.vfs.xFullPathname = ShimFullPathname;
  g_shim.vfs.pNext = nullptr;
  g_shim.methods = {3,           ShimClose,     ShimRead,        ShimWrite,        ShimTruncate,
                    ShimSync,    ShimFileSize,  ShimLock,        ShimUnlock,       ShimCheckReserved,
                    ShimFileControl, ShimSectorSize, ShimDeviceCharacteristics, ShimShmMap, ShimShmLock,
                    ShimShmBarrier,  ShimShmUnmap, nullptr,        nullptr};
  g_shim.prefix = prefix;
  g_shim.calls = 0;
  g_shim.killAt = killAt;
  sqlite3_vfs_register(&g_shim.vfs, 1);
}

const Msg kHello{int64_t{1001}, int64_t{1700000000}, std::string("hello")};

// A pair whose merge adds a contact, a conversation and messages to an
// old one.
struct KillPair {
  TempDir dir;
  Side dst = wechat_test::MakeSide(dir, "dst");
  Side src = wechat_test::MakeSide(dir, "src");

  // The journal modes of the messages and of the contacts.
  KillPair(const char* messagesJournal, const char* contactsJournal) {
    dst.AddContact("wxid_alice");
    dst.AddMessages("wxid_alice", {kHello});
    src.AddContact("wxid_alice");
    src.AddContact("wxid_carol");
    std::vector<Msg> many;
    for (int i = 0; i < 100; ++i)
      many.push_back({int64_t{5000 + i}, int64_t{1700001000 + i}, std::string(100, char('a' + i % 26))});
    src.AddMessages("wxid_alice", many);
    src.AddMessages("wxid_carol", {{int64_t{3}, int64_t{1700000020}, std::string("c")}});
    ExecSql(dst.messages, std::string("pragma journal_mode = ") + messagesJournal);
    ExecSql(dst.contacts, std::string("pragma journal_mode = ") + contactsJournal);
  }
  int Merge() const {
    std::unique_ptr<CMergeBase> merger(CMergeBase::MergeFactory(MERGE_TYPE_WECHAT));
    return merger->MergeAllData(dst.Pair(), src.Pair());
  }
  // The merge in a child on the shim: its status, and in *calls the
  // writing calls it made (when it was not killed).
  int RunChild(long killAt, long* calls) const {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      InstallShim(dir.file("dst"), killAt);
      const int rc = Merge();
      const long made = g_shim.calls;
      if (write(fds[1], &made, sizeof made) != sizeof made) _exit(101);
      _exit(rc == MERGE_OK ? 0 : 100);
    }
    close(fds[1]);
    long made = -1;
    if (read(fds[0], &made, sizeof made) != sizeof made) made = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (calls) *calls = made;
    return status;
  }
  std::set<std::string> Beside() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("dst"))) {
      const std::string name = e.path().filename().string();
      bool own = name == "MM.sqlite" || name == "WCDB_Contact.sqlite";
      for (const char* suffix : {"-wal", "-shm", "-journal"})
        own = own || name == std::string("MM.sqlite") + suffix || name == std::string("WCDB_Contact.sqlite") + suffix;
      if (!own) names.insert(name);
    }
    return names;
  }
};

// The journal modes of the destination's messages and contacts.
using Journals = std::pair<const char*, const char*>;

class WeChatKill : public testing::TestWithParam<Journals> {};

TEST_P(WeChatKill, AKillAtAnyWriteLeavesThePairOldMergedOrMessagesFirst) {
  const Journals journals = GetParam();
  std::string merged[2], old[2];
  long calls = 0;
  {
    KillPair p(journals.first, journals.second);
    old[0] = DumpDatabase(p.dst.messages);
    old[1] = DumpDatabase(p.dst.contacts);
    const int status = p.RunChild(0, &calls);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    merged[0] = DumpDatabase(p.dst.messages);
    merged[1] = DumpDatabase(p.dst.contacts);
    ASSERT_NE(merged[0], old[0]);
    ASSERT_NE(merged[1], old[1]);
  }
  ASSERT_GT(calls, 0);
  // Two files commit together only where neither is in WAL mode.
  const bool wal = std::string(journals.first) == "wal" || std::string(journals.second) == "wal";
  int partial = 0, kills = 0;
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at writing call " + std::to_string(n) + " of " + std::to_string(calls));
    KillPair p(journals.first, journals.second);
    const int status = p.RunChild(n, nullptr);
    // (A run that happened to write less than the first ends merged.)
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    kills += killed;
    // What a reader finds, seen in a copy of the files as the kill left
    // them: the next merge meets them untouched (its hot journals, a
    // super-journal, a -wal).
    const std::string seen = p.dir.file("seen");
    std::filesystem::copy(p.dir.file("dst"), seen);
    const std::string messages = DumpDatabase(seen + "/MM.sqlite"),
                      contacts = DumpDatabase(seen + "/WCDB_Contact.sqlite");
    const bool messagesMerged = messages == merged[0], contactsMerged = contacts == merged[1];
    EXPECT_TRUE(messagesMerged || messages == old[0]) << "messages neither old nor merged";
    EXPECT_TRUE(contactsMerged || contacts == old[1]) << "contacts neither old nor merged";
    // The contacts never commit before the messages; without WAL the two
    // commit together.
    EXPECT_FALSE(contactsMerged && !messagesMerged);
    if (!wal) {
      EXPECT_EQ(messagesMerged, contactsMerged);
    }
    partial += messagesMerged && !contactsMerged;
    for (const char* f : {"/MM.sqlite", "/WCDB_Contact.sqlite"})
      EXPECT_EQ(DumpQuery(seen + f, "pragma integrity_check"), "integrity_check='ok'\n");
    EXPECT_EQ(p.Merge(), MERGE_OK);
    EXPECT_EQ(DumpDatabase(p.dst.messages), merged[0]);
    EXPECT_EQ(DumpDatabase(p.dst.contacts), merged[1]);
    EXPECT_EQ(p.Beside(), std::set<std::string>());
  }
  EXPECT_GT(kills, calls / 2);
  if (wal) {
    EXPECT_GT(partial, 0) << "no kill fell between the two commits";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryJournalMode, WeChatKill,
                         testing::Values(Journals{"delete", "delete"}, Journals{"wal", "wal"},
                                         Journals{"wal", "delete"}, Journals{"delete", "wal"}),
                         [](const testing::TestParamInfo<Journals>& info) {
                           return std::string(info.param.first) + "_" + info.param.second;
                         });

}  // namespace
