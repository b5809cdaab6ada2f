#include "base/RealtimeLog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/AddressWait.h"
#include "base/ThreadName.h"

namespace {

// A bounded multi-producer queue (render and capture threads both post) with one consumer
// at a time: each slot carries a sequence number that says whose turn it is.
constexpr std::size_t kSlots = 64;

struct Slot {
  std::atomic<std::size_t> sequence{0};
  RealtimeLogRecord record;
};

struct Queue {
  Queue() {
    for (std::size_t i = 0; i < kSlots; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
  }
  std::array<Slot, kSlots> slots;
  alignas(64) std::atomic<std::size_t> head{0};  // next slot to write
  alignas(64) std::atomic<std::size_t> tail{0};  // next slot to read
  std::atomic<std::uint64_t> dropped{0};
  // Moves on every post; the pump sleeps on it.
  std::atomic<std::uint32_t> posted{0};
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

bool Pop(Queue& q, RealtimeLogRecord& out) {
  std::size_t position = q.tail.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = q.slots[position % kSlots];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position + 1);
    if (difference == 0) {
      if (q.tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        out = slot.record;
        slot.sequence.store(position + kSlots, std::memory_order_release);
        return true;
      }
    } else if (difference < 0) {
      return false;  // empty
    } else {
      position = q.tail.load(std::memory_order_relaxed);
    }
  }
}

// One drainer at a time keeps the lines in posting order.
std::mutex g_drainMutex;

}  // namespace

void RealtimeLogRecord::SetText(std::string_view value) noexcept {
  const std::size_t n = std::min(value.size(), sizeof(text) - 1);
  std::memcpy(text, value.data(), n);
  text[n] = '\0';
}

std::string RealtimeLogRecord::LabelAndText(const RealtimeLogRecord& record) {
  return std::string(record.label != nullptr ? record.label : "") + record.text;
}

bool PostRealtimeLog(const RealtimeLogRecord& record) noexcept {
  Queue& q = TheQueue();
  std::size_t position = q.head.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = q.slots[position % kSlots];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
    if (difference == 0) {
      if (q.head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        slot.record = record;
        slot.sequence.store(position + 1, std::memory_order_release);
        break;
      }
    } else if (difference < 0) {
      q.dropped.fetch_add(1, std::memory_order_relaxed);  // full
      return false;
    } else {
      position = q.head.load(std::memory_order_relaxed);
    }
  }
  q.posted.fetch_add(1, std::memory_order_release);
  WakeAddressWaiters(q.posted);  // a futex / WakeByAddress call: no lock, no allocation
  return true;
}

std::size_t DrainRealtimeLog() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> lock(g_drainMutex);
  const std::uint64_t dropped = q.dropped.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    Log(LogLevel::Warn, "Log: " + std::to_string(dropped) +
                            " audio-thread log record(s) dropped, the queue was full");
  }
  std::size_t logged = 0;
  RealtimeLogRecord record;
  while (Pop(q, record)) {
    if (record.format != nullptr) Log(record.level, record.format(record));
    ++logged;
  }
  return logged;
}

RealtimeLogPump::RealtimeLogPump() : thread_([this] { Run(); }) {}

RealtimeLogPump::~RealtimeLogPump() {
  stop_.store(true);
  Queue& q = TheQueue();
  q.posted.fetch_add(1, std::memory_order_release);
  WakeAddressWaiters(q.posted);
  thread_.join();
  DrainRealtimeLog();
}

void RealtimeLogPump::Run() {
  SetCurrentThreadName("log");
  Queue& q = TheQueue();
  for (;;) {
    const std::uint32_t seen = q.posted.load(std::memory_order_acquire);
    DrainRealtimeLog();
    if (stop_.load()) return;
    // The kernel's own address wait: it sleeps only while `posted` still reads `seen`, so a
    // post between the drain and here is never missed (std::atomic::wait in this standard
    // library can miss a notification). The time-out is only a cap: the loop checks again.
    WaitOnAddressFor(q.posted, seen, std::chrono::hours(1));
  }
}
