// The operating system's name and version: the stand-in for the process
// information object, over uname(2).
#pragma once

#include <string>

namespace corvane::platform {

// The kernel release ("6.1.0-18-amd64"); empty when uname fails.
std::string OsVersionText();
// The system's name ("Linux"); empty when uname fails.
std::string OsName();

}  // namespace corvane::platform
