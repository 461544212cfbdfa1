// Process helpers: run a command line, test whether a process of a given
// short name runs, stop processes. ps_sleep is in corvane/std_str.h.
//
// A process's short name is the base name of the program it was started
// from as the kernel keeps it: on Linux at most 15 bytes (macOS keeps 16), so
// a longer name never matches any process.
//
// Thread safety: every function may be called from any thread; none takes a
// lock. Several functions are stubs kept for the interface (see below).
#pragma once

#include <string>
#include <vector>

#include "corvane/export.h"

// Runs commandLine through "/bin/sh -c" (STD_OBJC_System): running a shell
// line is this function's job, so never build commandLine from outside
// values; start programs from argument vectors instead. Stores the child's
// id in *pid (when pid is given). With wait true it waits for the child's
// end (its status is discarded); with wait false the caller owns the child
// and reaps it with waitpid. False when the shell could not be started.
CORVANE_API bool ps_createProcess(std::string commandLine, int* pid, bool wait);

// Sends SIGKILL to the process. False for pid <= 0 (which would signal a
// whole process group) and when the signal could not be sent.
CORVANE_API bool ps_killProcess(int pid);

// Sends SIGTERM to every process whose short name equals name exactly (a
// scan of the process table; no pattern, no program is run), never to this
// process itself. False for a null or empty name, when the table cannot be
// read, or when a signal to a matching process could not be sent; true
// otherwise, also when nothing matched.
CORVANE_API bool ps_killAllProcess(const char* name);

// True when a process whose short name equals name exactly runs; false for a
// null or empty name.
CORVANE_API bool ps_ExistProcess(const char* name);

// Stubs kept for the interface: they do nothing.
// Empties ids and returns true; no process is listed.
CORVANE_API bool ps_getAllProcessID(std::vector<int>& ids);
// False; name unchanged.
CORVANE_API bool ps_getProcessNameByID(int pid, std::string& name);
// Null; nothing is loaded or looked up.
CORVANE_API void* ps_loadLibrary(const char* path);
CORVANE_API void* ps_getProcAddress(void* library, const char* name);
CORVANE_API void* ps_getProcAddress(const char* library, int ordinal);
// False; value unchanged, nothing set.
CORVANE_API bool ps_getEnv(std::string name, std::string& value);
CORVANE_API bool ps_addEnv(std::string name, std::string value);
// False; nothing is done.
CORVANE_API bool ps_killProcessWhenPathInFolder(std::vector<std::string>& folders,
                                                std::vector<std::string>& names);
