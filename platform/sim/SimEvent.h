#pragma once

#include <condition_variable>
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
  SimEventSink* sink_ = nullptr;
};

}  // namespace platform::sim
