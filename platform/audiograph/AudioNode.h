#pragma once

#include <functional>
#include <memory>

#include "platform/audiograph/AudioFrame.h"
#include "platform/audiograph/Types.h"

namespace platform::audiograph {

// A node of an audio graph. Closing releases its resources; a closed node passes no audio.
class AudioNode {
 public:
  virtual ~AudioNode() = default;
  virtual void AddOutgoingConnection(AudioNode& destination) = 0;
  virtual void Close() = 0;
};

// Plays what the graph routes to it on the graph's primary render device.
class AudioDeviceOutputNode : public AudioNode {};

// Records from a capture device into the graph.
class AudioDeviceInputNode : public AudioNode {};

struct FrameInputNodeQuantumStartedEventArgs {
  // Samples (frames) the node needs this quantum; 0 when it already holds enough.
  std::uint32_t requiredSamples = 0;
};

// Feeds frames the application adds into the graph.
class AudioFrameInputNode : public AudioNode {
 public:
  using QuantumStartedHandler =
      std::function<void(AudioFrameInputNode& sender, const FrameInputNodeQuantumStartedEventArgs& args)>;
  virtual void AddFrame(const std::shared_ptr<AudioFrame>& frame) = 0;
  // Handlers run on the graph's thread at the start of each quantum.
  virtual EventToken AddQuantumStarted(QuantumStartedHandler handler) = 0;
  virtual void RemoveQuantumStarted(EventToken token) = 0;
};

// Collects what the graph routes to it for the application to take.
class AudioFrameOutputNode : public AudioNode {
 public:
  // Everything that reached the node since the previous call (possibly 0 bytes).
  virtual std::shared_ptr<AudioFrame> GetFrame() = 0;
};

}  // namespace platform::audiograph
