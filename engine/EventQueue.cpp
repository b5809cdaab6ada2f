#include "engine/EventQueue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/AddressWait.h"
#include "base/ThreadName.h"

EventQueue::EventQueue() {
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
}

EventQueue::~EventQueue() { Stop(); }

void EventQueue::SetSink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

void EventQueue::Wake() {
  signal_.fetch_add(1, std::memory_order_release);
  WakeAddressWaiters(signal_);
}

void EventQueue::Emit(EngineEvent event) {
  Record record;
  record.kind = Kind::Value;
  record.body = std::move(event);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(std::move(record));
  }
  Wake();
}

void EventQueue::EmitPlaying() { PushRealtime(Kind::Playing, 0, 0); }

void EventQueue::EmitUnderrun(std::uint64_t count, std::uint64_t atMs) { PushRealtime(Kind::Underrun, count, atMs); }

void EventQueue::EmitBufferingResync() { PushRealtime(Kind::BufferingResync, 0, 0); }

void EventQueue::PushRealtime(Kind kind, std::uint64_t count, std::uint64_t atMs) {
  std::uint64_t ticket = enqueueTicket_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &slots_[ticket % kRealtimeSlots];
    const std::uint64_t turn = slot->turn.load(std::memory_order_acquire);
    if (turn == ticket) {
      if (enqueueTicket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) break;
    } else if (turn < ticket) {
      // The slot still holds a record from a lap ago: every slot is taken.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      Wake();
      return;
    } else {
      ticket = enqueueTicket_.load(std::memory_order_relaxed);  // another producer took it
    }
  }
  slot->sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
  slot->kind = kind;
  slot->count = count;
  slot->atMs = atMs;
  slot->turn.store(ticket + 1, std::memory_order_release);
  Wake();
}

void EventQueue::TakeRealtime(std::vector<Record>& batch) {
  for (;;) {
    Slot& slot = slots_[dequeueTicket_ % kRealtimeSlots];
    if (slot.turn.load(std::memory_order_acquire) != dequeueTicket_ + 1) return;
    Record record;
    record.sequence = slot.sequence;
    record.kind = slot.kind;
    record.count = slot.count;
    record.atMs = slot.atMs;
    batch.push_back(std::move(record));
    // Free for the producer one lap on.
    slot.turn.store(dequeueTicket_ + kRealtimeSlots, std::memory_order_release);
    ++dequeueTicket_;
  }
}

void EventQueue::Start() {
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
}

void EventQueue::Stop() {
  running_.store(false);
  Wake();
  if (thread_.joinable()) thread_.join();
}

EngineEvent EventQueue::TakeEvent(Record& record) {
  switch (record.kind) {
    case Kind::Playing:
      return PlayingEvent{};
    case Kind::Underrun:
      return UnderrunEvent{record.count, record.atMs};
    case Kind::BufferingResync:
      return BufferingEvent{"underrun_resync"};
    case Kind::Value:
      break;
  }
  return std::move(record.body);
}

void EventQueue::Run() {
  SetCurrentThreadName("engine-events");
  std::vector<Record> batch;
  std::uint64_t droppedSeen = 0;
  bool dropping = false;
  for (;;) {
    batch.clear();
    // Taken before looking: an emit after the look moves it, so the sleep ends at once.
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    const bool stopping = !running_.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
    }
    TakeRealtime(batch);
    // One line per spell of drops, from this thread: the audio thread only counts them.
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped != droppedSeen) {
      if (!dropping) {
        Log(LogLevel::Warn, "AudioEngine: event queue full; dropped real-time events (" + std::to_string(dropped) +
                        " so far)");
      }
      dropping = true;
      droppedSeen = dropped;
    } else if (!batch.empty()) {
      dropping = false;
    }
    if (batch.empty()) {
      if (stopping) break;  // stopped and drained
      WaitOnAddressFor(signal_, seen, std::chrono::hours(1));
      continue;
    }
    // The two sources interleave by the order the events were raised.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
    EventSink sink;
    {
      std::lock_guard<std::mutex> lock(sinkMutex_);
      sink = sink_;
    }
    for (Record& record : batch) {
      const EngineEvent event = TakeEvent(record);
      if (!sink) continue;
      try {
        sink(event);
      } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("AudioEngine: event sink failed: ") + e.what());
      }
    }
  }
}
