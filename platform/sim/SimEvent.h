#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/coreaudio/Event.h"

namespace platform::sim {

class SimEvent;

// Something waiting for an event without blocking a thread (the work queue).
class SimEventSink {
 public:
  virtual ~SimEventSink() = default;
  virtual void OnEventSignalled(SimEvent* event) = 0;
};

// Auto-reset event. A Set wakes the armed sink first, else a blocked Wait, else stays
// signalled until someone consumes it.
class SimEvent : public coreaudio::Event {
 public:
  void Set() override;
  bool Wait(std::chrono::milliseconds timeout) override;

  // Arms `sink` for the next Set. Returns true (and consumes the signal, leaving the
  // sink unarmed) when the event is already signalled.
  bool Arm(SimEventSink* sink);
  // Disarms `sink` if it is still armed; true when it was.
  bool Disarm(SimEventSink* sink);
  // Puts a consumed signal back (a sink that could not use it).
  void Restore();

  // The work queue's worker took up the item a Set of this event made ready. The world's
  // clock gives the client its period from then: a real audio work queue runs its items
  // at once, this one's normal-priority threads can start them late on a busy machine.
  void MarkDelivered();
  bool ServedByQueue() const { return servedByQueue_.load(std::memory_order_acquire); }
  std::int64_t DeliveredNs() const { return deliveredNs_.load(std::memory_order_acquire); }  // steady clock

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
  SimEventSink* sink_ = nullptr;
  std::atomic<bool> servedByQueue_{false};
  std::atomic<std::int64_t> deliveredNs_{0};
};

}  // namespace platform::sim
