// A process-wide fault layer under SQLite: an allocator that wraps SQLite's
// own and a VFS that wraps "unix", registered as the default, so that every
// connection the library opens goes through them. Armed, the layer fails the
// n-th call of one kind (or that call and every later one) with the code
// SQLite itself gives for such a failure; disarmed, it only passes calls on.
// It also counts the files open through it, so a connection left open shows.
//
// For finding where a failure was met: CORVANE_INJECTION_STACKS=1 prints the
// stack of every failed call (under ASan), CORVANE_INJECTION_SQL=1 every
// statement a connection begins.
//
// Install() must run before SQLite initializes (a test program's static
// initializer), since SQLite takes a new allocator only then.
#pragma once

#include <sqlite3.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "support/vfs_shim.h"

namespace fault_layer {

// kShortRead is a read that finds the file ending before the range asked
// for: SQLite's SQLITE_IOERR_SHORT_READ with the buffer zero-filled. kLock
// and kShmLock fail only the taking of a lock, never its release.
enum class Call {
  kNone, kMalloc, kRead, kShortRead, kWrite, kSync, kTruncate, kLock, kCheckReservedLock,
  kFileControl, kOpen, kDelete, kAccess, kFileSize, kShmMap, kShmLock
};
constexpr int kCallKinds = static_cast<int>(Call::kShmLock) + 1;

inline const char* CallName(Call c) {
  switch (c) {
    case Call::kNone: return "none";
    case Call::kMalloc: return "Malloc";
    case Call::kRead: return "Read";
    case Call::kShortRead: return "ShortRead";
    case Call::kWrite: return "Write";
    case Call::kSync: return "Sync";
    case Call::kTruncate: return "Truncate";
    case Call::kLock: return "Lock";
    case Call::kCheckReservedLock: return "CheckReservedLock";
    case Call::kFileControl: return "FileControl";
    case Call::kOpen: return "Open";
    case Call::kDelete: return "Delete";
    case Call::kAccess: return "Access";
    case Call::kFileSize: return "FileSize";
    case Call::kShmMap: return "ShmMap";
    case Call::kShmLock: return "ShmLock";
  }
  return "?";
}

struct State {
  std::atomic<int> call{static_cast<int>(Call::kNone)};
  std::atomic<long> n{LONG_MAX};
  std::atomic<bool> fromNOn{false};
  std::atomic<int> code{SQLITE_IOERR};
  std::atomic<long> seen{0};  // calls of the armed kind since arming
  std::atomic<long> failed{0};
  std::atomic<long> openFiles{0};
  std::atomic<long> counts[kCallKinds] = {};  // every call of each kind, armed or not
  // ArmOnStatement: the fault waits for a statement to begin.
  std::atomic<bool> waiting{false};
  std::mutex waitMutex;
  std::string waitFor;
  Call waitCall = Call::kNone;
  std::atomic<bool> recording{false};
  std::set<std::string> recorded;  // under waitMutex
  sqlite3_mem_methods realMem{};
  sqlite3_vfs* real = nullptr;
};

inline State& S() {
  static State s;
  return s;
}

// Fails the n-th call of kind c (1-based) with code, and, with fromNOn,
// every later one too. n = LONG_MAX only counts.
inline void Arm(Call c, long n, bool fromNOn, int code) {
  State& s = S();
  s.call = static_cast<int>(Call::kNone);
  s.seen = 0;
  s.failed = 0;
  s.n = n;
  s.fromNOn = fromNOn;
  s.code = code;
  s.call = static_cast<int>(c);
}
// The same, counting only from the moment a statement whose SQL starts
// with prefix begins on any connection (the first such statement).
inline void ArmOnStatement(const std::string& prefix, Call c, long n, bool fromNOn, int code) {
  Arm(Call::kNone, n, fromNOn, code);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.waitMutex);
  s.waitFor = prefix;
  s.waitCall = c;
  s.waiting = true;
}
// Keeps the text of every statement begun from now until Disarm().
inline void Record() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.waitMutex);
  s.recorded.clear();
  s.recording = true;
}
inline std::set<std::string> Recorded() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.waitMutex);
  return std::move(s.recorded);
}
inline void Disarm() {
  S().recording = false;
  S().waiting = false;
  S().call = static_cast<int>(Call::kNone);
}
inline long Seen() { return S().seen; }
inline long Failed() { return S().failed; }
inline long OpenFiles() { return S().openFiles; }
// The calls of every kind, armed or not, since ResetCounts().
inline void ResetCounts() {
  for (auto& c : S().counts) c = 0;
}
inline long Count(Call c) { return S().counts[static_cast<int>(c)]; }

// Whether this call of kind c fails.
inline bool Fails(Call c) {
  State& s = S();
  s.counts[static_cast<int>(c)].fetch_add(1, std::memory_order_relaxed);
  if (s.call.load(std::memory_order_relaxed) != static_cast<int>(c)) return false;
  const long at = ++s.seen;
  const long n = s.n;
  if (at == n || (s.fromNOn && at > n)) {
    ++s.failed;
#if defined(__SANITIZE_ADDRESS__)
    if (std::getenv("CORVANE_INJECTION_STACKS")) __sanitizer_print_stack_trace();
#endif
    return true;
  }
  return false;
}

// The allocator.
inline void* Malloc(int size) { return Fails(Call::kMalloc) ? nullptr : S().realMem.xMalloc(size); }
inline void Free(void* p) { S().realMem.xFree(p); }
inline void* Realloc(void* p, int size) {
  return Fails(Call::kMalloc) ? nullptr : S().realMem.xRealloc(p, size);
}
inline int Size(void* p) { return S().realMem.xSize(p); }
inline int Roundup(int size) { return S().realMem.xRoundup(size); }
inline int MemInit(void* app) { return S().realMem.xInit(app); }
inline void MemShutdown(void* app) { S().realMem.xShutdown(app); }

// The file layer: each file wraps one of the real VFS, which lies right
// behind it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
static_assert(offsetof(File, real) == offsetof(corvane_test::vfs_shim::ShimFile, real),
              "a file of the layer begins as the shim's");
// The calls passed on untouched.
using namespace corvane_test::vfs_shim;

inline int Close(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  --S().openFiles;
  return rc;
}
inline int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (Fails(Call::kRead)) return S().code;
  if (Fails(Call::kShortRead)) {
    std::memset(buf, 0, static_cast<size_t>(amount));
    return S().code;
  }
  return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}
inline int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (Fails(Call::kWrite)) return S().code;
  return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Fails(Call::kTruncate)) return S().code;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
inline int Sync(sqlite3_file* f, int flags) {
  if (Fails(Call::kSync)) return S().code;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (Fails(Call::kFileSize)) return S().code;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
inline int Lock(sqlite3_file* f, int level) {
  if (Fails(Call::kLock)) return S().code;
  return Real(f)->pMethods->xLock(Real(f), level);
}
inline int CheckReservedLock(sqlite3_file* f, int* out) {
  if (Fails(Call::kCheckReservedLock)) return S().code;
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
inline int FileControl(sqlite3_file* f, int op, void* arg) {
  const int rc = Real(f)->pMethods->xFileControl(Real(f), op, arg);
  // Only a control the real layer carries out can fail: one it does not
  // know stays unknown (SQLite sends some only as hints, COMMIT_PHASETWO
  // after the commit itself), and the names it hands out are left alone.
  if (rc == SQLITE_NOTFOUND || op == SQLITE_FCNTL_VFSNAME || op == SQLITE_FCNTL_TEMPFILENAME) return rc;
  if (Fails(Call::kFileControl)) {
    if (std::getenv("CORVANE_INJECTION_STACKS")) std::fprintf(stderr, "file control %d\n", op);
    return S().code;
  }
  return rc;
}
inline int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  if (Fails(Call::kShmMap)) return S().code;
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
inline int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if ((flags & SQLITE_SHM_LOCK) && Fails(Call::kShmLock)) return S().code;
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
inline int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** p) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, p);
}

inline const sqlite3_io_methods& Methods() {
  static const sqlite3_io_methods m = {3,        Close,       Read,       Write,     Truncate,
                                       Sync,     FileSize,    Lock,       Unlock,    CheckReservedLock,
                                       FileControl, SectorSize, DeviceCharacteristics, ShmMap,
                                       ShmLock,  ShmBarrier,  ShmUnmap,   Fetch,     Unfetch};
  return m;
}

inline int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  if (Fails(Call::kOpen)) return S().code;
  const int rc = S().real->xOpen(S().real, name, file->real, flags, outFlags);
  if (file->real->pMethods) {
    // Every file of the unix VFS has the third version's methods.
    if (file->real->pMethods->iVersion < 3) {
      std::fprintf(stderr, "fault_layer: a file without shared memory methods\n");
      std::abort();
    }
    file->base.pMethods = &Methods();
    ++S().openFiles;
  }
  return rc;
}
inline int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  if (Fails(Call::kDelete)) return S().code;
  return S().real->xDelete(S().real, name, syncDir);
}
inline int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (Fails(Call::kAccess)) return S().code;
  return S().real->xAccess(S().real, name, flags, out);
}

// Every connection reports the statements it begins, for ArmOnStatement.
inline int Trace(unsigned type, void*, void*, void* x) {
  State& s = S();
  static const bool print = std::getenv("CORVANE_INJECTION_SQL") != nullptr;
  if (type == SQLITE_TRACE_STMT && print) std::fprintf(stderr, "SQL %s\n", static_cast<const char*>(x));
  if (type != SQLITE_TRACE_STMT || !(s.waiting || s.recording)) return 0;
  const char* sql = static_cast<const char*>(x);
  std::lock_guard<std::mutex> lock(s.waitMutex);
  if (s.recording && sql) s.recorded.insert(sql);
  if (s.waiting && sql && std::strncmp(sql, s.waitFor.c_str(), s.waitFor.size()) == 0) {
    s.waiting = false;
    s.seen = 0;
    s.call = static_cast<int>(s.waitCall);
  }
  return 0;
}
inline int OnConnection(sqlite3* db, const char**, const void*) {
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, Trace, nullptr);
}

inline void Die(const char* what, int rc) {
  std::fprintf(stderr, "fault_layer: %s failed (%d)\n", what, rc);
  std::abort();
}

// Puts the allocator under SQLite and makes the file layer its default VFS.
// Once per program: every test file's static initializer calls Installed().
inline bool Install() {
  State& s = S();
  int rc = sqlite3_shutdown();
  if (rc != SQLITE_OK) Die("sqlite3_shutdown", rc);
  rc = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &s.realMem);
  if (rc != SQLITE_OK) Die("SQLITE_CONFIG_GETMALLOC", rc);
  static sqlite3_mem_methods mem;
  mem = {Malloc, Free, Realloc, Size, Roundup, MemInit, MemShutdown, nullptr};
  rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &mem);
  if (rc != SQLITE_OK) Die("SQLITE_CONFIG_MALLOC", rc);
  rc = sqlite3_initialize();
  if (rc != SQLITE_OK) Die("sqlite3_initialize", rc);
  s.real = sqlite3_vfs_find("unix");
  if (!s.real || s.real->iVersion < 3) Die("finding the unix VFS", SQLITE_ERROR);
  static sqlite3_vfs vfs;
  vfs = corvane_test::vfs_shim::Over(s.real, "fault_layer", static_cast<int>(sizeof(File)), Open, Delete, Access);
  rc = sqlite3_vfs_register(&vfs, 1);
  if (rc != SQLITE_OK) Die("sqlite3_vfs_register", rc);
  rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection));
  if (rc != SQLITE_OK) Die("sqlite3_auto_extension", rc);
  return true;
}
inline bool Installed() {
  static const bool installed = Install();
  return installed;
}

}  // namespace fault_layer
