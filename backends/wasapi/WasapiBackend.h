#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/BackendCallbacks.h"
#include "base/WorkerThread.h"
#include "backends/IAudioBackend.h"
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
// The queue may still run a work item after it was cancelled. Each opened stream
// direction has its own generation number, and a work item of an earlier stream finds
// its generation outdated and does nothing, so it can neither touch a stream opened
// since nor arm a second waiting item on its event.
class WasapiBackend : public IAudioBackend {
 public:
  using ShareMode = platform::coreaudio::ShareMode;

  WasapiBackend(ShareMode shareMode, bool lowLatency,
                std::shared_ptr<platform::coreaudio::CoreAudioSystem> system =
                    platform::coreaudio::DefaultCoreAudioSystem(),
                std::chrono::milliseconds commandTimeout = WorkerThread::kDefaultTimeout);
  ~WasapiBackend() override;

  WasapiBackend(const WasapiBackend&) = delete;
  WasapiBackend& operator=(const WasapiBackend&) = delete;

  void Enable() override;
  void Disable() override;
  std::vector<AudioDeviceInfo> ListRenderDevices() override;
  std::vector<AudioDeviceInfo> ListCaptureDevices() override;
  OpenAudioResult Open(const OpenAudioConfig& config) override;
  void Close() override;
  void SetRenderCallback(RenderCallback callback) override;
  void SetCaptureCallback(CaptureCallback callback) override;
  void SetErrorCallback(ErrorCallback callback) override;
  DeviceLatency Latency() override;

  // "exclusive", "shared" or "shared/low-latency".
  const char* ModeName() const { return modeName_; }

 private:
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

  enum class InitFailure { None, NoLowLatency, EnginePeriod, Status };
  struct InitOutcome {
    InitFailure failure = InitFailure::None;
    platform::coreaudio::Status status = platform::coreaudio::kOk;
  };

  void ThreadMain();
  std::vector<AudioDeviceInfo> EnumerateDevices(platform::coreaudio::Direction direction);
  OpenAudioResult DoOpen(const OpenAudioConfig& config);
  OpenAudioResult OpenCapture(const OpenAudioConfig& config, OpenAudioResult result);
  OpenAudioResult Fail(ErrorCode code, const std::string& message);
  void RequestRawStream(platform::coreaudio::AudioClient& client, const char* name);
  bool NegotiateFormat(platform::coreaudio::AudioClient& client, std::uint32_t rate, std::uint16_t channels,
                       platform::coreaudio::WaveFormat* format);
  InitOutcome InitializeClient(Side& side, const platform::coreaudio::WaveFormat& format, double periodMultiplier,
                               const char* name, bool logLowLatency);
  void CloseDevice(const std::string& reason);
  void CloseRenderLocked();
  void CloseCaptureLocked();
  void ReleaseWorkQueueIfIdle();
  void RequestCloseFromWorkItem();

  void RenderWorkItem(std::uint64_t generation);
  void RenderPeriod();
  void CaptureWorkItem(std::uint64_t generation);
  void RearmWorkItem(Side& side, std::uint64_t& key, const char* direction);
  void CaptureStep();

  const ShareMode shareMode_;
  const bool lowLatency_;
  const char* const modeName_;
  const std::shared_ptr<platform::coreaudio::CoreAudioSystem> system_;
  WorkerThread thread_;
  const std::shared_ptr<WorkItemGate> gate_ = std::make_shared<WorkItemGate>();

  // Stored callbacks; copied out (a reference count, no allocation) under the mutex.
  BackendCallbacks callbacks_;

  // Backend thread only.
  std::shared_ptr<platform::coreaudio::DeviceEnumerator> enumerator_;
  bool workQueueStarted_ = false;
  std::uint32_t queueId_ = 0;
  std::uint32_t taskId_ = 0;
  std::uint64_t nextGeneration_ = 1;

  // A work item asked the backend thread to close the stream (device failure).
  std::atomic<bool> closeRequested_{false};

  // Render side, guarded by renderMutex_.
  std::recursive_mutex renderMutex_;
  Side render_;
  std::uint64_t renderKey_ = 0;
  std::uint64_t renderGeneration_ = 0;  // of the open render stream
  std::atomic<bool> renderOpen_{false};
  DeviceFormat renderFormat_;
  std::uint32_t bufferFrames_ = 0;
  std::uint32_t sampleRate_ = 0;
  std::uint32_t bytesPerFrame_ = 0;
  WasapiTimingDiagnostics timing_;

  // Capture side, guarded by captureMutex_.
  std::recursive_mutex captureMutex_;
  Side capture_;
  std::uint64_t captureKey_ = 0;
  std::uint64_t captureGeneration_ = 0;  // of the open capture stream
  std::atomic<bool> captureOpen_{false};
  DeviceFormat captureFormat_;
};
