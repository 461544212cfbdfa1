// Symbol export for the host-facing interface. The library is built with
// hidden visibility; only declarations marked CORVANE_API are exported.
#pragma once

#if defined(CORVANE_BUILDING)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif
