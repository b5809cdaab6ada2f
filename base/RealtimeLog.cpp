#include "base/RealtimeLog.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/AddressWait.h"
#include "base/RealtimeQueue.h"
#include "base/ThreadName.h"

namespace {

constexpr std::size_t kSlots = 64;

struct Queue {
  // Render and capture threads both post; one drainer at a time takes records out.
  RealtimeQueue<RealtimeLogRecord> records{kSlots};
  std::atomic<std::uint64_t> dropped{0};
  // Moves on every post; the pump sleeps on it.
  std::atomic<std::uint32_t> posted{0};
};

// Never destroyed: an audio thread may still post while the program's statics go away.
Queue& TheQueue() {
  static Queue& queue = *new Queue;
  return queue;
}

// Built while the program starts, so the first post from an audio thread never allocates
// the slots.
[[maybe_unused]] const Queue& g_builtAtStart = TheQueue();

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
  if (!q.records.TryPush(record)) {
    q.dropped.fetch_add(1, std::memory_order_relaxed);  // full
    return false;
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
    Log(LogLevel::Warn, "Log: " + std::to_string(dropped) + " audio-thread log record(s) dropped, the queue was full");
  }
  std::size_t logged = 0;
  RealtimeLogRecord record;
  while (q.records.Pop(record)) {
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
