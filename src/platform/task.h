// Starting programs: the stand-in for the system's task launcher, over
// posix_spawn and waitpid. Programs start from an argument vector; no shell
// is involved unless the caller names one as the program. The child starts
// with an empty signal mask and default signal handling, and inherits no
// descriptor of this library (all are close-on-exec).
#pragma once

#include <string>
#include <vector>

namespace corvane::platform {

// Starts program (a path; no PATH search) with argv (argv[0] included).
// False when it could not be started (for example a missing program).
[[nodiscard]] bool Spawn(const std::string& program, const std::vector<std::string>& argv,
                         int& pid);

// Waits for the child's end. status (when not null) receives the raw status
// word. False when waitpid fails (not our child, already reaped).
bool WaitChild(int pid, int* status);

// Spawn, then reap the child on a background thread when it ends, so it
// never lingers as a zombie; the caller must not wait for it itself.
[[nodiscard]] bool LaunchDetached(const std::string& program,
                                  const std::vector<std::string>& argv, int* pid);

}  // namespace corvane::platform
