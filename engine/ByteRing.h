#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Bounded byte FIFO between one writer thread and one reader thread (playback and
// capture rings), lock-free on both ends: each end owns its own running byte count and
// publishes it with a release store, so either end may be a real-time audio thread.
//
// Only a writer that asks to wait for room (timeoutMs > 0) ever sleeps, on a futex word
// that a reader freeing enough room bumps; the reader never waits, and wakes the writer
// only while one is waiting.
//
// Clear and Resize come from a third thread (the engine). They close a gate and wait for
// a Read or Write already inside to finish its copy (microseconds: nothing sleeps inside);
// a Read or Write that meets the closed gate takes or stores nothing instead of waiting.
// Resize reallocates, so it must not meet a real-time end mid-period: call it only while
// the audio side is stopped, as a stream's Prepare does.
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
  std::uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  static constexpr std::uint64_t kAnyEpoch = ~std::uint64_t{0};

  // Stores all `length` bytes or nothing. Waits up to timeoutMs for room (0: never waits).
  // Returns length, or 0 if the ring is too small for the chunk or stayed too full, or
  // when `epoch` is given and the ring was cleared or resized since it was read: a chunk
  // meant for a closed stream never lands in the next one.
  std::size_t Write(const void* data, std::size_t length, std::uint32_t timeoutMs, std::uint64_t epoch = kAnyEpoch);

  // Takes up to maxBytes bytes; returns the count taken. Wakes a writer waiting for the
  // room this made. Never waits.
  std::size_t Read(void* destination, std::size_t maxBytes);

  // Bytes currently stored (exact on the reader's thread, a snapshot elsewhere).
  std::size_t Available() const;
  // The size of the chunk a writer is waiting to store, 0 when none waits. A waiting
  // writer means the ring holds all it can until a reader takes some. Never blocks.
  std::size_t WaitingWriteBytes() const { return waitingWrite_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return capacity_.load(std::memory_order_acquire); }

  // Empties the ring and wakes every waiting writer.
  void Clear();

 private:
  // An end's way in: false while Clear or Resize holds the gate.
  bool Enter();
  void Leave() { inside_.fetch_sub(1, std::memory_order_release); }
  // Closes the gate and waits until no Read or Write is inside; Reopen lets them in again.
  void Quiesce();
  void Reopen();
  // Moves the writer's futex word on and wakes it.
  void WakeWriter();

  std::vector<std::uint8_t> storage_;      // changed only while quiesced
  std::atomic<std::size_t> capacity_{0};   // changed only while quiesced
  std::atomic<std::uint64_t> written_{0};  // bytes ever stored; the writer's
  std::atomic<std::uint64_t> read_{0};     // bytes ever taken; the reader's
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::size_t> waitingWrite_{0};
  std::atomic<std::uint32_t> roomSignal_{0};  // futex word a waiting writer sleeps on
  std::atomic<std::uint32_t> inside_{0};      // Reads and Writes past the gate
  std::atomic<bool> gateClosed_{false};
  std::atomic<bool> resetting_{false};  // one Clear or Resize at a time
};
