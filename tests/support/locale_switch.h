// A C library locale for one test: the installed one of that name, or one
// built with localedef from the system's locale sources into a folder of
// the test's own. Locale-dependent faults (a decimal comma, Turkish case
// rules) show only under such a locale, which few machines install.
#pragma once

#include <string>

#include "support/test_support.h"

namespace corvane_test {

class LocaleSwitch {
 public:
  // Switches category to name ("tr_TR.UTF-8"); ok() says whether it could.
  LocaleSwitch(int category, const std::string& name);
  // Puts the locale before back.
  ~LocaleSwitch();
  LocaleSwitch(const LocaleSwitch&) = delete;
  LocaleSwitch& operator=(const LocaleSwitch&) = delete;
  bool ok() const { return ok_; }

 private:
  int category_;
  std::string saved_;
  bool ok_ = false;
  TempDir dir_;
};

}  // namespace corvane_test
