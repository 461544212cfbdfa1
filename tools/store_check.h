// What the command line checks of the files it is given before it lets a
// merger near them: each is a readable SQLite database of the kind asked
// for (it holds the tables that kind's merger needs), the destination can be
// written, no file is given twice, and a WeChat side's two paths are not
// swapped. A merger would refuse most of these too, but with a code; here
// each problem is said in words, with the file it concerns.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace corvane_host {

// The paths as given on the command line for kind (made absolute): the
// destination's, then the source's; WeChat's are each side's message
// database, then its contact database. Every problem found, one per line
// ("PATH: why"); empty when the merge may be tried.
std::vector<std::string> CheckStores(const Kind& kind, const std::vector<std::string>& paths);

}  // namespace corvane_host
