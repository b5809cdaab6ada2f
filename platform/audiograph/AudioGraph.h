#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "platform/audiograph/AudioNode.h"
#include "platform/audiograph/Types.h"

namespace platform::audiograph {

struct CreateAudioDeviceOutputNodeResult {
  AudioDeviceNodeCreationStatus status = AudioDeviceNodeCreationStatus::UnknownFailure;
  std::int32_t extendedError = 0;
  std::shared_ptr<AudioDeviceOutputNode> deviceOutputNode;
};

struct CreateAudioDeviceInputNodeResult {
  AudioDeviceNodeCreationStatus status = AudioDeviceNodeCreationStatus::UnknownFailure;
  std::int32_t extendedError = 0;
  std::shared_ptr<AudioDeviceInputNode> deviceInputNode;
};

// An audio graph: nodes connected from inputs to outputs, processed one quantum at a
// time on the graph's own thread once started. Calls other than the event handlers'
// raise RuntimeError on failure. Asynchronous operations complete through their future.
class AudioGraph {
 public:
  using QuantumStartedHandler = std::function<void(AudioGraph& sender)>;

  virtual ~AudioGraph() = default;
  virtual std::future<CreateAudioDeviceOutputNodeResult> CreateDeviceOutputNodeAsync() = 0;
  virtual std::shared_ptr<AudioFrameInputNode> CreateFrameInputNode(const AudioEncodingProperties& encoding) = 0;
  virtual std::future<CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(
      MediaCategory category, const AudioEncodingProperties& encoding, const DeviceInformation& device) = 0;
  virtual std::shared_ptr<AudioFrameOutputNode> CreateFrameOutputNode(const AudioEncodingProperties& encoding) = 0;
  // Handlers run on the graph's thread at the start of each quantum.
  virtual EventToken AddQuantumStarted(QuantumStartedHandler handler) = 0;
  virtual void RemoveQuantumStarted(EventToken token) = 0;
  virtual void Start() = 0;
  // Stops processing; no handler runs after Stop returns.
  virtual void Stop() = 0;
  virtual std::uint32_t SamplesPerQuantum() = 0;
  // The graph's latency in samples at its own rate: what it holds between a frame input
  // node and the device, the device's own share included.
  virtual std::uint32_t LatencyInSamples() = 0;
  virtual void Close() = 0;
};

struct CreateAudioGraphResult {
  AudioGraphCreationStatus status = AudioGraphCreationStatus::UnknownFailure;
  std::int32_t extendedError = 0;
  std::shared_ptr<AudioGraph> graph;
};

}  // namespace platform::audiograph
