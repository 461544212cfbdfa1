#include "corvane/version.h"

// The library's own copy of the string, fixed when it was built, so a host
// compiled against other headers still learns what it runs with.
extern "C" const char* corvane_version() { return CORVANE_VERSION_STRING; }
