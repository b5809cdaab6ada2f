#include "backends/wasapi/WasapiBackend.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/Log.h"
#include "backends/wasapi/FormatNegotiation.h"
#include "backends/HiddenEndpoints.h"

using namespace platform::coreaudio;

namespace {

const char* ModeNameOf(ShareMode mode, bool lowLatency) {
  if (mode == ShareMode::Exclusive) return "exclusive";
  return lowLatency ? "shared/low-latency" : "shared";
}

// The backend thread's name, one per mode, so a thread listing shows which mode is enabled.
const char* ThreadNameOf(ShareMode mode, bool lowLatency) {
  if (mode == ShareMode::Exclusive) return "wasapi-excl";
  return lowLatency ? "wasapi-lowlat" : "wasapi-shared";
}

const char* kExclusiveFormatMessage =
    "This device rejected every standard PCM format in exclusive mode. Exclusive mode is most likely disabled for "
    "it: check \"Allow applications to take exclusive control of this device\" in Windows Sound settings, or switch "
    "to a shared-mode backend.";
const char* kSharedFormatMessage = "This device's shared-mode mix format is not one the bridge reads.";
const char* kInUseMessage = "The audio device is already in use in exclusive mode elsewhere.";

bool IsInUse(Status status) {
  return status == kAudClntDeviceInUse || status == kAudClntExclusiveModeNotAllowed;
}

}  // namespace

void WasapiBackend::Side::Release() {
  if (client && started) client->Stop();
  started = false;
  renderService.reset();
  captureService.reset();
  client.reset();
  endpoint.reset();
  callback.reset();
  result.reset();
  event.reset();
}

WasapiBackend::WasapiBackend(ShareMode shareMode, bool lowLatency, std::shared_ptr<CoreAudioSystem> system,
                             std::chrono::milliseconds commandTimeout)
    : shareMode_(shareMode),
      lowLatency_(shareMode == ShareMode::Shared && lowLatency),
      modeName_(ModeNameOf(shareMode, lowLatency)),
      system_(std::move(system)),
      thread_(commandTimeout),
      timing_(system_->PerformanceFrequency()) {}

WasapiBackend::~WasapiBackend() {
  Disable();
  // Work items already handed to the queue may still start; they must find the gate shut.
  gate_->CloseAndWait();
}

// ---------------------------------------------------------------- operations

void WasapiBackend::Enable() {
  if (thread_.Running()) return;  // enabling twice is a programming error; keep the running thread
  Log(LogLevel::Info, std::string("WasapiBackend[") + modeName_ + "]: enabled (backend thread starting)");
  thread_.Start([this] { ThreadMain(); }, ThreadNameOf(shareMode_, lowLatency_));
}

void WasapiBackend::Disable() {
  thread_.RequestStop();
  if (!thread_.Running()) return;
  if (thread_.IsCurrentThread()) {
    Log(LogLevel::Error, std::string("WasapiBackend[") + modeName_ + "]: Disable called on the backend thread");
    return;
  }
  thread_.Join();
  Log(LogLevel::Info, std::string("WasapiBackend[") + modeName_ + "]: disabled (backend thread stopped)");
}

std::vector<AudioDeviceInfo> WasapiBackend::ListRenderDevices() {
  return thread_.Run<std::vector<AudioDeviceInfo>>([this] { return EnumerateDevices(Direction::Render); });
}

std::vector<AudioDeviceInfo> WasapiBackend::ListCaptureDevices() {
  return thread_.Run<std::vector<AudioDeviceInfo>>(
      [this] { return EnumerateDevices(Direction::Capture); });
}

OpenAudioResult WasapiBackend::Open(const OpenAudioConfig& config) {
  return thread_.Run<OpenAudioResult>(
      [this, config] { return DoOpen(config); },
      [this](OpenAudioResult& late) {
        // The caller stopped waiting and was told nothing opened: a stream opened now
        // would play unowned, so it is closed again.
        if (!late.ok) return;
        Log(LogLevel::Warn, "WasapiBackend: an open finished after its caller had timed out; closing that stream.");
        CloseDevice("client_request");
      });
}

void WasapiBackend::Close() {
  thread_.Run<bool>([this] {
    CloseDevice("client_request");
    return true;
  });
}

void WasapiBackend::SetRenderCallback(RenderCallback callback) { callbacks_.SetRender(std::move(callback)); }

void WasapiBackend::SetCaptureCallback(CaptureCallback callback) { callbacks_.SetCapture(std::move(callback)); }

void WasapiBackend::SetErrorCallback(ErrorCallback callback) { callbacks_.SetError(std::move(callback)); }

// ---------------------------------------------------------------- backend thread

void WasapiBackend::ThreadMain() {
  const bool threadReady = Succeeded(system_->InitializeThread());
  if (!threadReady) Log(LogLevel::Error, "WasapiBackend: CoInitializeEx failed");
  if (Failed(system_->CreateDeviceEnumerator(&enumerator_))) {
    Log(LogLevel::Error, "WasapiBackend: failed to create IMMDeviceEnumerator");
    enumerator_.reset();
  }
  while (thread_.WaitForWork()) {
    thread_.DrainCommands([](const std::function<void()>& work) {
      try {
        work();
      } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("WasapiBackend: command work() threw: ") + e.what());
      } catch (...) {
        Log(LogLevel::Error, "WasapiBackend: command work() threw: unknown exception");
      }
    });
  }
  if (renderOpen_ || captureOpen_) CloseDevice("shutdown");
  ReleaseWorkQueueIfIdle();
  enumerator_.reset();
  if (threadReady) system_->UninitializeThread();
}

std::vector<AudioDeviceInfo> WasapiBackend::EnumerateDevices(Direction direction) {
  std::vector<AudioDeviceInfo> devices;
  if (!enumerator_) return devices;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  if (Failed(enumerator_->EnumerateActive(direction, &endpoints))) return devices;
  std::string defaultId;
  std::shared_ptr<Endpoint> defaultEndpoint;
  if (Succeeded(enumerator_->GetDefaultEndpoint(direction, Role::Console, &defaultEndpoint)) && defaultEndpoint) {
    if (Failed(defaultEndpoint->GetId(&defaultId))) defaultId.clear();
  }
  for (const auto& endpoint : endpoints) {
    AudioDeviceInfo info;
    if (Failed(endpoint->GetId(&info.deviceId))) continue;
    if (IsHiddenEndpoint(*endpoint)) continue;
    if (Failed(endpoint->GetFriendlyName(&info.name)) || info.name.empty()) info.name = "Unknown";
    info.isDefault = !defaultId.empty() && info.deviceId == defaultId;
    info.direction = direction == Direction::Render ? "render" : "capture";
    devices.push_back(std::move(info));
  }
  return devices;
}

OpenAudioResult WasapiBackend::Fail(ErrorCode code, const std::string& message) {
  Log(LogLevel::Warn, "WasapiBackend: " + std::string(ErrorCodeName(code)) + ": " + message);
  return MakeOpenFailure(code, message);
}

void WasapiBackend::RequestRawStream(AudioClient& client, const char* name) {
  if (!client.HasClientProperties()) {
    Log(LogLevel::Warn, std::string("WasapiBackend: raw stream requested for ") + name +
                    " but this driver has no IAudioClient2; opening normally.");
    return;
  }
  ClientProperties properties;  // size 16, not offloaded, media category, raw
  if (Failed(client.SetClientProperties(properties))) {
    Log(LogLevel::Warn, std::string("WasapiBackend: this endpoint refused a raw ") + name + " stream; opening normally.");
    return;
  }
  Log(LogLevel::Info, std::string("WasapiBackend: ") + name + " opened as a raw stream (endpoint APO chain bypassed).");
}

bool WasapiBackend::NegotiateFormat(AudioClient& client, std::uint32_t rate, std::uint16_t channels,
                                    WaveFormat* format) {
  if (shareMode_ == ShareMode::Exclusive) return NegotiateExclusiveFormat(client, rate, channels, format);
  return NegotiateSharedFormat(client, format);
}

WasapiBackend::InitOutcome WasapiBackend::InitializeClient(Side& side, const WaveFormat& format,
                                                           double periodMultiplier, const char* name,
                                                           bool logLowLatency) {
  std::int64_t defaultPeriod = 0;
  std::int64_t minimumPeriod = 0;
  side.client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
  InitOutcome outcome;
  if (shareMode_ == ShareMode::Exclusive) {
    std::int64_t period = minimumPeriod > 0 ? minimumPeriod : defaultPeriod;
    if (periodMultiplier > 1.0) {
      period = static_cast<std::int64_t>(static_cast<double>(period) * std::min(periodMultiplier, 64.0));
    }
    outcome.status = side.client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, period, period, format);
    if (outcome.status == kAudClntBufferSizeNotAligned) {
      // Retry once on a fresh client with the period that matches the aligned buffer.
      std::uint32_t frames = 0;
      side.client->GetBufferSize(&frames);
      period = static_cast<std::int64_t>(10000000.0 / format.samplesPerSec * frames + 0.5);
      side.client.reset();
      outcome.status = side.endpoint->Activate(&side.client);
      if (Succeeded(outcome.status)) {
        RequestRawStream(*side.client, name);
        outcome.status =
            side.client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, period, period, format);
      }
    }
  } else if (lowLatency_) {
    if (!side.client->HasLowLatency()) {
      outcome.failure = InitFailure::NoLowLatency;
      return outcome;
    }
    std::uint32_t defaultFrames = 0, fundamentalFrames = 0, minimumFrames = 0, maximumFrames = 0;
    if (Failed(side.client->GetSharedModeEnginePeriod(format, &defaultFrames, &fundamentalFrames, &minimumFrames,
                                                      &maximumFrames))) {
      outcome.failure = InitFailure::EnginePeriod;
      return outcome;
    }
    if (logLowLatency) {
      Log(LogLevel::Info, "WasapiBackend: low-latency shared engine period (frames) -- default=" +
                      std::to_string(defaultFrames) + " fundamental=" + std::to_string(fundamentalFrames) +
                      " min=" + std::to_string(minimumFrames) + " max=" + std::to_string(maximumFrames));
    }
    outcome.status = side.client->InitializeSharedAudioStream(kStreamFlagEventCallback, minimumFrames, format);
  } else {
    outcome.status = side.client->Initialize(ShareMode::Shared, kStreamFlagEventCallback, defaultPeriod, 0, format);
  }
  if (Failed(outcome.status)) outcome.failure = InitFailure::Status;
  return outcome;
}

OpenAudioResult WasapiBackend::DoOpen(const OpenAudioConfig& config) {
  if (renderOpen_) return Fail(ErrorCode::AlreadyOpen, "An audio stream is already open; call close_audio first.");
  if (config.sampleRate == 0 || config.renderChannels == 0 ||
      (config.captureDeviceId && config.captureChannels == 0)) {
    return Fail(ErrorCode::InvalidArgs, "sampleRate and channel counts must be > 0.");
  }
  if (!enumerator_) return Fail(ErrorCode::InternalError, "Device enumerator unavailable.");
  closeRequested_ = false;

  WorkQueue& queue = system_->GetWorkQueue();
  if (!workQueueStarted_) {
    if (Failed(queue.Startup())) return Fail(ErrorCode::InternalError, "RtwqStartup failed.");
    workQueueStarted_ = true;
    if (Failed(queue.LockSharedWorkQueue("Pro Audio", 0, &taskId_, &queueId_))) {
      queue.Shutdown();
      workQueueStarted_ = false;
      queueId_ = 0;
      return Fail(ErrorCode::InternalError, "RtwqLockSharedWorkQueue failed.");
    }
  }

  Side side;
  // Every render failure from here releases what was made, and the queue if idle.
  auto renderFailure = [&](ErrorCode code, const std::string& message) {
    side.Release();
    ReleaseWorkQueueIfIdle();
    return Fail(code, message);
  };

  if (Failed(enumerator_->GetEndpoint(config.renderDeviceId, &side.endpoint)) || !side.endpoint) {
    return renderFailure(ErrorCode::DeviceNotFound, "No audio render device with that deviceId.");
  }
  if (Failed(side.endpoint->Activate(&side.client)) || !side.client) {
    return renderFailure(ErrorCode::DeviceNotFound, "Failed to activate the audio device.");
  }
  RequestRawStream(*side.client, "render");

  WaveFormat format;
  const bool negotiated = NegotiateFormat(*side.client, config.sampleRate, config.renderChannels, &format);
  const DeviceFormat deviceFormat = ToDeviceFormat(format);
  if (!negotiated || !IsReadableFormat(deviceFormat)) {
    return renderFailure(ErrorCode::FormatNotSupported,
                         shareMode_ == ShareMode::Exclusive ? kExclusiveFormatMessage : kSharedFormatMessage);
  }

  const InitOutcome init = InitializeClient(side, format, config.periodMultiplier, "render", true);
  switch (init.failure) {
    case InitFailure::None: break;
    case InitFailure::NoLowLatency:
      return renderFailure(ErrorCode::FormatNotSupported,
                           "This device/driver does not support IAudioClient3 (low-latency shared mode). Try \"wasapi_shared\" instead.");
    case InitFailure::EnginePeriod:
      return renderFailure(ErrorCode::FormatNotSupported,
                           "Failed to query the low-latency shared engine period for this format: the device's driver does not "
                           "offer a low-latency period. Try \"wasapi_shared\" instead.");
    case InitFailure::Status:
      if (IsInUse(init.status)) return renderFailure(ErrorCode::DeviceInUse, kInUseMessage);
      return renderFailure(ErrorCode::InternalError, std::string("IAudioClient") +
                                                 (lowLatency_ ? "3::InitializeSharedAudioStream" : "::Initialize") +
                                                 " failed (hr=0x" + StatusHex(init.status) + ").");
  }

  if (Failed(system_->CreateAutoResetEvent(&side.event)) || Failed(side.client->SetEventHandle(side.event))) {
    return renderFailure(ErrorCode::InternalError, "SetEventHandle failed.");
  }
  std::uint32_t bufferFrames = 0;
  if (Status status = side.client->GetBufferSize(&bufferFrames); Failed(status) || bufferFrames == 0) {
    // Without a buffer size no period can be served; report it rather than stream nothing.
    return renderFailure(ErrorCode::InternalError, "IAudioClient::GetBufferSize failed (hr=0x" + StatusHex(status) + ").");
  }
  if (Failed(side.client->GetRenderService(&side.renderService)) || !side.renderService) {
    return renderFailure(ErrorCode::InternalError, "Failed to get IAudioRenderClient.");
  }
  std::uint8_t* preroll = nullptr;
  if (Succeeded(side.renderService->GetBuffer(bufferFrames, &preroll))) {
    side.renderService->ReleaseBuffer(bufferFrames, kBufferFlagSilent);
  }
  const std::uint64_t generation = nextGeneration_++;
  side.callback =
      std::make_shared<WorkItemCallback>(queueId_, [this, generation] { RenderWorkItem(generation); }, gate_);
  if (Failed(queue.CreateAsyncResult(side.callback, &side.result)) || !side.result) {
    return renderFailure(ErrorCode::InternalError, "RtwqCreateAsyncResult failed for render.");
  }
  if (Failed(side.client->Start())) return renderFailure(ErrorCode::InternalError, "IAudioClient::Start failed.");
  side.started = true;

  {
    std::lock_guard<std::recursive_mutex> lock(renderMutex_);
    render_ = std::move(side);
    renderGeneration_ = generation;
    renderFormat_ = deviceFormat;
    bufferFrames_ = bufferFrames;
    sampleRate_ = format.samplesPerSec;
    bytesPerFrame_ = format.blockAlign;
    timing_.Reset();
    renderOpen_ = true;
    if (Status status = queue.PutWaitingWorkItem(render_.event, 0, render_.result, &renderKey_); Failed(status)) {
      // Never armed, the stream would stay silent forever: undo the open instead.
      renderOpen_ = false;
      renderKey_ = 0;
      render_.Release();
      ReleaseWorkQueueIfIdle();
      return Fail(ErrorCode::InternalError, "RtwqPutWaitingWorkItem failed for render (hr=0x" + StatusHex(status) + ").");
    }
  }
  Log(LogLevel::Info, std::string("WasapiBackend[") + modeName_ + "]: render device opened at " + DescribeFormat(deviceFormat) +
                  ", bufferFrameCount=" + std::to_string(bufferFrames));

  OpenAudioResult result;
  result.ok = true;
  result.renderFormat = deviceFormat;
  result.bufferFrameCount = bufferFrames;
  result.devicePeriodMs = bufferFrames * 1000.0 / format.samplesPerSec;
  if (!config.captureDeviceId) return result;
  return OpenCapture(config, std::move(result));
}

OpenAudioResult WasapiBackend::OpenCapture(const OpenAudioConfig& config, OpenAudioResult result) {
  WorkQueue& queue = system_->GetWorkQueue();
  Side side;
  // A capture failure undoes the whole open, playback included.
  auto captureFailure = [&](ErrorCode code, const std::string& message) {
    side.Release();
    CloseDevice("client_request");
    return Fail(code, message);
  };

  if (Failed(enumerator_->GetEndpoint(*config.captureDeviceId, &side.endpoint)) || !side.endpoint) {
    return captureFailure(ErrorCode::DeviceNotFound, "No audio capture device with that deviceId.");
  }
  if (Failed(side.endpoint->Activate(&side.client)) || !side.client) {
    return captureFailure(ErrorCode::DeviceNotFound, "Failed to activate the audio capture device.");
  }
  RequestRawStream(*side.client, "capture");
  WaveFormat format;
  const bool negotiated = NegotiateFormat(*side.client, config.sampleRate, config.captureChannels, &format);
  const DeviceFormat deviceFormat = ToDeviceFormat(format);
  if (!negotiated || !IsReadableFormat(deviceFormat)) {
    return captureFailure(ErrorCode::FormatNotSupported, "The capture device offers no format the bridge can open.");
  }
  const InitOutcome init = InitializeClient(side, format, config.periodMultiplier, "capture", false);
  if (init.failure != InitFailure::None) {
    const bool inUse = init.failure == InitFailure::Status && IsInUse(init.status);
    return captureFailure(inUse ? ErrorCode::DeviceInUse : ErrorCode::InternalError, "Failed to initialize the audio capture device.");
  }
  if (Failed(system_->CreateAutoResetEvent(&side.event)) || Failed(side.client->SetEventHandle(side.event))) {
    return captureFailure(ErrorCode::InternalError, "SetEventHandle failed for capture.");
  }
  if (Failed(side.client->GetCaptureService(&side.captureService)) || !side.captureService) {
    return captureFailure(ErrorCode::InternalError, "Failed to get IAudioCaptureClient.");
  }
  const std::uint64_t generation = nextGeneration_++;
  side.callback =
      std::make_shared<WorkItemCallback>(queueId_, [this, generation] { CaptureWorkItem(generation); }, gate_);
  if (Failed(queue.CreateAsyncResult(side.callback, &side.result)) || !side.result) {
    return captureFailure(ErrorCode::InternalError, "RtwqCreateAsyncResult failed for capture.");
  }
  if (Failed(side.client->Start())) return captureFailure(ErrorCode::InternalError, "Capture IAudioClient::Start failed.");
  side.started = true;

  Status armStatus = kOk;
  {
    std::lock_guard<std::recursive_mutex> lock(captureMutex_);
    capture_ = std::move(side);
    captureGeneration_ = generation;
    captureFormat_ = deviceFormat;
    captureOpen_ = true;
    armStatus = queue.PutWaitingWorkItem(capture_.event, 0, capture_.result, &captureKey_);
    if (Failed(armStatus)) {
      // Never armed, capture would stay silent forever: undo the open instead.
      captureOpen_ = false;
      captureKey_ = 0;
      capture_.Release();
    }
  }
  if (Failed(armStatus)) {
    return captureFailure(ErrorCode::InternalError,
                          "RtwqPutWaitingWorkItem failed for capture (hr=0x" + StatusHex(armStatus) + ").");
  }
  Log(LogLevel::Info, std::string("WasapiBackend[") + modeName_ + "]: capture device opened at " + DescribeFormat(deviceFormat));
  result.captureOpen = true;
  result.captureFormat = deviceFormat;
  return result;
}

void WasapiBackend::CloseRenderLocked() {
  renderOpen_ = false;
  if (renderKey_ != 0) {
    system_->GetWorkQueue().CancelWorkItem(renderKey_);
    renderKey_ = 0;
  }
  render_.Release();
}

void WasapiBackend::CloseCaptureLocked() {
  captureOpen_ = false;
  if (captureKey_ != 0) {
    system_->GetWorkQueue().CancelWorkItem(captureKey_);
    captureKey_ = 0;
  }
  capture_.Release();
}

void WasapiBackend::CloseDevice(const std::string& reason) {
  const bool renderWasOpen = renderOpen_;
  const bool captureWasOpen = captureOpen_;
  const bool logged = renderWasOpen || captureWasOpen;
  if (logged) {
    Log(LogLevel::Info, std::string("WasapiBackend[") + modeName_ + "]: closing device (reason=" + reason +
                    ", render=" + (renderWasOpen ? "open" : "closed") +
                    ", capture=" + (captureWasOpen ? "open" : "closed") + ")");
  }
  if (renderWasOpen) {
    std::lock_guard<std::recursive_mutex> lock(renderMutex_);
    CloseRenderLocked();
  }
  if (captureWasOpen) {
    std::lock_guard<std::recursive_mutex> lock(captureMutex_);
    CloseCaptureLocked();
  }
  ReleaseWorkQueueIfIdle();
  if (logged && reason == "device_invalidated") {
    const auto callback = callbacks_.Error();
    if (callback && *callback) (*callback)(reason);
  }
}

void WasapiBackend::ReleaseWorkQueueIfIdle() {
  if (!workQueueStarted_ || renderOpen_ || captureOpen_) return;
  WorkQueue& queue = system_->GetWorkQueue();
  queue.UnlockWorkQueue(queueId_);
  queue.Shutdown();
  workQueueStarted_ = false;
  queueId_ = 0;  // the task id is kept for the next lock
}

// Called from a work item holding its own mutex: the close itself runs on the backend
// thread, which takes the render mutex and then the capture mutex without either work
// item waiting for the other's.
void WasapiBackend::RequestCloseFromWorkItem() {
  if (closeRequested_.exchange(true)) return;
  thread_.Post([this] { CloseDevice("device_invalidated"); });
}

// ---------------------------------------------------------------- work items

void WasapiBackend::RenderWorkItem(std::uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(renderMutex_);
  if (!renderOpen_ || closeRequested_ || generation != renderGeneration_) return;
  renderKey_ = 0;
  RenderPeriod();
  if (renderOpen_ && !closeRequested_) RearmWorkItem(render_, renderKey_, "render");
}

namespace {

// Frames waiting in an endpoint buffer, in ms; nothing when the side is closed or the call fails.
std::optional<double> PaddingMs(platform::coreaudio::AudioClient* client, std::uint32_t rate) {
  std::uint32_t frames = 0;
  if (client == nullptr || rate == 0 || platform::coreaudio::Failed(client->GetCurrentPadding(&frames))) {
    return std::nullopt;
  }
  return frames * 1000.0 / rate;
}

}  // namespace

DeviceLatency WasapiBackend::Latency() {
  // Padding: audio written but not yet played, and audio recorded but not yet read. A side
  // busy with its period is not waited for; the engine then reports the buffer granted.
  DeviceLatency latency;
  if (std::unique_lock<std::recursive_mutex> lock(renderMutex_, std::try_to_lock); lock) {
    latency.playbackMs = PaddingMs(render_.client.get(), sampleRate_);
  }
  if (std::unique_lock<std::recursive_mutex> lock(captureMutex_, std::try_to_lock); lock) {
    latency.captureMs = PaddingMs(capture_.client.get(), captureFormat_.sampleRate);
  }
  return latency;
}

void WasapiBackend::RenderPeriod() {
  if (timing_.Measures(sampleRate_)) {
    timing_.OnRenderPeriod(system_->PerformanceCounter(), system_->TickCount64(), bufferFrames_, sampleRate_,
                           modeName_, captureOpen_);
  }
  std::uint32_t frames = bufferFrames_;
  if (shareMode_ == ShareMode::Shared) {
    std::uint32_t padding = 0;
    if (Failed(render_.client->GetCurrentPadding(&padding))) {
      RequestCloseFromWorkItem();
      return;
    }
    if (padding >= bufferFrames_) return;
    frames = bufferFrames_ - padding;
  }
  std::uint8_t* data = nullptr;
  if (Status status = render_.renderService->GetBuffer(frames, &data); Failed(status)) {
    if (status != kAudClntDeviceInvalidated) {
      Log(LogLevel::Error, "WasapiBackend: IAudioRenderClient::GetBuffer failed, closing stream");
    }
    RequestCloseFromWorkItem();
    return;
  }
  const auto callback = callbacks_.Render();
  const std::size_t bytes = static_cast<std::size_t>(frames) * bytesPerFrame_;
  if (callback && *callback) {
    (*callback)(data, frames, bytes);
  } else if (bytes > 0) {
    std::memset(data, 0, bytes);
  }
  if (render_.renderService->ReleaseBuffer(frames, 0) == kAudClntDeviceInvalidated) RequestCloseFromWorkItem();
}

void WasapiBackend::CaptureWorkItem(std::uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(captureMutex_);
  if (!captureOpen_ || closeRequested_ || generation != captureGeneration_) return;
  captureKey_ = 0;
  CaptureStep();
  if (captureOpen_ && !closeRequested_) RearmWorkItem(capture_, captureKey_, "capture");
}

// Waits for the stream's next period event; a queue that refuses closes the stream.
void WasapiBackend::RearmWorkItem(Side& side, std::uint64_t& key, const char* direction) {
  if (Status status = system_->GetWorkQueue().PutWaitingWorkItem(side.event, 0, side.result, &key); Failed(status)) {
    Log(LogLevel::Error, std::string("WasapiBackend: RtwqPutWaitingWorkItem failed for ") + direction + " (hr=0x" +
                     StatusHex(status) + "), closing stream");
    key = 0;
    RequestCloseFromWorkItem();
  }
}

void WasapiBackend::CaptureStep() {
  const auto callback = callbacks_.Capture();
  CaptureService& service = *capture_.captureService;
  auto deliver = [&](const std::uint8_t* data, std::uint32_t frames) {
    if (callback && *callback && frames > 0) (*callback)(data, frames);
  };
  if (shareMode_ == ShareMode::Exclusive) {
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    if (Failed(service.GetBuffer(&data, &frames, &flags))) {
      RequestCloseFromWorkItem();
      return;
    }
    deliver(data, frames);
    service.ReleaseBuffer(frames);
    return;
  }
  std::uint32_t packet = 0;
  if (Failed(service.GetNextPacketSize(&packet))) {
    RequestCloseFromWorkItem();
    return;
  }
  while (packet != 0) {
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    if (Failed(service.GetBuffer(&data, &frames, &flags))) {
      RequestCloseFromWorkItem();
      return;
    }
    deliver(data, frames);
    service.ReleaseBuffer(frames);
    if (Failed(service.GetNextPacketSize(&packet))) {
      RequestCloseFromWorkItem();
      return;
    }
  }
}
