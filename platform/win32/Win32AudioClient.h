/*
 * Adapts one platform audio client to the portable coreaudio::AudioClient. The newer interfaces
 * are looked up once, at construction; HasClientProperties and HasLowLatency report the outcome,
 * and the calls that depend on a missing one return kNoInterface. A stream is initialised once,
 * through either Initialize or InitializeSharedAudioStream.
 */
#pragma once

#include <windows.h>

#include <audioclient.h>

#include "platform/coreaudio/AudioClient.h"
#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// IAudioClient, with IAudioClient2 (raw streams) and IAudioClient3 (low-latency shared
// engine periods) when the driver offers them. Formats cross as the platform's wave
// format records (WaveFormatBytes), so a device's own sub-format comes back unchanged.
class Win32AudioClient : public coreaudio::AudioClient {
 public:
  // Takes over the reference, which must not be null because the constructor calls through it at
  // once.
  explicit Win32AudioClient(ComPtr<IAudioClient> client);

  coreaudio::Status IsFormatSupported(coreaudio::ShareMode mode, const coreaudio::WaveFormat& format) override;
  coreaudio::Status GetMixFormat(coreaudio::WaveFormat* format) override;
  coreaudio::Status GetDevicePeriod(std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) override;
  coreaudio::Status Initialize(coreaudio::ShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                               std::int64_t periodicity, const coreaudio::WaveFormat& format) override;
  coreaudio::Status GetBufferSize(std::uint32_t* frames) override;
  coreaudio::Status GetCurrentPadding(std::uint32_t* frames) override;
  coreaudio::Status GetStreamLatency(std::int64_t* latency) override;
  // Needs a stream initialised with the event-callback flag, and must come before Start.
  coreaudio::Status SetEventHandle(std::shared_ptr<coreaudio::Event> event) override;
  coreaudio::Status GetRenderService(std::shared_ptr<coreaudio::RenderService>* service) override;
  coreaudio::Status GetCaptureService(std::shared_ptr<coreaudio::CaptureService>* service) override;
  coreaudio::Status Start() override;
  coreaudio::Status Stop() override;

  bool HasClientProperties() override { return static_cast<bool>(client2_); }
  // Has to be called before the stream is initialised, as the properties influence how it is
  // opened.
  coreaudio::Status SetClientProperties(const coreaudio::ClientProperties& properties) override;

  bool HasLowLatency() override { return static_cast<bool>(client3_); }
  coreaudio::Status GetSharedModeEnginePeriod(const coreaudio::WaveFormat& format, std::uint32_t* defaultPeriod,
                                              std::uint32_t* fundamentalPeriod, std::uint32_t* minimumPeriod,
                                              std::uint32_t* maximumPeriod) override;
  coreaudio::Status InitializeSharedAudioStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                                const coreaudio::WaveFormat& format) override;

 private:
  ComPtr<IAudioClient> client_;
  // This and client3_ are further references to the object behind client_, each null when the
  // object lacks that interface.
  ComPtr<IAudioClient2> client2_;
  ComPtr<IAudioClient3> client3_;
  // The client signals this event's handle; it must outlive the stream.
  std::shared_ptr<coreaudio::Event> event_;
};

}  // namespace platform::win32
