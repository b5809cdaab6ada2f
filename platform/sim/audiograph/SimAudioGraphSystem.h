#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audiograph/AudioGraphSystem.h"
#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/sim/audiograph/SimAudioFrame.h"
#include "platform/sim/audiograph/SimAudioGraph.h"
#include "platform/sim/audiograph/SimAudioGraphFaults.h"

namespace platform::sim {

class SimWorld;

// The runtime's audio graph services on a virtual device world. Device enumeration
// lists the world's active endpoints as device interface paths, and every graph plays
// and records through the world's own endpoints, so the Core Audio and audio graph
// views of an endpoint are one device.
class SimAudioGraphSystem : public audiograph::AudioGraphSystem {
 public:
  explicit SimAudioGraphSystem(std::shared_ptr<SimWorld> world);
  ~SimAudioGraphSystem() override;

  void InitializeApartment() override;
  void UninitializeApartment() override;
  std::string GetAudioRenderSelector() override;
  std::string GetAudioCaptureSelector() override;
  std::future<std::vector<audiograph::DeviceInformation>> FindAllAsync(const std::string& selector) override;
  std::future<audiograph::CreateAudioGraphResult> CreateAsync(const audiograph::AudioGraphSettings& settings) override;
  std::shared_ptr<audiograph::AudioFrame> CreateAudioFrame(std::uint32_t capacityBytes) override;

  // Test side.
  SimAudioGraphFaults& Faults() { return *faults_; }
  const std::shared_ptr<SimWorld>& World() const { return world_; }
  // The graphs created so far that still exist, oldest first.
  std::vector<std::shared_ptr<SimAudioGraph>> LiveGraphs();
  std::uint64_t FramesCreated() const { return framesCreated_.load(); }
  std::uint64_t Enumerations() const { return enumerations_.load(); }  // FindAllAsync calls
  int ApartmentDepth() const { return apartments_.load(); }

 private:
  std::shared_ptr<SimWorld> world_;
  std::shared_ptr<coreaudio::CoreAudioSystem> coreAudio_;
  std::shared_ptr<SimAudioGraphFaults> faults_;
  std::shared_ptr<SimAudioFramePool> frames_;
  std::atomic<std::uint64_t> framesCreated_{0};
  std::atomic<std::uint64_t> enumerations_{0};
  std::atomic<int> apartments_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<SimAudioGraph>> graphs_;
};

}  // namespace platform::sim
