#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/WorkerThread.h"

namespace {

using std::chrono::milliseconds;

// A backend-like owner: the thread drains commands until stopped.
class Runner {
 public:
  explicit Runner(milliseconds timeout) : thread(timeout) {}
  void Start() {
    thread.Start([this] {
      while (thread.WaitForWork()) thread.DrainCommands();
      stopped = true;
    });
  }
  ~Runner() {
    thread.RequestStop();
    thread.Join();
  }
  WorkerThread thread;
  std::atomic<bool> stopped{false};
};

TEST(WorkerThreadTest, RunsCommandsOnItsThreadInOrder) {
  Runner runner(milliseconds(5000));
  runner.Start();
  std::vector<int> order;
  std::thread::id seen;
  for (int i = 0; i < 5; ++i) {
    runner.thread.Post([&order, i] { order.push_back(i); });
  }
  const int value = runner.thread.Run<int>([&] {
    seen = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerThreadTest, TimeOutReturnsTheDefaultAndTheWorkStillRunsLater) {
  Runner runner(milliseconds(50));
  runner.Start();
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> lateWorkRan{false};
  std::atomic<int> abandoned{0};
  // Block the thread so the next command cannot be answered in time.
  runner.thread.Post([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string result = runner.thread.Run<std::string>(
      [&] {
        lateWorkRan = true;
        return std::string("late");
      },
      [&](std::string& discarded) {
        EXPECT_EQ(discarded, "late");
        ++abandoned;
      });
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(result, "") << "the caller gets a default-constructed value";
  EXPECT_FALSE(lateWorkRan);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(runner.thread.Run<int>([] { return 7; }), 7);
  EXPECT_TRUE(lateWorkRan);
  EXPECT_EQ(abandoned, 1);
}

TEST(WorkerThreadTest, AnsweredCommandIsNotTreatedAsAbandoned) {
  Runner runner(milliseconds(5000));
  runner.Start();
  int abandoned = 0;
  EXPECT_EQ(runner.thread.Run<int>([] { return 3; }, [&](int&) { ++abandoned; }), 3);
  EXPECT_EQ(abandoned, 0);
}

// TryRun tells "no answer" (time-out, or a task dropped unrun at stop) apart from an
// answer that happens to be the default value; the engine turns the first into its
// time-out error.
TEST(WorkerThreadTest, TryRunSaysWhenThereIsNoAnswer) {
  Runner runner(milliseconds(50));
  runner.Start();
  EXPECT_EQ(runner.thread.TryRun<int>([] { return 0; }), std::optional<int>(0));

  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  runner.thread.Post([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(runner.thread.TryRun<int>([] { return 0; }), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();

  // A worker that discards its queue answers at once, with nothing.
  WorkerThread discarding(milliseconds(5000));
  discarding.Start(
      [&] {
        while (discarding.WaitForWork()) discarding.DiscardCommands();
      },
      "discard");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discarding.TryRun<int>([] { return 1; }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));
  discarding.RequestStop();
  discarding.Join();
}

// A result whose move takes long and shows while it is under way.
struct SlowResult {
  enum State { kEmpty, kBeingStored, kStored };
  State state = kEmpty;
  int value = 0;
  SlowResult() = default;
  SlowResult(const SlowResult&) = default;
  SlowResult& operator=(SlowResult&& other) {
    state = kBeingStored;
    std::this_thread::sleep_for(milliseconds(300));
    value = other.value;
    state = other.state;
    return *this;
  }
};

TEST(WorkerThreadTest, ACallerTimingOutWhileTheResultIsStoredGetsAllOfItOrNothing) {
  // The work finishes at once, then storing its result outlasts the caller's 100 ms:
  // the caller gives up exactly while the result is being written. It must get the
  // whole result (stored before the command counted as finished) or none.
  Runner runner(milliseconds(100));
  runner.Start();
  const SlowResult result = runner.thread.Run<SlowResult>([] {
    SlowResult r;
    r.state = SlowResult::kStored;
    r.value = 42;
    return r;
  });
  ASSERT_NE(result.state, SlowResult::kBeingStored) << "the caller copied a result that was still being stored";
  if (result.state == SlowResult::kStored) {
    EXPECT_EQ(result.value, 42);
  }
}

TEST(WorkerThreadTest, StopLeavesLaterCommandsToTimeOut) {
  Runner runner(milliseconds(50));
  runner.Start();
  runner.thread.RequestStop();
  runner.thread.Join();
  EXPECT_TRUE(runner.stopped);
  EXPECT_FALSE(runner.thread.Running());
  std::atomic<bool> ran{false};
  EXPECT_EQ(runner.thread.Run<int>([&] {
    ran = true;
    return 1;
  }),
            0);
  EXPECT_FALSE(ran);
}

TEST(WorkerThreadTest, DiscardedCommandsCompleteWithoutRunning) {
  WorkerThread thread(milliseconds(2000));
  std::atomic<bool> ran{false};
  thread.Start([&] {
    while (thread.WaitForWork()) thread.DiscardCommands();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thread.Run<int>([&] {
    ran = true;
    return 5;
  }),
            0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << "answered at once, not timed out";
  EXPECT_FALSE(ran);
  thread.RequestStop();
  thread.Join();
}

}  // namespace
