// The stop-signal watcher turns SIGINT, SIGTERM and SIGHUP into stop requests for the
// whole life of the program. Signals go to the process, so each case runs in a child
// process of its own that blocks them first, as main does, before any thread starts.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/process/StopSignals.h"

namespace {

using platform::process::BlockStopSignals;
using platform::process::StopSignalWatcher;

[[noreturn]] void Fail(const char* what, int sig = 0) {
  std::fprintf(stderr, "%s%s%s\n", what, sig != 0 ? ": " : "", sig != 0 ? strsignal(sig) : "");
  std::_Exit(1);
}

bool Pending(int sig) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// Runs in the child: every stop signal, sent to the process one after another, must
// reach the callback exactly once, also after some other process sent SIGUSR2; then the
// watcher must end when destroyed. Exits 0 when all of that held.
[[noreturn]] void SendStopSignals(bool foreignWakeupFirst) {
  alarm(20);  // a watcher that never ends kills the child instead of hanging the test
  BlockStopSignals();
  std::mutex mutex;
  std::condition_variable cv;
  int received = 0;
  {
    StopSignalWatcher watcher([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++received;
      cv.notify_all();
    });
    if (foreignWakeupFirst) {
      kill(getpid(), SIGUSR2);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (Pending(SIGUSR2)) {
        if (std::chrono::steady_clock::now() > deadline) Fail("the watcher never took the foreign SIGUSR2");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int expected = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      ++expected;
      kill(getpid(), sig);
      std::unique_lock<std::mutex> lock(mutex);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received >= expected; })) {
        Fail("no stop request for", sig);
      }
      if (received != expected) Fail("more than one stop request for", sig);
    }
  }
  std::_Exit(0);
}

TEST(StopSignalsTest, EveryStopSignalReachesTheCallbackUntilTheWatcherIsDestroyed) {
  // The child is a fresh run of this test binary, so no thread exists before it blocks
  // the signals.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool foreignWakeupFirst : {false, true}) {
    SCOPED_TRACE(foreignWakeupFirst ? "after a SIGUSR2 from outside" : "stop signals only");
    EXPECT_EXIT(SendStopSignals(foreignWakeupFirst), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
