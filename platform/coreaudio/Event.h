#pragma once

#include <chrono>

namespace platform::coreaudio {

// An auto-reset event: Set wakes one waiter (a blocking Wait or a waiting work item)
// or stays signalled until one arrives. Created through CoreAudioSystem.
class Event {
 public:
  virtual ~Event() = default;
  virtual void Set() = 0;
  // True when the event was signalled within the timeout (the signal is consumed).
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace platform::coreaudio
