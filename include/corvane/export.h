// Symbol export for the host-facing interface. The library is built with
// hidden visibility; only declarations marked CORVANE_API are exported.
#pragma once

#if defined(CORVANE_BUILDING)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

// The interface hands the standard library's containers across (a merger's
// LastRefusedRows and MergeMessageData's fields, a manifest's records), and
// libstdc++'s debug mode gives them another layout than the library was built
// with: a host built so would read them wrongly, silently. Its checks without
// the layout change are _GLIBCXX_ASSERTIONS, which a host may use.
#if defined(_GLIBCXX_DEBUG) && !defined(CORVANE_BUILDING)
#error "corvane: a host cannot be built with _GLIBCXX_DEBUG (containers cross the interface); use _GLIBCXX_ASSERTIONS"
#endif
