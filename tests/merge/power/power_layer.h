// A VFS over "unix" that can cut the power. Registered as the default VFS by
// its own test program, so every connection the library opens goes through
// it; disarmed it only passes calls on.
//
// Armed with a folder, it keeps a model of every file SQLite opens right in
// that folder: the bytes and the existence a disk would keep across a power cut
// (those of the file's last xSync, or of the moment it was first opened),
// and the operations since (writes, truncates, creations, deletions; a
// deletion asked for with its folder synced is kept at once). The n-th
// operation of the armed run on such a file (a write, truncate, sync or
// delete) cuts the power: it and every later call on any file fails, so the
// process can only give its files back. Then Materialize() puts on the disk
// what a disk could hold after the cut: the kept state of each file plus
// some of the operations not synced (all, none, a prefix, or a random
// subset of the writes, as a disk that reorders them).
//
// The -shm of a WAL database is not modelled: it is shared memory, whose
// content the next connection to open the database alone rebuilds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/vfs_shim.h"

namespace power_layer {

struct Op {
  enum Kind { kWrite, kTruncate, kCreate, kDelete } kind;
  sqlite3_int64 offset = 0;  // the write's offset, the truncate's size
  std::string data;
};

struct Model {
  bool durableExists = false;
  std::string durable;
  bool existsNow = false;
  std::vector<Op> pending;  // since the last sync
};

// What survives of the operations not synced, file by file.
enum class Keep { kAll, kNone, kPrefix, kSubset };

inline const char* KeepName(Keep k) {
  switch (k) {
    case Keep::kAll: return "AllUnsynced";
    case Keep::kNone: return "NoneUnsynced";
    case Keep::kPrefix: return "APrefix";
    case Keep::kSubset: return "ASubset";
  }
  return "?";
}

struct State {
  std::mutex m;
  sqlite3_vfs* real = nullptr;
  bool armed = false;
  std::string folder;  // with a trailing '/'
  long cutAt = LONG_MAX;
  long seen = 0;
  std::atomic<bool> dead{false};
  std::map<std::string, Model> files;
  std::atomic<long> openFiles{0};
  long syncs = 0;  // syncs of modelled files since arming
};

inline State& S() {
  static State s;
  return s;
}

inline std::string ReadReal(const std::string& path, bool* exists) {
  std::string out;
  *exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  *exists = true;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline void Apply(const Op& op, bool* exists, std::string* bytes) {
  switch (op.kind) {
    case Op::kCreate:
      if (!*exists) bytes->clear();
      *exists = true;
      break;
    case Op::kDelete:
      *exists = false;
      bytes->clear();
      break;
    case Op::kTruncate:
      if (*exists) bytes->resize(static_cast<size_t>(op.offset));
      break;
    case Op::kWrite:
      if (*exists) {
        const size_t end = static_cast<size_t>(op.offset) + op.data.size();
        if (bytes->size() < end) bytes->resize(end);
        bytes->replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
      }
      break;
  }
}

// Starts modelling the files SQLite opens in folder; the n-th operation on
// one of them (1-based) cuts the power. LONG_MAX only counts.
inline void Arm(const std::string& folder, long cutAt) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.files.clear();
  s.folder = folder.back() == '/' ? folder : folder + "/";
  // Every file there now is modelled from the start, so that one the run
  // never opens is put back as it was too (the -shm aside).
  if (DIR* dir = ::opendir(s.folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string path = s.folder + e->d_name;
      const size_t len = path.size();
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (len > 4 && path.compare(len - 4, 4, "-shm") == 0) continue;
      Model m;
      bool existed = false;
      m.durable = ReadReal(path, &existed);
      m.durableExists = m.existsNow = existed;
      s.files.emplace(path, std::move(m));
    }
    ::closedir(dir);
  }
  s.cutAt = cutAt;
  s.seen = 0;
  s.syncs = 0;
  s.dead = false;
  s.armed = true;
}
// Stops modelling; the files stay as the process left them.
inline void Disarm() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.armed = false;
  s.dead = false;
}
inline long Seen() { return S().seen; }
inline long Syncs() { return S().syncs; }
inline bool Cut() { return S().dead; }
inline long OpenFiles() { return S().openFiles; }
inline std::vector<std::string> ModelledFiles() {
  std::lock_guard<std::mutex> lock(S().m);
  std::vector<std::string> out;
  for (const auto& [path, model] : S().files) out.push_back(path);
  return out;
}

// Puts on the disk what it could hold after the cut, keeping of each file's
// unsynced operations what keep says (seed chooses the prefix or subset).
// Call with every file closed, after Disarm().
inline void Materialize(Keep keep, unsigned seed) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  std::mt19937 rng(seed);
  for (const auto& [path, model] : s.files) {
    bool exists = model.durableExists;
    std::string bytes = model.durable;
    const size_t n = model.pending.size();
    size_t upTo = keep == Keep::kAll ? n : keep == Keep::kNone ? 0 : rng() % (n + 1);
    for (size_t i = 0; i < upTo; ++i) {
      const Op& op = model.pending[i];
      if (keep == Keep::kSubset && op.kind == Op::kWrite && rng() % 2 == 0) continue;
      Apply(op, &exists, &bytes);
    }
    if (!exists) {
      ::unlink(path.c_str());
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "power_layer: cannot restore %s\n", path.c_str());
      std::abort();
    }
    ::close(fd);
  }
}

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  const std::string* path;  // the model's key, or null for a file not modelled
};

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
static_assert(offsetof(File, real) == offsetof(corvane_test::vfs_shim::ShimFile, real),
              "a file of the layer begins as the shim's");
// The calls passed on untouched.
using namespace corvane_test::vfs_shim;
inline const std::string* PathOf(sqlite3_file* f) { return reinterpret_cast<File*>(f)->path; }

// Counts an operation on a modelled file; true when it is the one that cuts
// the power (or the power is already cut). Under s.m.
inline bool CutsNow(State& s) {
  if (s.dead) return true;
  if (++s.seen >= s.cutAt) s.dead = true;
  return s.dead;
}

inline int Close(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  --S().openFiles;
  return rc;
}
inline int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (S().dead) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}
inline int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.m);
  const std::string* path = s.armed ? PathOf(f) : nullptr;
  if (s.dead || (path && CutsNow(s))) return SQLITE_IOERR_WRITE;
  const int rc = Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
  if (rc == SQLITE_OK && path) {
    s.files[*path].pending.push_back(
        {Op::kWrite, offset, std::string(static_cast<const char*>(buf), static_cast<size_t>(amount))});
  }
  return rc;
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.m);
  const std::string* path = s.armed ? PathOf(f) : nullptr;
  if (s.dead || (path && CutsNow(s))) return SQLITE_IOERR_TRUNCATE;
  const int rc = Real(f)->pMethods->xTruncate(Real(f), size);
  if (rc == SQLITE_OK && path) s.files[*path].pending.push_back({Op::kTruncate, size, {}});
  return rc;
}
inline int Sync(sqlite3_file* f, int flags) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.m);
  const std::string* path = s.armed ? PathOf(f) : nullptr;
  if (s.dead || (path && CutsNow(s))) return SQLITE_IOERR_FSYNC;
  const int rc = Real(f)->pMethods->xSync(Real(f), flags);
  if (rc == SQLITE_OK && path) {
    // The unix VFS also syncs the folder of a new journal or WAL at its
    // first sync: the file's existence is kept from now on too.
    Model& m = s.files[*path];
    for (const Op& op : m.pending) Apply(op, &m.durableExists, &m.durable);
    m.pending.clear();
    ++s.syncs;
  }
  return rc;
}
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (S().dead) return SQLITE_IOERR_FSTAT;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
inline int Lock(sqlite3_file* f, int level) {
  if (S().dead) return SQLITE_IOERR_LOCK;
  return Real(f)->pMethods->xLock(Real(f), level);
}
inline int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
inline int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
inline int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  if (S().dead) return SQLITE_IOERR_SHMMAP;
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
inline int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
inline int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** p) {
  if (S().dead) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, p);
}

inline const sqlite3_io_methods& Methods() {
  static const sqlite3_io_methods m = {3,        Close,       Read,       Write,     Truncate,
                                       Sync,     FileSize,    Lock,       Unlock,    CheckReservedLock,
                                       FileControl, SectorSize, DeviceCharacteristics, ShmMap,
                                       ShmLock,  ShmBarrier,  ShmUnmap,   Fetch,     Unfetch};
  return m;
}

// The files right in the folder (not in folders under it).
inline bool Watched(const State& s, const char* name) {
  return s.armed && name != nullptr && std::strncmp(name, s.folder.c_str(), s.folder.size()) == 0 &&
         std::strchr(name + s.folder.size(), '/') == nullptr;
}

inline int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  State& s = S();
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->path = nullptr;
  std::unique_lock<std::mutex> lock(s.m);
  if (s.dead) return SQLITE_CANTOPEN;
  const bool watched = Watched(s, name);
  bool existed = false;
  if (watched && s.files.find(name) == s.files.end()) {
    Model m;
    m.durable = ReadReal(name, &existed);
    m.durableExists = m.existsNow = existed;
    s.files.emplace(name, std::move(m));
  }
  const int rc = s.real->xOpen(s.real, name, file->real, flags, outFlags);
  if (file->real->pMethods) {
    if (file->real->pMethods->iVersion < 3) {
      std::fprintf(stderr, "power_layer: a file without shared memory methods\n");
      std::abort();
    }
    file->base.pMethods = &Methods();
    ++s.openFiles;
  }
  if (rc == SQLITE_OK && watched) {
    auto it = s.files.find(name);
    file->path = &it->first;
    if (!it->second.existsNow) {
      it->second.pending.push_back({Op::kCreate, 0, {}});
      it->second.existsNow = true;
    }
  }
  return rc;
}
inline int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.m);
  const bool watched = Watched(s, name);
  if (s.dead || (watched && CutsNow(s))) return SQLITE_IOERR_DELETE;
  const int rc = s.real->xDelete(s.real, name, syncDir);
  if (rc == SQLITE_OK && watched) {
    auto it = s.files.find(name);
    if (it != s.files.end()) {
      Model& m = it->second;
      m.existsNow = false;
      if (syncDir) {
        m.pending.clear();
        m.durableExists = false;
        m.durable.clear();
      } else {
        m.pending.push_back({Op::kDelete, 0, {}});
      }
    }
  }
  return rc;
}
inline int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (S().dead) return SQLITE_IOERR_ACCESS;
  return S().real->xAccess(S().real, name, flags, out);
}

// Makes the layer the default VFS.
inline bool Install() {
  State& s = S();
  s.real = sqlite3_vfs_find("unix");
  if (!s.real || s.real->iVersion < 3) {
    std::fprintf(stderr, "power_layer: no unix VFS\n");
    std::abort();
  }
  static sqlite3_vfs vfs;
  vfs = corvane_test::vfs_shim::Over(s.real, "power_layer", static_cast<int>(sizeof(File)), Open, Delete, Access);
  if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) {
    std::fprintf(stderr, "power_layer: cannot register\n");
    std::abort();
  }
  return true;
}

}  // namespace power_layer
