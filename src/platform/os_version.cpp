/*
 * Asks uname afresh on each call and copies one field out, so no state is kept.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

namespace corvane::platform {

std::string OsVersionText() {
  struct utsname names;
  if (::uname(&names) != 0) return std::string();
  return names.release;
}

std::string OsName() {
  struct utsname names;
  if (::uname(&names) != 0) return std::string();
  return names.sysname;
}

}  // namespace corvane::platform
