/*
 * Declares the audio client of a virtual endpoint and the exclusive-format check it uses. The
 * client holds the world, one endpoint and, once initialised, one stream; the settings stay with
 * the world and are looked up when needed. Calls must follow an order: client properties before
 * initialising, the event and services after it, and Start once an event-driven stream has its
 * event. Format and period questions need no stream.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/coreaudio/AudioClient.h"
#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimFault.h"

namespace platform::sim {

// Forward declarations are enough here, since the client holds these through shared pointers.
class SimWorld;
class SimEndpointState;
class SimStream;

// True when the endpoint's exclusive-mode rules accept this exact format.
bool AcceptsExclusiveFormat(const SimEndpointConfig& config, const coreaudio::WaveFormat& format);

// An audio client on a virtual endpoint. Initialisation creates the stream (the device
// side); releasing the client stops and releases it.
class SimAudioClient : public coreaudio::AudioClient {
 public:
  SimAudioClient(std::shared_ptr<SimWorld> world, std::shared_ptr<SimEndpointState> endpoint);
  ~SimAudioClient() override;

  coreaudio::Status IsFormatSupported(coreaudio::ShareMode mode, const coreaudio::WaveFormat& format) override;
  coreaudio::Status GetMixFormat(coreaudio::WaveFormat* format) override;
  coreaudio::Status GetDevicePeriod(std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) override;
  coreaudio::Status Initialize(coreaudio::ShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                               std::int64_t periodicity, const coreaudio::WaveFormat& format) override;
  coreaudio::Status GetBufferSize(std::uint32_t* frames) override;
  coreaudio::Status GetCurrentPadding(std::uint32_t* frames) override;
  coreaudio::Status GetStreamLatency(std::int64_t* latency) override;
  coreaudio::Status SetEventHandle(std::shared_ptr<coreaudio::Event> event) override;
  coreaudio::Status GetRenderService(std::shared_ptr<coreaudio::RenderService>* service) override;
  coreaudio::Status GetCaptureService(std::shared_ptr<coreaudio::CaptureService>* service) override;
  coreaudio::Status Start() override;
  coreaudio::Status Stop() override;
  bool HasClientProperties() override;
  coreaudio::Status SetClientProperties(const coreaudio::ClientProperties& properties) override;
  bool HasLowLatency() override;
  coreaudio::Status GetSharedModeEnginePeriod(const coreaudio::WaveFormat& format, std::uint32_t* defaultPeriod,
                                              std::uint32_t* fundamentalPeriod, std::uint32_t* minimumPeriod,
                                              std::uint32_t* maximumPeriod) override;
  coreaudio::Status InitializeSharedAudioStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                                const coreaudio::WaveFormat& format) override;

 private:
  SimEndpointConfig Config() const;
  // Asks the world's fault plan whether this operation must fail on this endpoint. Callers act on
  // failure codes alone and otherwise carry on.
  coreaudio::Status Fault(SimOp op) const;
  // Needs mutex_ held by the caller; it does not lock by itself.
  coreaudio::Status CreateStream(coreaudio::ShareMode mode, bool lowLatency, std::uint32_t streamFlags,
                                 const coreaudio::WaveFormat& format, std::uint32_t bufferFrames,
                                 std::uint32_t periodFrames, std::int64_t bufferDuration, std::int64_t periodicity,
                                 const SimEndpointConfig& config);

  // Shared ownership keeps the world alive for as long as a client exists, as the destructor still
  // calls it.
  const std::shared_ptr<SimWorld> world_;
  const std::shared_ptr<SimEndpointState> endpoint_;
  // Copied once at construction, so a fault check needs no config lookup.
  const std::string endpointId_;
  // Guards the members below.
  std::mutex mutex_;
  // Null until an initialise call succeeds, and not replaced afterwards.
  std::shared_ptr<SimStream> stream_;
  // Kept from initialising, since SetEventHandle and Start depend on the event-callback flag.
  std::uint32_t streamFlags_ = 0;
  // Set by SetClientProperties and read when the stream is created.
  bool raw_ = false;
  bool unusable_ = false;            // a failed alignment leaves the client spent
  std::uint32_t alignedFrames_ = 0;  // reported by GetBufferSize after that failure
  // True between a successful Start and the next Stop; a second Start in between is refused.
  bool started_ = false;
};

}  // namespace platform::sim
