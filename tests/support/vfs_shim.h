// What the test programs' VFS layers over "unix" share: the calls they pass
// on untouched. A layer's VFS keeps the one beneath it in pAppData, and each
// of its files begins as a ShimFile does (static_assert it), with the file
// beneath right after the layer's own.
#pragma once

#include <sqlite3.h>

namespace corvane_test {
namespace vfs_shim {

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// File calls passed on.
inline int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
inline int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
inline int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
inline void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
inline int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
inline int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

// VFS calls passed on.
inline sqlite3_vfs* Under(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
inline int FullPathname(sqlite3_vfs* v, const char* name, int size, char* out) {
  return Under(v)->xFullPathname(Under(v), name, size, out);
}
inline void* DlOpen(sqlite3_vfs* v, const char* name) { return Under(v)->xDlOpen(Under(v), name); }
inline void DlError(sqlite3_vfs* v, int size, char* out) { Under(v)->xDlError(Under(v), size, out); }
inline void (*DlSym(sqlite3_vfs* v, void* h, const char* sym))(void) { return Under(v)->xDlSym(Under(v), h, sym); }
inline void DlClose(sqlite3_vfs* v, void* h) { Under(v)->xDlClose(Under(v), h); }
inline int Randomness(sqlite3_vfs* v, int size, char* out) { return Under(v)->xRandomness(Under(v), size, out); }
inline int Sleep(sqlite3_vfs* v, int us) { return Under(v)->xSleep(Under(v), us); }
inline int CurrentTime(sqlite3_vfs* v, double* t) { return Under(v)->xCurrentTime(Under(v), t); }
inline int GetLastError(sqlite3_vfs* v, int size, char* out) { return Under(v)->xGetLastError(Under(v), size, out); }
inline int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { return Under(v)->xCurrentTimeInt64(Under(v), t); }
inline int SetSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
  return Under(v)->xSetSystemCall(Under(v), name, p);
}
inline sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* v, const char* name) {
  return Under(v)->xGetSystemCall(Under(v), name);
}
inline const char* NextSystemCall(sqlite3_vfs* v, const char* name) {
  return Under(v)->xNextSystemCall(Under(v), name);
}

// A VFS called name over real: opening, deleting and the access check are
// the layer's own, every other call goes to real. fileSize: the layer's part
// of a file, before real's.
inline sqlite3_vfs Over(sqlite3_vfs* real, const char* name, int fileSize,
                        int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*),
                        int (*remove)(sqlite3_vfs*, const char*, int),
                        int (*access)(sqlite3_vfs*, const char*, int, int*)) {
  return {3,          fileSize + real->szOsFile,
          real->mxPathname,
          nullptr,    name,
          real,       open,
          remove,     access,
          FullPathname, DlOpen,
          DlError,    DlSym,
          DlClose,    Randomness,
          Sleep,      CurrentTime,
          GetLastError, CurrentTimeInt64,
          SetSystemCall, GetSystemCall,
          NextSystemCall};
}

}  // namespace vfs_shim
}  // namespace corvane_test
