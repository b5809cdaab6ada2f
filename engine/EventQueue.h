#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/RealtimeQueue.h"
#include "engine/EngineEvents.h"

// The engine's outgoing event queue and the thread that delivers it to the sink.
// Any thread may emit. The audio threads use the dedicated Emit* calls, which post a
// small record to a fixed-size real-time queue (no lock, no allocation, never waits);
// the event thread turns those records into events when it delivers them. When every
// slot is taken the real-time event is dropped and counted, and the event thread says so
// once in the log. Emit (any other thread) keeps a growing list under a mutex.
//
// Events are stamped with one running sequence number and delivered in that order.
class EventQueue {
 public:
  // Real-time records the event thread has not taken yet, at most.
  static constexpr std::size_t kRealtimeSlots = 256;

  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void SetSink(EventSink sink);

  void Emit(EngineEvent event);

  // Real-time safe forms of the render path's events.
  void EmitPlaying();
  void EmitUnderrun(std::uint64_t count, std::uint64_t atMs);
  void EmitBufferingResync();

  // Real-time events dropped so far because every slot was taken.
  std::uint64_t DroppedRealtimeEvents() const { return dropped_.load(std::memory_order_relaxed); }

  // Start sets running and launches the thread; Stop clears running, lets the
  // thread deliver what is queued, and joins it.
  void Start();
  void Stop();

 private:
  enum class Kind : std::uint8_t { Value, Playing, Underrun, BufferingResync };
  struct Record {
    std::uint64_t sequence = 0;
    Kind kind = Kind::Value;
    std::uint64_t count = 0;
    std::uint64_t atMs = 0;
    EngineEvent body;
  };
  // What an audio thread's emit leaves in the real-time queue.
  struct RealtimeRecord {
    std::uint64_t sequence = 0;
    Kind kind = Kind::Playing;
    std::uint64_t count = 0;
    std::uint64_t atMs = 0;
  };

  void PushRealtime(Kind kind, std::uint64_t count, std::uint64_t atMs);
  // Event thread: moves every published real-time record into `batch`.
  void TakeRealtime(std::vector<Record>& batch);
  void Wake();
  void Run();
  static EngineEvent TakeEvent(Record& record);

  std::atomic<std::uint64_t> nextSequence_{0};

  RealtimeQueue<RealtimeRecord> realtime_{kRealtimeSlots};  // consumed by the event thread only
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;
  std::vector<Record> pending_;  // Emit's records, guarded by mutex_
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> signal_{0};  // moved on by every emit; the event thread sleeps on it

  std::mutex sinkMutex_;
  EventSink sink_;

  std::thread thread_;
};
