// Background work: the stand-in for a global concurrent dispatch queue. Each
// posted task runs once, on a detached thread of its own, concurrently with
// the caller; nothing tells the caller when it has run.
#pragma once

#include <functional>

namespace corvane::platform {

// Starts task on a new detached thread. False (task not run) when no thread
// could be started.
[[nodiscard]] bool PostBackground(std::function<void()> task);

}  // namespace corvane::platform
