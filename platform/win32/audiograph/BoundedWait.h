#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::win32 {

// Where an asynchronous operation stands (the runtime's AsyncStatus, by meaning).
enum class AsyncState { Started, Completed, Canceled, Error };
enum class WaitOutcome { Completed, Canceled, Error, TimedOut };

// Polls `state()` until the operation leaves Started or `limit` has passed. The runtime's
// operations complete on its own threads, so the caller's thread only waits; a bound keeps
// an operation that never completes from holding the backend thread past the command's own
// time-out. `state` is called at least once, so a finished operation is never reported as
// timed out. Platform-neutral, so it is tested on Linux as well.
template <class StateFn>
WaitOutcome WaitBounded(StateFn&& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    switch (state()) {
      case AsyncState::Completed:
        return WaitOutcome::Completed;
      case AsyncState::Canceled:
        return WaitOutcome::Canceled;
      case AsyncState::Error:
        return WaitOutcome::Error;
      case AsyncState::Started:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitOutcome::TimedOut;
    // Short pauses first (graph creation usually takes a few milliseconds), then at most 5 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

}  // namespace platform::win32
