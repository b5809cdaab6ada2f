#pragma once

#include <cstdint>
#include <memory>

#include "platform/coreaudio/DeviceEnumerator.h"
#include "platform/coreaudio/Event.h"
#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/WorkQueue.h"

namespace platform::coreaudio {

// Entry point to the audio services of one device world: the per-thread start-up
// (COM apartment on Windows), the enumerator, events, the work queue and the clocks.
class CoreAudioSystem {
 public:
  virtual ~CoreAudioSystem() = default;
  // Prepares the calling thread (a single-threaded apartment on Windows).
  virtual Status InitializeThread() = 0;
  virtual void UninitializeThread() = 0;
  virtual Status CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* enumerator) = 0;
  virtual Status CreateAutoResetEvent(std::shared_ptr<Event>* event) = 0;
  virtual WorkQueue& GetWorkQueue() = 0;
  // High-resolution counter and its ticks per second; millisecond tick count.
  virtual std::int64_t PerformanceFrequency() = 0;
  virtual std::int64_t PerformanceCounter() = 0;
  virtual std::uint64_t TickCount64() = 0;
};

// The process's audio system: the real one on Windows, the default virtual device
// world on Linux.
std::shared_ptr<CoreAudioSystem> DefaultCoreAudioSystem();

}  // namespace platform::coreaudio
