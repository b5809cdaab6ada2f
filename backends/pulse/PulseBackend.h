#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pulse/stream.h>

#include "backends/ThreadedBackend.h"
#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseDevices.h"

// IAudioBackend on a PulseAudio server (or PipeWire's pulse server) through libpulse:
// sinks are the playback devices, sources (monitors included) the capture devices, and
// a device's id is its server name, which stays the same across restarts. Streams run
// in float32 at the device's own rate and channel layout; the engine converts and
// resamples. A short period is asked for; the server's grant is what Open reports.
//
// Threads: the backend thread runs every command and owns the connection; the loop
// thread ("pulse-loop") serves the server's write and read requests (the render and
// capture callbacks run there) and its notices. The two share the stream state under
// the loop lock, which the loop thread holds while it runs callbacks. A stream the
// server ends (its device removed, or the server gone) is closed by the backend thread,
// which then calls the error callback ("device_invalidated" or "server_disconnected").
// Device additions, removals and default changes are passed to `devicesChanged`, and so
// are the server's loss and its return: while it is away the backend thread tries to
// reach it again every kReconnectInterval.
class PulseBackend : public ThreadedBackend {
 public:
  using DevicesChanged = std::function<void()>;

  explicit PulseBackend(DevicesChanged devicesChanged = {},
                        std::chrono::milliseconds commandTimeout = WorkerThread::kDefaultTimeout);
  ~PulseBackend() override;

  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;

  DeviceLatency Latency() override;
  // Connects when not connected; false while no server answers.
  bool ServiceAvailable() override;
  bool RemovedDefaultHasSuccessor() override { return true; }

  // How often the backend thread tries to reach a server that is away.
  static constexpr std::chrono::milliseconds kReconnectInterval{500};

 private:
  bool StartOnThread() override;
  void StopOnThread() override;
  std::vector<AudioDeviceInfo> RenderDevicesOnThread() override;
  std::vector<AudioDeviceInfo> CaptureDevicesOnThread() override;
  bool StreamOpen() const override { return open_; }
  OpenAudioResult OpenStream(const OpenAudioConfig& config) override;
  void CloseStream(const std::string& reason) override;
  // While the server is away the thread tries to reach it again on a schedule, so a
  // server that comes back is found without anyone asking.
  std::optional<std::chrono::steady_clock::time_point> NextWake() override;
  void OnWake() override;

  bool Connect(std::string* error);
  std::vector<AudioDeviceInfo> EnumerateDevices(PulseDirection direction);
  pa_stream* ConnectStream(const PulseDevice& device, bool playback, const pa_buffer_attr& attr, std::string* error);
  // Backend thread: the server's latency of one stream in ms (fresh timing info), if known.
  std::optional<double> StreamLatencyMs(pa_stream* stream);
  void DropStreamsLocked();

  // Loop thread.
  static void OnWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  void OnSubscription(pa_subscription_event_type_t type, std::uint32_t index);
  void OnConnectionLost();
  void RequestCloseFromLoop();
  void DeliverCapture(const std::uint8_t* data, std::size_t bytes);

  const DevicesChanged devicesChanged_;

  std::unique_ptr<PulseConnection> connection_;  // backend thread
  bool reachable_ = false;                       // backend thread: the last connection attempt or loss said so
  bool attempted_ = false;                       // backend thread: a connection was tried before

  // Stream state: changed by the backend thread under the loop lock, used by the loop thread.
  pa_stream* render_ = nullptr;
  pa_stream* capture_ = nullptr;
  bool live_ = false;             // an opened stream set the loop thread watches for failure
  std::uint64_t liveStream_ = 0;  // its stream number, which a failure close names
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
  std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
  std::uint32_t renderFrameBytes_ = 0;
  std::uint32_t renderPeriodFrames_ = 0;
  std::uint32_t captureFrameBytes_ = 0;
  std::uint32_t captureMaxFrames_ = 0;
  std::vector<std::uint8_t> captureCarry_;  // a frame split across two server fragments
  std::size_t carried_ = 0;

  std::atomic<bool> open_{false};  // backend thread: a stream set is open
};
