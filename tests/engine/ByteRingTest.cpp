#include "engine/ByteRing.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Bytes(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<std::uint8_t> ReadAll(ByteRing& ring, std::size_t max) {
  std::vector<std::uint8_t> out(max);
  out.resize(ring.Read(out.data(), max));
  return out;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ByteRingTest, KeepsOrderAcrossWrapAround) {
  ByteRing ring;
  ring.Resize(10);
  ASSERT_EQ(ring.Write(Bytes(0, 7).data(), 7, 0), 7u);
  EXPECT_EQ(ReadAll(ring, 5), Bytes(0, 5));
  // 2 bytes left at positions 5..6; these 6 wrap from position 7 to 2.
  ASSERT_EQ(ring.Write(Bytes(7, 6).data(), 6, 0), 6u);
  EXPECT_EQ(ring.Available(), 8u);
  EXPECT_EQ(ReadAll(ring, 3), Bytes(5, 3));  // partial read
  EXPECT_EQ(ReadAll(ring, 100), Bytes(8, 5));
  EXPECT_EQ(ring.Available(), 0u);
  EXPECT_EQ(ReadAll(ring, 100).size(), 0u);
  // Filling exactly to capacity from a wrapped position works too.
  ASSERT_EQ(ring.Write(Bytes(20, 10).data(), 10, 0), 10u);
  EXPECT_EQ(ReadAll(ring, 10), Bytes(20, 10));
}

TEST(ByteRingTest, WritesAllOrNothing) {
  ByteRing ring;
  ring.Resize(8);
  ASSERT_EQ(ring.Write(Bytes(0, 5).data(), 5, 0), 5u);
  EXPECT_EQ(ring.Write(Bytes(50, 4).data(), 4, 0), 0u);  // 3 free: nothing stored
  EXPECT_EQ(ring.Available(), 5u);
  ASSERT_EQ(ring.Write(Bytes(5, 3).data(), 3, 0), 3u);
  EXPECT_EQ(ReadAll(ring, 8), Bytes(0, 8));
}

TEST(ByteRingTest, RefusesWhatCanNeverFitWithoutWaiting) {
  ByteRing unsized;
  auto data = Bytes(0, 16);
  const auto start = Clock::now();
  EXPECT_EQ(unsized.Write(data.data(), 1, 5000), 0u);
  EXPECT_EQ(ReadAll(unsized, 4).size(), 0u);

  ByteRing ring;
  ring.Resize(15);
  EXPECT_EQ(ring.Write(data.data(), 16, 5000), 0u);
  EXPECT_EQ(ring.Available(), 0u);
  EXPECT_LT(MsSince(start), 2000);  // neither call waited out its time-out
}

TEST(ByteRingTest, FullRingWriterGivesUpAfterItsTimeout) {
  ByteRing ring;
  ring.Resize(4);
  ASSERT_EQ(ring.Write(Bytes(0, 4).data(), 4, 0), 4u);
  const auto start = Clock::now();
  EXPECT_EQ(ring.Write(Bytes(9, 2).data(), 2, 150), 0u);
  EXPECT_GE(MsSince(start), 150);
  EXPECT_EQ(ReadAll(ring, 8), Bytes(0, 4));  // the ring kept what it had
}

TEST(ByteRingTest, ReadReleasesWaitingWriter) {
  ByteRing ring;
  ring.Resize(6);
  ASSERT_EQ(ring.Write(Bytes(0, 6).data(), 6, 0), 6u);
  const auto chunk = Bytes(100, 4);
  const auto start = Clock::now();
  auto writer = std::async(std::launch::async, [&] { return ring.Write(chunk.data(), chunk.size(), 10000); });
  // Free the room in two steps: 2 bytes are not enough, 4 are.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ReadAll(ring, 2), Bytes(0, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(ReadAll(ring, 2), Bytes(2, 2));
  EXPECT_EQ(writer.get(), 4u);
  EXPECT_LT(MsSince(start), 5000);
  auto expected = Bytes(4, 2);
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(ReadAll(ring, 10), expected);
}

TEST(ByteRingTest, ClearEmptiesAndReleasesWaitingWriter) {
  ByteRing ring;
  ring.Resize(4);
  ASSERT_EQ(ring.Write(Bytes(0, 4).data(), 4, 0), 4u);
  const auto chunk = Bytes(40, 3);
  const auto start = Clock::now();
  auto writer = std::async(std::launch::async, [&] { return ring.Write(chunk.data(), chunk.size(), 10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ring.Clear();
  EXPECT_EQ(writer.get(), 3u);
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(ReadAll(ring, 10), chunk);  // the old contents are gone, the waiting chunk went in
}

TEST(ByteRingTest, AWriterOfTheOldContentsIsRefusedAfterAClearOrResize) {
  // A writer that read the epoch for one stream and is still waiting when that stream's
  // ring is cleared (closed) or resized (the next one opened) must not store its chunk
  // in what follows.
  for (const bool resize : {false, true}) {
    SCOPED_TRACE(resize ? "resize" : "clear");
    ByteRing ring;
    ring.Resize(4);
    const std::uint64_t epoch = ring.Epoch();
    ASSERT_EQ(ring.Write(Bytes(0, 4).data(), 4, 0, epoch), 4u);
    const auto chunk = Bytes(40, 3);
    auto writer = std::async(std::launch::async, [&] { return ring.Write(chunk.data(), chunk.size(), 10000, epoch); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (resize) {
      ring.Resize(8);
    } else {
      ring.Clear();
    }
    EXPECT_EQ(writer.get(), 0u);
    EXPECT_EQ(ring.Available(), 0u);
    EXPECT_EQ(ring.Write(chunk.data(), chunk.size(), 0, epoch), 0u) << "a later write with the old epoch";
    EXPECT_EQ(ring.Write(chunk.data(), chunk.size(), 0, ring.Epoch()), 3u);
  }
}

TEST(ByteRingTest, ResizeEmptiesAndSetsNewCapacity) {
  ByteRing ring;
  ring.Resize(8);
  ASSERT_EQ(ring.Write(Bytes(1, 6).data(), 6, 0), 6u);
  ASSERT_EQ(ReadAll(ring, 4).size(), 4u);
  ring.Resize(3);  // smaller: storage stays, capacity shrinks
  EXPECT_EQ(ring.Capacity(), 3u);
  EXPECT_EQ(ring.Available(), 0u);
  EXPECT_EQ(ring.Write(Bytes(0, 4).data(), 4, 0), 0u);
  ASSERT_EQ(ring.Write(Bytes(7, 3).data(), 3, 0), 3u);
  EXPECT_EQ(ReadAll(ring, 3), Bytes(7, 3));
  ring.Resize(100);  // larger: grows
  EXPECT_EQ(ring.Capacity(), 100u);
  const auto big = Bytes(0, 100);
  ASSERT_EQ(ring.Write(big.data(), big.size(), 0), 100u);
  EXPECT_EQ(ReadAll(ring, 200), big);
  ring.Resize(0);
  EXPECT_EQ(ring.Write(big.data(), 1, 0), 0u);
}

// One writer thread and one reader thread moving a numbered byte stream in uneven
// chunks: every byte arrives once, in order.
TEST(ByteRingTest, WriterAndReaderThreadsKeepTheStreamIntact) {
  ByteRing ring;
  ring.Resize(997);
  constexpr std::size_t kTotal = 400000;
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk;
    std::size_t sent = 0;
    std::size_t size = 1;
    while (sent < kTotal) {
      size = size % 300 + 7;
      const std::size_t n = std::min(size, kTotal - sent);
      chunk.resize(n);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 31);
      if (ring.Write(chunk.data(), n, 5000) == n) {
        sent += n;
      } else {
        ADD_FAILURE() << "writer timed out at " << sent;
        return;
      }
    }
  });
  std::vector<std::uint8_t> buffer(300);
  std::size_t received = 0;
  std::size_t want = 1;
  const auto start = Clock::now();
  bool intact = true;
  while (received < kTotal && MsSince(start) < 30000) {
    want = want % 250 + 13;
    const std::size_t n = ring.Read(buffer.data(), want);
    for (std::size_t i = 0; i < n; ++i) {
      intact = intact && buffer[i] == static_cast<std::uint8_t>((received + i) * 31);
    }
    received += n;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
}

// The playback and capture shape: a reader that never waits (the audio thread) and a
// writer that waits for room, while a third thread clears the ring now and then (streams
// closing). Records are 16 bytes, the ring holds 61.5 of them so records wrap across the
// end: every record read must be whole, in sequence order, and never from a writer's
// epoch older than one already seen (a stale chunk landing after a clear).
TEST(ByteRingTest, ClearsRacingAWaitingWriterAndANonWaitingReaderKeepRecordsWhole) {
  struct Record {
    std::uint64_t sequence;
    std::uint64_t epoch;
  };
  ByteRing ring;
  ring.Resize(16 * 61 + 8);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> stored{0};
  std::thread writer([&] {
    std::uint64_t sequence = 0;
    std::vector<Record> batch;
    while (!done.load()) {
      const std::uint64_t epoch = ring.Epoch();
      batch.resize(1 + sequence % 5);
      for (Record& r : batch) r = Record{++sequence, epoch};
      if (ring.Write(batch.data(), batch.size() * sizeof(Record), 200, epoch) > 0) stored.fetch_add(1);
    }
  });
  std::thread clearer([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ring.Clear();
    }
  });
  std::vector<Record> buffer(7);
  std::uint64_t lastSequence = 0;
  std::uint64_t lastEpoch = 0;
  std::size_t records = 0;
  std::size_t faults = 0;
  const auto start = Clock::now();
  while (MsSince(start) < 1500) {
    const std::size_t n = ring.Read(buffer.data(), buffer.size() * sizeof(Record));
    if (n % sizeof(Record) != 0) ++faults;
    for (std::size_t i = 0; i < n / sizeof(Record); ++i) {
      const Record& r = buffer[i];
      if (r.sequence <= lastSequence || r.epoch < lastEpoch) ++faults;
      lastSequence = r.sequence;
      lastEpoch = r.epoch;
      ++records;
    }
  }
  done.store(true);
  writer.join();
  clearer.join();
  EXPECT_EQ(faults, 0u);
  EXPECT_GT(records, 1000u);
  EXPECT_GT(lastEpoch, 100u) << "the clears ran alongside";
  EXPECT_GT(stored.load(), 100u);
}

}  // namespace
