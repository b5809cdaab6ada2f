#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

// A bounded queue that audio threads post to: any number of producers, one consumer at a
// time. TryPush never allocates, locks or waits; when every slot is taken it refuses, and
// the caller counts what it could not post. Slots are allocated once, at construction.
//
// Each slot carries a number that says whose turn it is: 2p when it is free for the
// producer that reserves position p, 2p + 1 while it holds that producer's record for the
// consumer, and 2(p + capacity) once the consumer has copied the record out, free for the
// producer one lap on. (Doubled so that "holds p's record" and "free for p + 1" never read
// the same, even with a single slot.)
template <class T>
class RealtimeQueue {
  // Copied in and out by assignment: a trivially copyable record can never allocate.
  static_assert(std::is_trivially_copyable_v<T>, "a real-time record must be trivially copyable");

 public:
  explicit RealtimeQueue(std::size_t capacity)
      : capacity_(capacity > 0 ? capacity : 1), slots_(std::make_unique<Slot[]>(capacity_)) {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(2 * i, std::memory_order_relaxed);
  }
  RealtimeQueue(const RealtimeQueue&) = delete;
  RealtimeQueue& operator=(const RealtimeQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Any thread. False when the queue is full (the record is not queued).
  bool TryPush(const T& value) noexcept {
    std::size_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % capacity_];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - 2 * position);
      if (lag == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          slot.value = value;
          slot.sequence.store(2 * position + 1, std::memory_order_release);
          return true;
        }
      } else if (lag < 0) {
        return false;  // the slot still holds a record from a lap ago: every slot is taken
      } else {
        position = head_.load(std::memory_order_relaxed);  // another producer took it
      }
    }
  }

  // The consumer (one thread at a time; the caller serialises consumers). Takes the oldest
  // published record; false when there is none. A record reserved but not yet written
  // stops the consumer there, so records come out in the order their slots were reserved.
  bool Pop(T& out) noexcept {
    Slot& slot = slots_[tail_ % capacity_];
    if (slot.sequence.load(std::memory_order_acquire) != 2 * tail_ + 1) return false;
    out = slot.value;
    slot.sequence.store(2 * (tail_ + capacity_), std::memory_order_release);
    ++tail_;
    return true;
  }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    T value{};
  };

  const std::size_t capacity_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // next position a producer reserves
  alignas(64) std::size_t tail_ = 0;              // next position the consumer reads
};
