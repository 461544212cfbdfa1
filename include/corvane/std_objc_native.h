// Native platform helpers: running a command line or a program, the running
// executable's path, the operating-system version, copying a file or folder,
// and posting work to a background thread.
//
// Thread safety: STD_OBJC_ExcuteAsyncTask returns before its task runs; the
// task then runs concurrently on a thread of its own. Every other function
// runs on the caller's thread and blocks only when asked to wait. None takes
// a lock.
#pragma once

#include <string>

#include "corvane/export.h"

// Runs commandLine as "/bin/sh" "-c" commandLine in a child process: running
// a caller's shell line is this function's job, so never build it from
// outside values. Stores the child's id in *pid (when given). With wait true
// it waits and stores the raw waitpid status in *status (when given), or -1
// when the child left none, reaped before it could be waited for (a host
// that ignores SIGCHLD has the kernel reap it); with wait false *status is 0
// and the caller owns the child (reap it with waitpid). Returns 0 when the child was started, -1 for a null command line
// (nothing started), -2 when the child could not be made (pid and status
// untouched). A command naming no program still returns 0: the shell exits
// with 127.
CORVANE_API int STD_OBJC_System(const char* commandLine, int* pid, bool wait, int* status);

// Launches program (a path; no shell, no PATH search) with exactly one
// argument and does not wait. The child is reaped in the background when it
// ends. False when it could not be launched (e.g. no such program).
CORVANE_API bool STD_OBJC_CreateProcess(std::string program, std::string argument);

// Runs task(context) on a background thread and returns at once; a null task
// is not run. REQUIRES: context stays valid until the task has run.
CORVANE_API void STD_OBJC_ExcuteAsyncTask(void (*task)(void*), void* context);

// Sends SIGTERM to the process before returning. False for pid <= 0 (which
// would signal a process group) and when the signal could not be sent.
CORVANE_API bool STD_OBJC_KillProcessByPid(int pid);

// The absolute path of the running executable; empty when unknown.
CORVANE_API std::string STD_OBJC_GetCurrentAppPath();

// True when a process whose short name (at most 15 bytes on Linux, see
// corvane/std_ps.h) equals name exactly, case-sensitively, runs.
CORVANE_API bool STD_OBJC_ProcessExist(std::string name);

// The operating system's version text immediately followed by its name, as
// uname gives them (e.g. "6.1.0-18-amd64Linux"); empty when unknown.
CORVANE_API std::string GetOSXVersion();

// Copies the file or folder source (folders with everything below them,
// symbolic links as links) to destination, replacing what stands there. The
// copy is made beside the destination first; the old destination is
// replaced only once the copy is complete, so on any failure it stays as it
// was and the result is false. A missing source gives false and leaves the
// destination untouched; copying a path onto itself (or into itself)
// changes nothing (true onto itself, false into itself). A link copied onto
// the file or folder it names, or onto a folder holding that, is refused
// (false, nothing changes): the copy would replace its own target.
CORVANE_API bool STD_OBJC_FILE_CopyFile(const char* source, const char* destination);
