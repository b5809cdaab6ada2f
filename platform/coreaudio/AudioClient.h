#pragma once

#include <cstdint>
#include <memory>

#include "platform/coreaudio/CaptureService.h"
#include "platform/coreaudio/Event.h"
#include "platform/coreaudio/RenderService.h"
#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"
#include "platform/coreaudio/WaveFormat.h"

namespace platform::coreaudio {

// One stream client on an endpoint, with the optional raw-stream and low-latency
// capabilities folded in (Has... says whether the driver offers them). Durations are
// in 100-ns units. Releasing the last reference releases the stream.
class AudioClient {
 public:
  virtual ~AudioClient() = default;

  virtual Status IsFormatSupported(ShareMode mode, const WaveFormat& format) = 0;
  virtual Status GetMixFormat(WaveFormat* format) = 0;
  virtual Status GetDevicePeriod(std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) = 0;
  virtual Status Initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                            std::int64_t periodicity, const WaveFormat& format) = 0;
  virtual Status GetBufferSize(std::uint32_t* frames) = 0;
  virtual Status GetCurrentPadding(std::uint32_t* frames) = 0;
  // The stream's own latency past its buffer (the engine's period and the device's), fixed
  // once the client is initialised.
  virtual Status GetStreamLatency(std::int64_t* latency) = 0;
  virtual Status SetEventHandle(std::shared_ptr<Event> event) = 0;
  virtual Status GetRenderService(std::shared_ptr<RenderService>* service) = 0;
  virtual Status GetCaptureService(std::shared_ptr<CaptureService>* service) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;

  // Raw streams (bypassing the endpoint's processing chain).
  virtual bool HasClientProperties() = 0;
  virtual Status SetClientProperties(const ClientProperties& properties) = 0;

  // Low-latency shared mode; periods in frames.
  virtual bool HasLowLatency() = 0;
  virtual Status GetSharedModeEnginePeriod(const WaveFormat& format, std::uint32_t* defaultPeriod,
                                           std::uint32_t* fundamentalPeriod, std::uint32_t* minimumPeriod,
                                           std::uint32_t* maximumPeriod) = 0;
  virtual Status InitializeSharedAudioStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                             const WaveFormat& format) = 0;
};

}  // namespace platform::coreaudio
