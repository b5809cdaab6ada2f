/*
 * Gathers events from two sources and hands them to the sink on one thread. Ordinary events wait
 * in a vector under a mutex, while real-time ones go as small numeric records into a separate
 * queue. Both draw from one sequence counter, by which Run sorts each batch. Producers queue first
 * and then bump signal_, the word Run sleeps on. Stop lets Run deliver what is queued before
 * joining it.
 */
#include "engine/EventQueue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/AddressWait.h"
#include "base/Log.h"
#include "base/ThreadName.h"

EventQueue::EventQueue() = default;

EventQueue::~EventQueue() { Stop(); }

void EventQueue::SetSink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

// Call it after the event is stored: the release increment pairs with the acquire load in Run, so
// a thread that sees the new count also finds the event.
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
    // Numbered under the lock, so the order within pending_ matches the sequence numbers.
    record.sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(std::move(record));
  }
  Wake();
}

void EventQueue::EmitPlaying() { PushRealtime(Kind::Playing, 0, 0); }

void EventQueue::EmitUnderrun(std::uint64_t count, std::uint64_t atMs) { PushRealtime(Kind::Underrun, count, atMs); }

void EventQueue::EmitBufferingResync() { PushRealtime(Kind::BufferingResync, 0, 0); }

// Takes no mutex and builds no string, for the audio thread's sake. A dropped record still uses up
// its number, which is harmless because only the order of numbers matters, and still wakes Run so
// that the drop gets logged.
void EventQueue::PushRealtime(Kind kind, std::uint64_t count, std::uint64_t atMs) {
  RealtimeRecord record;
  record.sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
  record.kind = kind;
  record.count = count;
  record.atMs = atMs;
  if (!realtime_.TryPush(record)) dropped_.fetch_add(1, std::memory_order_relaxed);  // every slot is taken
  Wake();
}

void EventQueue::TakeRealtime(std::vector<Record>& batch) {
  RealtimeRecord taken;
  while (realtime_.Pop(taken)) {
    Record record;
    record.sequence = taken.sequence;
    record.kind = taken.kind;
    record.count = taken.count;
    record.atMs = taken.atMs;
    batch.push_back(std::move(record));
  }
}

void EventQueue::Start() {
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
}

void EventQueue::Stop() {
  // Cleared before the wake, so the woken thread sees it. The joinable test lets the destructor
  // call Stop again after an explicit one.
  running_.store(false);
  Wake();
  if (thread_.joinable()) thread_.join();
}

// Real-time kinds become full events only here, off the audio thread. A Value record's body is
// moved out, so take each record once.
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
    // Read before the queues are emptied: if it were read afterwards, an event emitted between the
    // emptying and Stop could be left behind when the loop breaks.
    const bool stopping = !running_.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
    }
    TakeRealtime(batch);
    // One line per spell of drops, from this thread: the audio thread only counts them.
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // If the count goes from 0 to 3 and then to 5 on the next pass, only the 3 is logged. A later
    // batch without new drops ends the spell.
    if (dropped != droppedSeen) {
      if (!dropping) {
        Log(LogLevel::Warn,
            "AudioEngine: event queue full; dropped real-time events (" + std::to_string(dropped) + " so far)");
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
    // Called through a copy, so sinkMutex_ is not held during the call and a sink may itself call
    // SetSink; a replacement takes effect with the next batch.
    EventSink sink;
    {
      std::lock_guard<std::mutex> lock(sinkMutex_);
      sink = sink_;
    }
    for (Record& record : batch) {
      const EngineEvent event = TakeEvent(record);
      // Without a sink the events are discarded, not kept for a later one.
      if (!sink) continue;
      try {
        sink(event);
      } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("AudioEngine: event sink failed: ") + e.what());
      }
    }
  }
}
