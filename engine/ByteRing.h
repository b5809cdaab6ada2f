#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Bounded byte FIFO between one writer thread and one reader thread (playback and
// capture rings). The mutex is held only while copying. A writer may wait, up to its
// time-out, for room; readers never wait, they take what is there.
class ByteRing {
 public:
  ByteRing() = default;
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Capacity becomes `bytes`, contents are discarded and storage zeroed. Storage only
  // grows (by at least half when it must), never shrinks. Allocates: not for real-time use.
  void Resize(std::size_t bytes);

  // Which contents the ring holds: a new number after every Clear and Resize (a stream
  // closed, another opened).
  std::uint64_t Epoch() const;
  static constexpr std::uint64_t kAnyEpoch = ~std::uint64_t{0};

  // Stores all `length` bytes or nothing. Waits up to timeoutMs for room (0: never waits).
  // Returns length, or 0 if the ring is too small for the chunk or stayed too full, or
  // when `epoch` is given and the ring was cleared or resized since it was read: a chunk
  // meant for a closed stream never lands in the next one.
  std::size_t Write(const void* data, std::size_t length, std::uint32_t timeoutMs,
                    std::uint64_t epoch = kAnyEpoch);

  // Takes up to maxBytes bytes; returns the count taken. Wakes one waiting writer if any.
  std::size_t Read(void* destination, std::size_t maxBytes);

  // Bytes currently stored.
  std::size_t Available() const;
  // The size of the chunk a writer is waiting to store, 0 when none waits. A waiting
  // writer means the ring holds all it can until a reader takes some. Never blocks.
  std::size_t WaitingWriteBytes() const { return waitingWrite_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const;

  // Empties the ring and wakes every waiting writer.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable spaceFreed_;
  std::vector<std::uint8_t> storage_;
  std::size_t capacity_ = 0;
  std::size_t readPos_ = 0;
  std::size_t writePos_ = 0;
  std::size_t fill_ = 0;
  std::uint64_t epoch_ = 0;
  std::atomic<std::size_t> waitingWrite_{0};
};
