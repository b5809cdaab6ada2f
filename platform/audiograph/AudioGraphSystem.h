#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiograph/AudioFrame.h"
#include "platform/audiograph/AudioGraph.h"
#include "platform/audiograph/Types.h"

namespace platform::audiograph {

// Entry point to the runtime's audio graph and device enumeration services. Calls
// raise RuntimeError on failure.
class AudioGraphSystem {
 public:
  virtual ~AudioGraphSystem() = default;

  // The calling thread joins the multi-threaded apartment; undone by UninitializeApartment.
  virtual void InitializeApartment() = 0;
  virtual void UninitializeApartment() = 0;

  // Device selectors and their enumeration. Entry ids are device interface paths
  // ("\\?\SWD#MMDEVAPI#{endpoint id}#{interface class}"), in the platform's order.
  virtual std::string GetAudioRenderSelector() = 0;
  virtual std::string GetAudioCaptureSelector() = 0;
  virtual std::future<std::vector<DeviceInformation>> FindAllAsync(const std::string& selector) = 0;

  virtual std::future<CreateAudioGraphResult> CreateAsync(const AudioGraphSettings& settings) = 0;

  // A frame of the given capacity in bytes (its buffer length starts at the capacity).
  virtual std::shared_ptr<AudioFrame> CreateAudioFrame(std::uint32_t capacityBytes) = 0;

  // Why this process cannot use the audio graph at all (no Windows Runtime, or no AudioGraph
  // class, as under emulators), or empty when it can. Asked before a backend is built on it.
  virtual std::string UnavailableReason() { return {}; }
};

// The process's audio graph services: on Linux the default virtual device world, the
// same one the Core Audio services run on.
std::shared_ptr<AudioGraphSystem> DefaultAudioGraphSystem();

}  // namespace platform::audiograph
