/*
 * Declares a coreaudio system whose enumerators, work queue and clock all come from one shared
 * SimWorld, so code written against the coreaudio interfaces can run on simulated devices.
 */
#pragma once

#include <memory>

#include "platform/coreaudio/CoreAudioSystem.h"

namespace platform::sim {

class SimWorld;

// The coreaudio entry point on a virtual world.
class SimCoreAudioSystem : public coreaudio::CoreAudioSystem {
 public:
  explicit SimCoreAudioSystem(std::shared_ptr<SimWorld> world);

  coreaudio::Status InitializeThread() override;
  void UninitializeThread() override;
  coreaudio::Status CreateDeviceEnumerator(std::shared_ptr<coreaudio::DeviceEnumerator>* enumerator) override;
  coreaudio::Status CreateAutoResetEvent(std::shared_ptr<coreaudio::Event>* event) override;
  coreaudio::WorkQueue& GetWorkQueue() override;
  std::int64_t PerformanceFrequency() override;
  std::int64_t PerformanceCounter() override;
  std::uint64_t TickCount64() override;

  // Returns a reference to the member; copy the pointer to keep the world beyond this object's
  // life.
  const std::shared_ptr<SimWorld>& World() const { return world_; }

 private:
  // Also handed to the enumerators created here.
  std::shared_ptr<SimWorld> world_;
};

}  // namespace platform::sim
