#include "base/RealtimeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Item {
  std::uint32_t producer = 0;
  std::uint32_t index = 0;
};

// Over many laps of the slots: each lap fills the queue to exactly its capacity, is refused
// once more, and gives the records back oldest first.
TEST(RealtimeQueue, HoldsExactlyItsCapacityAndKeepsOrderLapAfterLap) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(capacity);
    RealtimeQueue<Item> queue(capacity);
    EXPECT_EQ(queue.Capacity(), capacity);
    Item out;
    EXPECT_FALSE(queue.Pop(out));
    std::uint32_t next = 0;
    for (int lap = 0; lap < 5; ++lap) {
      const std::uint32_t first = next;
      for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(queue.TryPush({0, next++}));
      EXPECT_FALSE(queue.TryPush({0, 999999}));
      for (std::uint32_t expected = first; expected < next; ++expected) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(out.index, expected);
      }
      EXPECT_FALSE(queue.Pop(out));
    }
    // Half full, half taken: the slots freed by the consumer take new records in turn.
    ASSERT_TRUE(queue.TryPush({0, 1}));
    ASSERT_TRUE(queue.Pop(out));
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(queue.TryPush({0, static_cast<std::uint32_t>(i)}));
    EXPECT_FALSE(queue.TryPush({0, 999999}));
  }
}

// Producers racing for the last slots, round after round: exactly the capacity is
// accepted, and what comes out is exactly what was accepted (no refused record appears,
// none appears twice, none is lost), each producer's in the order it posted them.
TEST(RealtimeQueue, ProducersRacingForAFullQueueGetExactlyItsCapacity) {
  constexpr std::size_t kCapacity = 64;
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = 48;
  RealtimeQueue<Item> queue(kCapacity);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<std::uint32_t>> accepted(kProducers);
    std::atomic<std::uint32_t> ready{0};
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        ready.fetch_add(1);
        while (ready.load() < kProducers) std::this_thread::yield();
        for (std::uint32_t i = 0; i < kEach; ++i) {
          if (queue.TryPush({p, i})) accepted[p].push_back(i);
        }
      });
    }
    for (auto& t : producers) t.join();

    std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
      for (std::uint32_t i : accepted[p]) expected.insert({p, i});
    }
    ASSERT_EQ(expected.size(), kCapacity);
    std::set<std::pair<std::uint32_t, std::uint32_t>> popped;
    std::vector<std::int64_t> last(kProducers, -1);
    Item out;
    while (queue.Pop(out)) {
      ASSERT_LT(out.producer, kProducers);
      EXPECT_TRUE(popped.insert({out.producer, out.index}).second) << "twice: " << out.producer << "/" << out.index;
      EXPECT_GT(static_cast<std::int64_t>(out.index), last[out.producer]) << "out of order";
      last[out.producer] = out.index;
    }
    ASSERT_EQ(popped, expected);
  }
}

// Producers and the consumer at once through a small queue that is full again and again:
// a producer whose record is refused tries again, and every record arrives exactly once,
// each producer's in the order it posted them.
TEST(RealtimeQueue, ManyProducersAndAConsumerLoseAndDuplicateNothing) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = 20000;
  RealtimeQueue<Item> queue(8);
  std::atomic<bool> refused{false};
  std::atomic<bool> abandoned{false};  // the consumer gave up: producers stop retrying
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        while (!queue.TryPush({p, i})) {
          refused.store(true);
          if (abandoned.load()) return;
          std::this_thread::yield();
        }
      }
    });
  }
  // The consumer starts once the queue has filled up, so the producers meet the refusal
  // as well as each other.
  while (!refused.load()) std::this_thread::yield();
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint64_t received = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  Item out;
  while (received < std::uint64_t{kProducers} * kEach) {
    if (!queue.Pop(out)) {
      // The producers are all done or retrying: a queue that stays empty this long has
      // lost what they posted.
      if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(10)) {
        ADD_FAILURE() << "records lost: " << received << " arrived";
        abandoned.store(true);
        break;
      }
      std::this_thread::yield();
      continue;
    }
    lastProgress = std::chrono::steady_clock::now();
    // Equal to the next expected index: a lost record shows as a skip, a duplicate as a
    // step back.
    if (out.producer >= kProducers || out.index != next[out.producer]) {
      ADD_FAILURE() << "producer " << out.producer << ": got " << out.index << ", expected "
                    << (out.producer < kProducers ? next[out.producer] : 0);
      abandoned.store(true);
      break;
    }
    ++next[out.producer];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(queue.Pop(out)) << "a record beyond those posted";
  for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach) << "producer " << p;
}

}  // namespace
