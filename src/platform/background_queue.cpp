/*
 * Runs each task on its own detached thread; an empty task or a failed start returns false.
 */
#include "platform/background_queue.h"

#include <system_error>
#include <thread>

namespace corvane::platform {

bool PostBackground(std::function<void()> task) {
  if (!task) return false;
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace corvane::platform
