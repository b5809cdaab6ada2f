/*
 * Checks how the simulated work queue ties an item to an event. The fixture starts a queue and
 * wraps a counting callback in one result, which the tests put again and again against one event.
 * A put arms a single run; setting the event releases it, and WaitUntilIdle lets the queue settle
 * before the count is read.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/SimEvent.h"
#include "platform/sim/SimWorkQueue.h"

namespace {

using namespace platform::coreaudio;
using namespace platform::sim;

class CountingCallback : public AsyncCallback {
 public:
  Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) override {
    *flags = 0;
    *queueId = SimWorkQueue::kProAudioQueueId;
    return kOk;
  }
  Status Invoke(AsyncResult&) override {
    ++calls;
    return kOk;
  }
  // Atomic because the queue may run Invoke while the test thread reads the count.
  std::atomic<int> calls{0};
};

class SimWorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(queue.Startup(), kOk);
    ASSERT_EQ(queue.CreateAsyncResult(callback, &result), kOk);
  }
  // Declared before queue, whose initialiser uses it: members are built in this order.
  std::shared_ptr<SimFaults> faults = std::make_shared<SimFaults>();
  SimWorkQueue queue{faults};
  std::shared_ptr<CountingCallback> callback = std::make_shared<CountingCallback>();
  std::shared_ptr<AsyncResult> result;
  std::shared_ptr<SimEvent> event = std::make_shared<SimEvent>();
};

TEST_F(SimWorkQueueTest, WaitingItemRunsOncePerPut) {
  std::uint64_t key = 0;
  ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);
  EXPECT_NE(key, 0u);
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 0) << "nothing runs before the event fires";
  event->Set();
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 1);
  event->Set();  // not re-armed: the signal stays on the event
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 1);
  ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);  // finds it signalled
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 2);
}

TEST_F(SimWorkQueueTest, CancelledItemNeverRuns) {
  std::uint64_t key = 0;
  ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);
  // The first cancel retires the key, so the second finds no item.
  EXPECT_EQ(queue.CancelWorkItem(key), kOk);
  EXPECT_EQ(queue.CancelWorkItem(key), kWorkItemNotFound);
  event->Set();
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 0);
  // The signal is still there for the next waiter.
  EXPECT_TRUE(event->Wait(std::chrono::milliseconds(0)));
}

TEST_F(SimWorkQueueTest, ShutdownDropsWaitingItemsAndRefusesNewOnes) {
  std::uint64_t key = 0;
  ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);
  ASSERT_EQ(queue.Shutdown(), kOk);
  event->Set();
  queue.WaitUntilIdle();
  EXPECT_EQ(callback->calls, 0);
  EXPECT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kWorkQueueShutdown);
  // Only the first Shutdown succeeds; a repeat gets the same status as a late put.
  EXPECT_EQ(queue.Shutdown(), kWorkQueueShutdown);
}

TEST_F(SimWorkQueueTest, SharedQueueLockKeepsTheTaskId) {
  std::uint32_t task = 0;
  std::uint32_t queueId = 0;
  ASSERT_EQ(queue.LockSharedWorkQueue("Pro Audio", 0, &task, &queueId), kOk);
  EXPECT_NE(task, 0u);
  EXPECT_EQ(queueId, SimWorkQueue::kProAudioQueueId);
  const std::uint32_t first = task;
  ASSERT_EQ(queue.UnlockWorkQueue(queueId), kOk);
  // task goes in still holding the first id, and the queue must hand that same id back. Two locks
  // less one unlock leave a count of 1.
  ASSERT_EQ(queue.LockSharedWorkQueue("Pro Audio", 0, &task, &queueId), kOk);
  EXPECT_EQ(task, first);
  EXPECT_EQ(queue.LockCount(), 1);
  ASSERT_EQ(queue.UnlockWorkQueue(queueId), kOk);
  EXPECT_EQ(queue.UnlockWorkQueue(queueId), kInvalidArg);
}

TEST_F(SimWorkQueueTest, ManyEventsFromAnotherThreadEachRunTheirItem) {
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    std::uint64_t key = 0;
    ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);
    std::thread setter([this] { event->Set(); });
    // Joining first ensures the event is set before WaitUntilIdle, which must then count the
    // released item as pending work; otherwise the round could end before its run.
    setter.join();
    queue.WaitUntilIdle();
  }
  EXPECT_EQ(callback->calls, kRounds);
}

}  // namespace
