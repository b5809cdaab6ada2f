#pragma once

// Waiting in a test for what other threads do (a backend's, the virtual world's, the
// engine's): the condition is polled every millisecond.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// True once `done` holds; false when it still does not after `timeout`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
