#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/ThreadedBackend.h"
#include "backends/wasapi/WasapiTimingDiagnostics.h"
#include "backends/wasapi/WorkItemCallback.h"
#include "platform/coreaudio/CoreAudioSystem.h"

// IAudioBackend on the core audio interface with event-driven buffers serviced by the
// real-time work queue, in exclusive, shared or low-latency shared mode.
//
// Threads: the backend thread owns every device object and runs all commands; the
// work queue's threads run the render and capture work items, each under its own
// mutex. A work item that finds the device gone never closes the stream itself: it
// hands the close to the backend thread (so the two work items never wait for each
// other's mutex) and stops re-arming, and the backend thread reports it once.
//
// The queue may still run a work item after it was cancelled. Each work item carries the
// generation of the stream it was made for (the frame's stream number), and a work item of
// an earlier stream finds its generation outdated and does nothing, so it can neither
// touch a stream opened since nor arm a second waiting item on its event; a failure it
// finds is handed over under that generation, so it never closes a later stream.
class WasapiBackend : public ThreadedBackend {
 public:
  using ShareMode = platform::coreaudio::ShareMode;

  WasapiBackend(
      ShareMode shareMode, bool lowLatency,
      std::shared_ptr<platform::coreaudio::CoreAudioSystem> system = platform::coreaudio::DefaultCoreAudioSystem(),
      std::chrono::milliseconds commandTimeout = WorkerThread::kDefaultTimeout);
  ~WasapiBackend() override;

  DeviceLatency Latency() override;

  // "exclusive", "shared" or "shared/low-latency".
  const char* ModeName() const { return modeName_; }

 private:
  using Direction = platform::coreaudio::Direction;

  // Device objects of one direction while it is being opened or while open.
  struct Side {
    std::shared_ptr<platform::coreaudio::Endpoint> endpoint;
    std::shared_ptr<platform::coreaudio::AudioClient> client;
    std::shared_ptr<platform::coreaudio::RenderService> renderService;
    std::shared_ptr<platform::coreaudio::CaptureService> captureService;
    std::shared_ptr<platform::coreaudio::Event> event;
    std::shared_ptr<WorkItemCallback> callback;
    std::shared_ptr<platform::coreaudio::AsyncResult> result;
    bool started = false;
    void Release();
  };

  // One direction of the open stream: the backend thread changes it, and its work item
  // reads it, under `mutex`.
  struct Stream {
    std::recursive_mutex mutex;
    Side side;
    std::uint64_t key = 0;         // the waiting work item; 0 when none
    std::uint64_t generation = 0;  // of the open stream
    std::atomic<bool> open{false};
    DeviceFormat format;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t bufferFrames = 0;         // render: the buffer granted at open
    std::optional<double> streamLatencyMs;  // what the platform reports past the buffer
  };

  // What opening one direction gave: its format, or why not (not yet logged).
  struct SideOpen {
    ErrorCode error = ErrorCode::Unset;  // Unset: opened
    std::string message;
    DeviceFormat format;
    std::uint32_t bufferFrames = 0;
  };

  enum class InitFailure { None, NoLowLatency, EnginePeriod, Status };
  struct InitOutcome {
    InitFailure failure = InitFailure::None;
    platform::coreaudio::Status status = platform::coreaudio::kOk;
  };

  bool StartOnThread() override;
  void StopOnThread() override;
  std::vector<AudioDeviceInfo> RenderDevicesOnThread() override;
  std::vector<AudioDeviceInfo> CaptureDevicesOnThread() override;
  bool StreamOpen() const override { return render_.open; }
  OpenAudioResult OpenStream(const OpenAudioConfig& config) override;
  void CloseStream(const std::string& reason) override;

  std::vector<AudioDeviceInfo> EnumerateDevices(Direction direction);
  bool StartWorkQueue();
  SideOpen OpenSide(Direction direction, const OpenAudioConfig& config);
  SideOpen InitFailureOf(Direction direction, const InitOutcome& init) const;
  void RequestRawStream(platform::coreaudio::AudioClient& client, const char* name);
  bool NegotiateFormat(platform::coreaudio::AudioClient& client, std::uint32_t rate, std::uint16_t channels,
                       platform::coreaudio::WaveFormat* format);
  InitOutcome InitializeClient(Side& side, const platform::coreaudio::WaveFormat& format, double periodMultiplier,
                               const char* name, bool logLowLatency);
  void CloseSideLocked(Stream& stream);
  void ReleaseWorkQueueIfIdle();
  static std::optional<double> SideLatencyMs(Stream& stream);

  void ServeWorkItem(Direction direction, std::uint64_t generation);
  // Each false when the device failed: the work item then hands the close over.
  bool RenderPeriod();
  bool RearmWorkItem(Stream& stream, const char* direction);
  bool CaptureStep();

  Stream& StreamOf(Direction direction) { return direction == Direction::Render ? render_ : capture_; }

  const ShareMode shareMode_;
  const bool lowLatency_;
  const char* const modeName_;
  const std::shared_ptr<platform::coreaudio::CoreAudioSystem> system_;
  const std::shared_ptr<WorkItemGate> gate_ = std::make_shared<WorkItemGate>();

  // Backend thread only.
  bool threadReady_ = false;
  std::shared_ptr<platform::coreaudio::DeviceEnumerator> enumerator_;
  bool workQueueStarted_ = false;
  std::uint32_t queueId_ = 0;
  std::uint32_t taskId_ = 0;

  Stream render_;
  WasapiTimingDiagnostics timing_;  // guarded by render_.mutex
  Stream capture_;
};
