#pragma once

#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/win32/Win32WorkQueue.h"

namespace platform::win32 {

// The real audio services: COM per thread, the system's endpoint enumerator, kernel
// events, RTWorkQ and the performance counter.
class Win32CoreAudioSystem : public coreaudio::CoreAudioSystem {
 public:
  // A single-threaded apartment, as the backend threads and the main thread use.
  coreaudio::Status InitializeThread() override;
  void UninitializeThread() override;
  coreaudio::Status CreateDeviceEnumerator(std::shared_ptr<coreaudio::DeviceEnumerator>* enumerator) override;
  coreaudio::Status CreateAutoResetEvent(std::shared_ptr<coreaudio::Event>* event) override;
  coreaudio::WorkQueue& GetWorkQueue() override { return workQueue_; }
  std::int64_t PerformanceFrequency() override;
  std::int64_t PerformanceCounter() override;
  std::uint64_t TickCount64() override;

 private:
  Win32WorkQueue workQueue_;
};

}  // namespace platform::win32
