#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audiograph/AudioGraph.h"
#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/coreaudio/WorkQueue.h"
#include "platform/sim/audiograph/SimAudioFrame.h"
#include "platform/sim/audiograph/SimAudioGraphFaults.h"
#include "platform/sim/audiograph/SimAudioGraphNodes.h"
#include "platform/sim/audiograph/SimFloatFifo.h"
#include "platform/sim/audiograph/SimLinearResampler.h"

namespace platform::sim {

// How the graph drives its primary render device: a shared-mode stream whose period
// is one quantum (the low-latency engine period when the lowest latency is asked for
// and the endpoint offers it).
struct SimGraphDevicePlan {
  std::string endpointId;
  bool lowLatency = false;
  std::uint32_t periodFrames = 0;       // at the device's mix rate
  std::int64_t periodDuration = 0;      // 100-ns units
  std::uint32_t samplesPerQuantum = 0;  // at the graph's rate
  std::uint32_t latencySamples = 0;     // at the graph's rate: a quantum and the device's latency
};

// Counters a test reads to see what the graph did.
struct SimAudioGraphStats {
  std::uint64_t quanta = 0;
  std::uint64_t framesAdded = 0;  // audio frames handed to frame input nodes
  std::uint64_t addFrameCalls = 0;
};

// The virtual audio graph. Once started it runs on the world's work queue, woken by
// its render stream's buffer event: each wake-up runs as many quanta as the device
// buffer has room for. A quantum pulls captured audio into the frame output nodes,
// raises the quantum-started events, and mixes the frame input nodes to the device.
class SimAudioGraph : public audiograph::AudioGraph, public std::enable_shared_from_this<SimAudioGraph> {
 public:
  SimAudioGraph(std::shared_ptr<coreaudio::CoreAudioSystem> coreAudio, std::shared_ptr<SimAudioGraphFaults> faults,
                std::shared_ptr<SimAudioFramePool> frames, audiograph::AudioGraphSettings settings,
                SimGraphDevicePlan plan);
  ~SimAudioGraph() override;

  std::future<audiograph::CreateAudioDeviceOutputNodeResult> CreateDeviceOutputNodeAsync() override;
  std::shared_ptr<audiograph::AudioFrameInputNode> CreateFrameInputNode(
      const audiograph::AudioEncodingProperties& encoding) override;
  std::future<audiograph::CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(
      audiograph::MediaCategory category, const audiograph::AudioEncodingProperties& encoding,
      const audiograph::DeviceInformation& device) override;
  std::shared_ptr<audiograph::AudioFrameOutputNode> CreateFrameOutputNode(
      const audiograph::AudioEncodingProperties& encoding) override;
  audiograph::EventToken AddQuantumStarted(QuantumStartedHandler handler) override;
  void RemoveQuantumStarted(audiograph::EventToken token) override;
  void Start() override;
  void Stop() override;
  std::uint32_t SamplesPerQuantum() override;
  std::uint32_t LatencyInSamples() override;
  void Close() override;

  SimAudioGraphStats Stats();

  // Node side.
  std::mutex& ProcessMutex() { return processMutex_; }
  SimAudioGraphFaults& Faults() { return *faults_; }
  SimAudioFramePool& Frames() { return *frames_; }
  std::uint32_t SampleRate() const { return settings_.encodingProperties.sampleRate; }
  audiograph::EventToken NextToken() { return nextToken_++; }            // under the processing lock
  void Connect(audiograph::AudioNode* from, audiograph::AudioNode& to);  // under the processing lock
  void Forget(audiograph::AudioNode* node);                              // under the processing lock
  void CountFramesAdded(std::size_t frames);
  // Raises the platform's "closed" error when the graph is closed (under the lock).
  void ThrowIfClosed() const;

 private:
  class WorkItem;
  void CheckEncoding(const audiograph::AudioEncodingProperties& encoding) const;
  void StopLocked();
  void OnDeviceEvent(std::uint64_t generation);  // work-queue thread
  void RunQuantumLocked();
  void PullCaptureLocked();
  bool Rearm();

  const std::shared_ptr<coreaudio::CoreAudioSystem> coreAudio_;
  const std::shared_ptr<SimAudioGraphFaults> faults_;
  const std::shared_ptr<SimAudioFramePool> frames_;
  const audiograph::AudioGraphSettings settings_;
  const SimGraphDevicePlan plan_;

  std::mutex processMutex_;  // everything below; held for a whole device wake-up
  bool closed_ = false;
  bool running_ = false;
  bool queueStarted_ = false;
  audiograph::EventToken nextToken_ = 1;
  std::vector<std::pair<audiograph::EventToken, QuantumStartedHandler>> handlers_;
  std::vector<SimFrameInputNode*> frameInputs_;
  std::vector<SimFrameOutputNode*> frameOutputs_;
  std::vector<SimDeviceInputNode*> deviceInputs_;
  SimDeviceOutputNode* deviceOutput_ = nullptr;
  std::vector<std::pair<audiograph::AudioNode*, audiograph::AudioNode*>> connections_;
  std::shared_ptr<coreaudio::AsyncResult> asyncResult_;
  std::uint64_t workKey_ = 0;
  std::uint64_t generation_ = 0;  // per Start: a wake-up of an earlier run is ignored
  std::atomic<std::uint64_t> quanta_{0};
  std::atomic<std::uint64_t> framesAdded_{0};
  std::atomic<std::uint64_t> addFrameCalls_{0};

  // Processing buffers, grown while warming up and then reused.
  SimFloatFifo deviceFifo_;
  SimLinearResampler renderResampler_;
  std::vector<float> mix_;
  std::vector<float> nodeBlock_;
  std::vector<float> mapped_;
  std::vector<float> resampled_;
  std::vector<float> deviceBlock_;
  std::vector<float> captured_;
};

}  // namespace platform::sim
