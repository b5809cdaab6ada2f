#include "engine/ByteRing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/AddressWait.h"

// The gate is a two-flag handshake: an end raises `inside_` then looks at the gate, the
// resetter closes the gate then looks at `inside_` (all sequentially consistent), so at
// least one of them sees the other and no copy overlaps a reset.
bool ByteRing::Enter() {
  inside_.fetch_add(1, std::memory_order_seq_cst);
  if (!gateClosed_.load(std::memory_order_seq_cst)) return true;
  Leave();
  return false;
}

void ByteRing::Quiesce() {
  // Clear and Resize come from the engine thread; a second caller waits its turn here.
  while (resetting_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  gateClosed_.store(true, std::memory_order_seq_cst);
  while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void ByteRing::Reopen() {
  gateClosed_.store(false, std::memory_order_seq_cst);
  resetting_.store(false, std::memory_order_release);
}

void ByteRing::WakeWriter() {
  roomSignal_.fetch_add(1, std::memory_order_release);
  WakeAddressWaiters(roomSignal_);
}

void ByteRing::Resize(std::size_t bytes) {
  Quiesce();
  if (storage_.size() < bytes) {
    storage_.resize(std::max(bytes, storage_.size() + storage_.size() / 2));
  }
  std::fill(storage_.begin(), storage_.end(), std::uint8_t{0});
  capacity_.store(bytes, std::memory_order_relaxed);
  written_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
  Reopen();
  // A writer waiting on the old ring re-checks against the new capacity.
  WakeWriter();
}

void ByteRing::Clear() {
  Quiesce();
  written_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
  Reopen();
  WakeWriter();
}

std::size_t ByteRing::Write(const void* data, std::size_t length, std::uint32_t timeoutMs, std::uint64_t epoch) {
  if (length == 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool waiting = false;
  for (;;) {
    // Taken before the room is checked: room freed after the check moves it, so the
    // sleep below does not begin (or ends at once).
    const std::uint32_t seen = roomSignal_.load(std::memory_order_acquire);
    if (!Enter()) {
      // A reset is under way (a copy's length): it makes this write stale or leaves room.
      if (timeoutMs == 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
      continue;
    }
    const std::size_t capacity = capacity_.load(std::memory_order_relaxed);
    const std::uint64_t current = epoch_.load(std::memory_order_relaxed);
    if (capacity < length || (epoch != kAnyEpoch && epoch != current)) {
      Leave();  // never stored, however long we waited
      break;
    }
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t read = read_.load(std::memory_order_seq_cst);
    if (capacity - static_cast<std::size_t>(written - read) >= length) {
      const auto* in = static_cast<const std::uint8_t*>(data);
      const std::size_t at = static_cast<std::size_t>(written % capacity);
      const std::size_t first = std::min(length, capacity - at);
      std::memcpy(storage_.data() + at, in, first);
      std::memcpy(storage_.data(), in + first, length - first);
      written_.store(written + length, std::memory_order_release);
      Leave();
      if (waiting) waitingWrite_.store(0, std::memory_order_relaxed);
      return length;
    }
    Leave();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!waiting) {
      // Announced before the room is checked again, so a reader that frees room after
      // that check sees a writer to wake.
      waitingWrite_.store(length, std::memory_order_seq_cst);
      waiting = true;
      continue;
    }
    WaitOnAddressFor(roomSignal_, seen, deadline - now);
  }
  if (waiting) waitingWrite_.store(0, std::memory_order_relaxed);
  return 0;
}

std::size_t ByteRing::Read(void* destination, std::size_t maxBytes) {
  if (!Enter()) return 0;
  const std::size_t capacity = capacity_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::size_t n = std::min(static_cast<std::size_t>(written - read), maxBytes);
  if (capacity == 0 || n == 0) {
    Leave();
    return 0;
  }
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::size_t at = static_cast<std::size_t>(read % capacity);
  const std::size_t first = std::min(n, capacity - at);
  std::memcpy(out, storage_.data() + at, first);
  std::memcpy(out + first, storage_.data(), n - first);
  read_.store(read + n, std::memory_order_seq_cst);
  // Pairs with the writer's announce-then-check: one of the two sees the other.
  const std::size_t waiting = waitingWrite_.load(std::memory_order_seq_cst);
  const bool roomForWaiter =
      waiting != 0 &&
      capacity - static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - (read + n)) >= waiting;
  Leave();
  if (roomForWaiter) WakeWriter();
  return n;
}

std::size_t ByteRing::Available() const {
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  // Read by a third thread the two counts may be a moment apart (or straddle a Clear).
  if (written < read) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(written - read), capacity_.load(std::memory_order_relaxed));
}
