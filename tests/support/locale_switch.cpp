/*
 * Switches one locale category while an object lives and puts the earlier one back in the
 * destructor. If the locale is not installed, localedef compiles it into the object's own folder,
 * and the switch is tried again with LOCPATH naming that folder.
 */
#include "support/locale_switch.h"

#include <clocale>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace corvane_test {

LocaleSwitch::LocaleSwitch(int category, const std::string& name) : category_(category) {
  // A null name only queries; the result is copied because later setlocale calls may overwrite it.
  saved_ = setlocale(category, nullptr);
  if (setlocale(category, name.c_str()) != nullptr) {
    ok_ = true;
    return;
  }
  // "tr_TR.UTF-8" is built from the sources of tr_TR in the charmap UTF-8.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return;
  const std::string source = name.substr(0, dot), charmap = name.substr(dot + 1);
  const std::string out = dir_.file(name);
  const char* argv[] = {"localedef", "-i", source.c_str(), "-f", charmap.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
    waitpid(pid, &status, 0);
  setenv("LOCPATH", dir_.path().c_str(), 1);
  ok_ = setlocale(category, name.c_str()) != nullptr;
  unsetenv("LOCPATH");
}

LocaleSwitch::~LocaleSwitch() { setlocale(category_, saved_.c_str()); }

}  // namespace corvane_test
