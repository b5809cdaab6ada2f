#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace platform::process {

// Turns SIGINT, SIGTERM and SIGHUP into stop requests. The signals are blocked in
// every thread (call BlockStopSignals on the main thread before any other thread
// starts) and received by one dedicated thread with sigwait, so no work ever runs
// inside a signal handler.
void BlockStopSignals();

class StopSignalWatcher {
 public:
  // onStop runs on the watcher's thread once per received signal.
  explicit StopSignalWatcher(std::function<void()> onStop);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  std::function<void()> onStop_;
  // Set by the destructor before it wakes the thread with SIGUSR2; a SIGUSR2 that any
  // other process sends finds it clear and is ignored.
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace platform::process
