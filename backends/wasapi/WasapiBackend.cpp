/*
 * Opens, serves and closes WASAPI playback and capture streams in exclusive, shared or low-latency
 * shared mode. The backend thread builds each direction as a local Side, then publishes it in that
 * direction's Stream under the stream's mutex and arms a work item on its buffer event. When the
 * event fires, ServeWorkItem takes the same mutex, moves the audio through the engine's callback
 * and arms the next wait. A failure found there goes back to the backend thread as a close request
 * that names the stream number. The real-time work queue is started by the first open and shut
 * down once neither direction is open.
 */
#include "backends/wasapi/WasapiBackend.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "backends/HiddenEndpoints.h"
#include "backends/wasapi/FormatNegotiation.h"
#include "base/Log.h"
#include "base/RealtimeLog.h"

using namespace platform::coreaudio;

namespace {

// Exclusive wins over the flag: exclusive with lowLatency set still gives "exclusive", just as the
// constructor keeps lowLatency_ only for shared mode.
const char* ModeNameOf(ShareMode mode, bool lowLatency) {
  if (mode == ShareMode::Exclusive) return "exclusive";
  return lowLatency ? "shared/low-latency" : "shared";
}

// The backend thread's name, one per mode, so a thread listing shows which mode is enabled.
const char* ThreadNameOf(ShareMode mode, bool lowLatency) {
  if (mode == ShareMode::Exclusive) return "wasapi-excl";
  return lowLatency ? "wasapi-lowlat" : "wasapi-shared";
}

// Told for playback only; a capture device without a usable format gets kCaptureFormatMessage in
// each mode.
const char* kExclusiveFormatMessage =
    "This device rejected every standard PCM format in exclusive mode. Exclusive mode is most likely disabled for "
    "it: check \"Allow applications to take exclusive control of this device\" in Windows Sound settings, or switch "
    "to a shared-mode backend.";
const char* kSharedFormatMessage = "This device's shared-mode mix format is not one the bridge reads.";
const char* kInUseMessage = "The audio device is already in use in exclusive mode elsewhere.";
const char* kCaptureFormatMessage = "The capture device offers no format the bridge can open.";
const char* kCaptureInitMessage = "Failed to initialize the audio capture device.";

// How each direction names itself in the failures a page is told of.
struct SideWords {
  const char* name;  // "render" or "capture", also in the log lines
  const char* notFound;
  const char* notActivated;
  const char* eventFailed;
  const char* serviceFailed;
  const char* startFailed;
};

// The strings are matched to the fields by position, so a field added or moved in SideWords must
// be added or moved in both tables.
constexpr SideWords kRenderWords{"render",
                                 "No audio render device with that deviceId.",
                                 "Failed to activate the audio device.",
                                 "SetEventHandle failed.",
                                 "Failed to get IAudioRenderClient.",
                                 "IAudioClient::Start failed."};
constexpr SideWords kCaptureWords{"capture",
                                  "No audio capture device with that deviceId.",
                                  "Failed to activate the audio capture device.",
                                  "SetEventHandle failed for capture.",
                                  "Failed to get IAudioCaptureClient.",
                                  "Capture IAudioClient::Start failed."};

// InitFailureOf turns these two statuses into DeviceInUse and every other failed status into
// InternalError.
bool IsInUse(Status status) { return status == kAudClntDeviceInUse || status == kAudClntExclusiveModeNotAllowed; }

// Work items run on the audio threads, which format no line and never take the log's
// lock: their errors are posted as records and written by the log thread.
std::string RearmFailureLine(const RealtimeLogRecord& record) {
  // The status travelled as a plain number in counts[0], the slot ErrorFromWorkItem fills, and is
  // cast back here for the hex text.
  return std::string("WasapiBackend: RtwqPutWaitingWorkItem failed for ") + record.label + " (hr=0x" +
         StatusHex(static_cast<Status>(record.counts[0])) + "), closing stream";
}

// Callers pass string literals as `label`, which stay valid however late the log thread writes the
// line. Keep it so: a temporary string's buffer could be gone by then.
void ErrorFromWorkItem(RealtimeLogRecord::Formatter format, const char* label, std::uint32_t status = 0) {
  RealtimeLogRecord record;
  record.level = LogLevel::Error;
  record.format = format;
  record.label = label;
  record.counts[0] = status;
  PostRealtimeLog(record);
}

}  // namespace

// Works on a half-built side as well as a running one: null members are left alone, and Stop is
// called only after a successful Start. The client is stopped first, then its services go before
// it, and the event goes last because the client signals it. A second call finds nothing to do.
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

// `system` must not be null, and system_ must be declared before timing_ in the class, because
// timing_ is initialised by a call through system_.
WasapiBackend::WasapiBackend(ShareMode shareMode, bool lowLatency, std::shared_ptr<CoreAudioSystem> system,
                             std::chrono::milliseconds commandTimeout)
    : ThreadedBackend("WasapiBackend", std::string("WasapiBackend[") + ModeNameOf(shareMode, lowLatency) + "]",
                      ThreadNameOf(shareMode, lowLatency), commandTimeout),
      shareMode_(shareMode),
      lowLatency_(shareMode == ShareMode::Shared && lowLatency),
      modeName_(ModeNameOf(shareMode, lowLatency)),
      system_(std::move(system)),
      timing_(system_->PerformanceFrequency()) {}

// Disable is called here because this class's overrides can no longer be reached once the base
// destructor runs. The work items hold a plain `this`, so the gate has to be shut before any
// member is destroyed.
WasapiBackend::~WasapiBackend() {
  Disable();
  // Work items already handed to the queue may still start; they must find the gate shut.
  gate_->CloseAndWait();
}

// ---------------------------------------------------------------- backend thread

bool WasapiBackend::StartOnThread() {
  // A failure is logged but not fatal; the flag makes StopOnThread uninitialise only what was
  // initialised here.
  threadReady_ = Succeeded(system_->InitializeThread());
  if (!threadReady_) Log(LogLevel::Error, "WasapiBackend: CoInitializeEx failed");
  if (Failed(system_->CreateDeviceEnumerator(&enumerator_))) {
    Log(LogLevel::Error, "WasapiBackend: failed to create IMMDeviceEnumerator");
    enumerator_.reset();
  }
  // The thread starts even without an enumerator: device lists are then empty and OpenStream
  // answers with InternalError.
  return true;
}

void WasapiBackend::StopOnThread() {
  // Streams are closed first because their COM objects must be released before the thread leaves
  // COM at the end of this method.
  if (render_.open || capture_.open) CloseStream("shutdown");
  ReleaseWorkQueueIfIdle();
  enumerator_.reset();
  if (threadReady_) system_->UninitializeThread();
}

std::vector<AudioDeviceInfo> WasapiBackend::RenderDevicesOnThread() { return EnumerateDevices(Direction::Render); }

std::vector<AudioDeviceInfo> WasapiBackend::CaptureDevicesOnThread() { return EnumerateDevices(Direction::Capture); }

// An empty list stands for no devices as well as for a failed query; callers cannot tell the two
// apart.
std::vector<AudioDeviceInfo> WasapiBackend::EnumerateDevices(Direction direction) {
  std::vector<AudioDeviceInfo> devices;
  if (!enumerator_) return devices;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  if (Failed(enumerator_->EnumerateActive(direction, &endpoints))) return devices;
  std::string defaultId;
  std::shared_ptr<Endpoint> defaultEndpoint;
  if (Succeeded(enumerator_->GetDefaultEndpoint(direction, Role::Console, &defaultEndpoint)) && defaultEndpoint) {
    // Without a known default id the devices are still listed, with none of them marked as
    // default.
    if (Failed(defaultEndpoint->GetId(&defaultId))) defaultId.clear();
  }
  for (const auto& endpoint : endpoints) {
    AudioDeviceInfo info;
    // An endpoint without an id is left out, since OpenSide finds devices by id and could never
    // open it.
    if (Failed(endpoint->GetId(&info.deviceId))) continue;
    if (IsHiddenEndpoint(*endpoint)) continue;
    if (Failed(endpoint->GetFriendlyName(&info.name)) || info.name.empty()) info.name = "Unknown";
    info.isDefault = !defaultId.empty() && info.deviceId == defaultId;
    info.direction = direction == Direction::Render ? "render" : "capture";
    devices.push_back(std::move(info));
  }
  return devices;
}

// Best effort: each refusal is logged and the open goes on with a normal stream. It has to run
// before the client is initialised, as client properties take no effect on a stream afterwards,
// and again for each freshly activated client.
void WasapiBackend::RequestRawStream(AudioClient& client, const char* name) {
  if (!client.HasClientProperties()) {
    Log(LogLevel::Warn, std::string("WasapiBackend: raw stream requested for ") + name +
                            " but this driver has no IAudioClient2; opening normally.");
    return;
  }
  ClientProperties properties;  // size 16, not offloaded, media category, raw
  if (Failed(client.SetClientProperties(properties))) {
    Log(LogLevel::Warn,
        std::string("WasapiBackend: this endpoint refused a raw ") + name + " stream; opening normally.");
    return;
  }
  Log(LogLevel::Info, std::string("WasapiBackend: ") + name + " opened as a raw stream (endpoint APO chain bypassed).");
}

// Shared mode ignores the requested rate and channels, because the engine's mix format decides. A
// request for 44100 Hz on a device mixing at 48000 Hz opens at 48000, and the caller learns this
// from the reported format.
bool WasapiBackend::NegotiateFormat(AudioClient& client, std::uint32_t rate, std::uint16_t channels,
                                    WaveFormat* format) {
  if (shareMode_ == ShareMode::Exclusive) return NegotiateExclusiveFormat(client, rate, channels, format);
  return NegotiateSharedFormat(client, format);
}

// Initialises side.client for the backend's mode; `failure` stays None on success. The exclusive
// path may replace side.client with a new one, so the event handle and services must be taken from
// the side after this returns, never from a pointer kept from before.
WasapiBackend::InitOutcome WasapiBackend::InitializeClient(Side& side, const WaveFormat& format,
                                                           double periodMultiplier, const char* name,
                                                           bool logLowLatency) {
  std::int64_t defaultPeriod = 0;
  std::int64_t minimumPeriod = 0;
  side.client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
  InitOutcome outcome;
  if (shareMode_ == ShareMode::Exclusive) {
    // Periods are in units of 100 ns. The shortest one is preferred, and the default stands in
    // when the device reports no minimum.
    std::int64_t period = minimumPeriod > 0 ? minimumPeriod : defaultPeriod;
    if (periodMultiplier > 1.0) {
      // Multipliers of 1 or less leave the period alone and larger ones are capped at 64. For
      // example, a minimum of 30000 (3 ms) with a multiplier of 2 becomes 60000 (6 ms).
      period = static_cast<std::int64_t>(static_cast<double>(period) * std::min(periodMultiplier, 64.0));
    }
    outcome.status = side.client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, period, period, format);
    if (outcome.status == kAudClntBufferSizeNotAligned) {
      // Retry once on a fresh client with the period that matches the aligned buffer.
      std::uint32_t frames = 0;
      // After this particular failure the client reports the next aligned buffer size, so it must
      // be asked before it is released.
      side.client->GetBufferSize(&frames);
      // Turns frames into 100 ns units, rounded to the nearest: 448 frames at 48000 Hz are 93333.3
      // units, so the period becomes 93333.
      period = static_cast<std::int64_t>(10000000.0 / format.samplesPerSec * frames + 0.5);
      // A client whose initialisation failed this way is not reused: it is released, and the same
      // endpoint activates another. The raw request is lost with the old client and is made again
      // below.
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
      // `status` is left untouched here and in the next failure; `failure` alone tells
      // InitFailureOf which message to give.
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
    // Asks for the shortest engine period offered for this format. The format is the engine's own
    // mix format, as NegotiateFormat returns nothing else in shared mode.
    outcome.status = side.client->InitializeSharedAudioStream(kStreamFlagEventCallback, minimumFrames, format);
  } else {
    // In shared mode the period argument must be 0, since the engine sets the pace; the default
    // period is only the buffer length asked for.
    outcome.status = side.client->Initialize(ShareMode::Shared, kStreamFlagEventCallback, defaultPeriod, 0, format);
  }
  if (Failed(outcome.status)) outcome.failure = InitFailure::Status;
  return outcome;
}

// Opens playback, and capture too when the config names a capture device. Either everything asked
// for is open on return or nothing is.
OpenAudioResult WasapiBackend::OpenStream(const OpenAudioConfig& config) {
  if (!enumerator_) return Fail(ErrorCode::InternalError, "Device enumerator unavailable.");
  WorkQueue& queue = system_->GetWorkQueue();
  if (!workQueueStarted_) {
    if (Failed(queue.Startup())) return Fail(ErrorCode::InternalError, "RtwqStartup failed.");
    workQueueStarted_ = true;
    if (Failed(queue.LockSharedWorkQueue("Pro Audio", 0, &taskId_, &queueId_))) {
      // Startup is undone so that the next open starts from the beginning instead of finding a
      // started queue without a locked queue id.
      queue.Shutdown();
      workQueueStarted_ = false;
      queueId_ = 0;
      return Fail(ErrorCode::InternalError, "RtwqLockSharedWorkQueue failed.");
    }
  }

  const SideOpen render = OpenSide(Direction::Render, config);
  // Unset means the side opened. On an error OpenSide has already released its own objects, which
  // leaves only the work queue to give back.
  if (render.error != ErrorCode::Unset) {
    ReleaseWorkQueueIfIdle();
    return Fail(render.error, render.message);
  }
  OpenAudioResult result;
  result.ok = true;
  result.renderFormat = render.format;
  result.bufferFrameCount = render.bufferFrames;
  // The time the whole granted buffer lasts: 480 frames at 48000 Hz give 10 ms.
  result.devicePeriodMs = render.bufferFrames * 1000.0 / render.format.sampleRate;
  if (!config.captureDeviceId) return result;

  const SideOpen capture = OpenSide(Direction::Capture, config);
  if (capture.error != ErrorCode::Unset) {
    // A capture failure undoes the whole open, playback included.
    CloseStream("client_request");
    // CloseStream has also given the work queue back, and its "client_request" reason raises no
    // stream error, so the caller hears of the failure only through this result.
    return Fail(capture.error, capture.message);
  }
  result.captureOpen = true;
  result.captureFormat = capture.format;
  return result;
}

// The same steps for either direction: the endpoint, its client (a raw stream where the
// driver allows), the format, the client's initialisation, the buffer event, the service,
// the work item and its queue result, the start, and the armed work item. A failure
// releases what this side made; the caller undoes the rest of the open.
WasapiBackend::SideOpen WasapiBackend::OpenSide(Direction direction, const OpenAudioConfig& config) {
  const bool render = direction == Direction::Render;
  const SideWords& words = render ? kRenderWords : kCaptureWords;
  WorkQueue& queue = system_->GetWorkQueue();
  // Built as a local object so that no work item can see a half-made side; it moves into the
  // Stream only once the client runs.
  Side side;
  // Each early return below goes through this, so the client is stopped and everything made so far
  // is released before the error is reported.
  auto failure = [&side](ErrorCode code, std::string message) {
    side.Release();
    SideOpen failed;
    failed.error = code;
    failed.message = std::move(message);
    return failed;
  };

  // The optional may be dereferenced because OpenStream asks for capture only when a capture
  // device id is set.
  const std::string& deviceId = render ? config.renderDeviceId : *config.captureDeviceId;
  if (Failed(enumerator_->GetEndpoint(deviceId, &side.endpoint)) || !side.endpoint) {
    return failure(ErrorCode::DeviceNotFound, words.notFound);
  }
  if (Failed(side.endpoint->Activate(&side.client)) || !side.client) {
    return failure(ErrorCode::DeviceNotFound, words.notActivated);
  }
  RequestRawStream(*side.client, words.name);

  WaveFormat format;
  const std::uint16_t channels = render ? config.renderChannels : config.captureChannels;
  const bool negotiated = NegotiateFormat(*side.client, config.sampleRate, channels, &format);
  const DeviceFormat deviceFormat = ToDeviceFormat(format);
  // Two separate conditions: the endpoint must accept a format, and the engine must be able to
  // read its samples.
  if (!negotiated || !IsReadableFormat(deviceFormat)) {
    if (!render) return failure(ErrorCode::FormatNotSupported, kCaptureFormatMessage);
    return failure(ErrorCode::FormatNotSupported,
                   shareMode_ == ShareMode::Exclusive ? kExclusiveFormatMessage : kSharedFormatMessage);
  }

  // The last argument is true for playback only, so the engine periods are logged once per open
  // rather than once per direction.
  const InitOutcome init = InitializeClient(side, format, config.periodMultiplier, words.name, render);
  if (init.failure != InitFailure::None) {
    const SideOpen why = InitFailureOf(direction, init);
    return failure(why.error, why.message);
  }

  // An event-driven client does not start without its event handle, so this must come before
  // Start.
  if (Failed(system_->CreateAutoResetEvent(&side.event)) || Failed(side.client->SetEventHandle(side.event))) {
    return failure(ErrorCode::InternalError, words.eventFailed);
  }
  std::uint32_t bufferFrames = 0;
  if (render) {
    if (Status status = side.client->GetBufferSize(&bufferFrames); Failed(status) || bufferFrames == 0) {
      // Without a buffer size no period can be served; report it rather than stream nothing.
      return failure(ErrorCode::InternalError, "IAudioClient::GetBufferSize failed (hr=0x" + StatusHex(status) + ").");
    }
    if (Failed(side.client->GetRenderService(&side.renderService)) || !side.renderService) {
      return failure(ErrorCode::InternalError, words.serviceFailed);
    }
    std::uint8_t* preroll = nullptr;
    // Fills the whole buffer with silence before the start, so the device has something to play
    // until the first work item runs. A failure is ignored because no audio is lost with it.
    if (Succeeded(side.renderService->GetBuffer(bufferFrames, &preroll))) {
      side.renderService->ReleaseBuffer(bufferFrames, kBufferFlagSilent);
    }
  } else if (Failed(side.client->GetCaptureService(&side.captureService)) || !side.captureService) {
    return failure(ErrorCode::InternalError, words.serviceFailed);
  }
  // The platform's own latency past the buffer; a client that cannot tell leaves it out.
  std::optional<double> streamLatencyMs;
  // The latency comes in units of 100 ns, so 10000 make a millisecond: 100000 is 10 ms.
  if (std::int64_t latency = 0; Succeeded(side.client->GetStreamLatency(&latency))) streamLatencyMs = latency / 10000.0;

  // Both directions of one open carry its stream number: each work item compares it with
  // its own direction's, and a failure it finds names that stream.
  const std::uint64_t generation = OpeningStream();
  // The stream number is captured by value, so an item that runs late still carries the number of
  // the stream it was made for.
  side.callback = std::make_shared<WorkItemCallback>(
      queueId_, [this, direction, generation] { ServeWorkItem(direction, generation); }, gate_);
  if (Failed(queue.CreateAsyncResult(side.callback, &side.result)) || !side.result) {
    return failure(ErrorCode::InternalError, std::string("RtwqCreateAsyncResult failed for ") + words.name + ".");
  }
  // The client starts before the work item is armed. The auto-reset event stays set until a wait
  // takes it, so a period signalled in between is still served.
  if (Failed(side.client->Start())) return failure(ErrorCode::InternalError, words.startFailed);
  side.started = true;

  Stream& stream = StreamOf(direction);
  Status armStatus = kOk;
  {
    // Held across both publishing and arming. The event may fire at once, and the work item must
    // then wait until the key is stored; otherwise it would clear the key first and a stale one
    // would be written over it.
    std::lock_guard<std::recursive_mutex> lock(stream.mutex);
    stream.side = std::move(side);
    stream.generation = generation;
    stream.format = deviceFormat;
    stream.bytesPerFrame = format.blockAlign;
    stream.bufferFrames = bufferFrames;
    stream.streamLatencyMs = streamLatencyMs;
    // Only RenderPeriod feeds the timing, so opening capture leaves it alone.
    if (render) timing_.Reset();
    stream.open = true;
    armStatus = queue.PutWaitingWorkItem(stream.side.event, 0, stream.side.result, &stream.key);
    if (Failed(armStatus)) {
      // Never armed, the stream would stay silent forever: undo the open instead.
      stream.open = false;
      stream.key = 0;
      stream.side.Release();
    }
  }
  // The failure is returned only after the lock is dropped. The local side was moved away and the
  // stream's copy released above, so failure() has no client left to stop here.
  if (Failed(armStatus)) {
    return failure(ErrorCode::InternalError, std::string("RtwqPutWaitingWorkItem failed for ") + words.name +
                                                 " (hr=0x" + StatusHex(armStatus) + ").");
  }
  std::string line = Label() + ": " + words.name + " device opened at " + DescribeFormat(deviceFormat);
  if (render) line += ", bufferFrameCount=" + std::to_string(bufferFrames);
  Log(LogLevel::Info, line);

  SideOpen opened;
  opened.format = deviceFormat;
  opened.bufferFrames = bufferFrames;
  return opened;
}

// Why a client did not initialise, as the page is told: playback names the cause, capture
// says it in one sentence.
WasapiBackend::SideOpen WasapiBackend::InitFailureOf(Direction direction, const InitOutcome& init) const {
  // The status counts only for a failure of kind Status; the other kinds never set it.
  const bool inUse = init.failure == InitFailure::Status && IsInUse(init.status);
  SideOpen why;
  if (direction == Direction::Capture) {
    why.error = inUse ? ErrorCode::DeviceInUse : ErrorCode::InternalError;
    why.message = kCaptureInitMessage;
    return why;
  }
  switch (init.failure) {
    // OpenSide calls this only after a failure, so None is not expected and shares the general
    // answer.
    case InitFailure::None:
    case InitFailure::Status:
      why.error = inUse ? ErrorCode::DeviceInUse : ErrorCode::InternalError;
      why.message = inUse ? std::string(kInUseMessage)
                          : std::string("IAudioClient") +
                                (lowLatency_ ? "3::InitializeSharedAudioStream" : "::Initialize") + " failed (hr=0x" +
                                StatusHex(init.status) + ").";
      break;
    case InitFailure::NoLowLatency:
      why.error = ErrorCode::FormatNotSupported;
      why.message =
          "This device/driver does not support IAudioClient3 (low-latency shared mode). Try \"wasapi_shared\" instead.";
      break;
    case InitFailure::EnginePeriod:
      why.error = ErrorCode::FormatNotSupported;
      why.message =
          "Failed to query the low-latency shared engine period for this format: the device's driver does not "
          "offer a low-latency period. Try \"wasapi_shared\" instead.";
      break;
  }
  return why;
}

// The caller holds stream.mutex. An item still waiting is cancelled; one that has already fired is
// held at the mutex and then returns because `open` is false.
void WasapiBackend::CloseSideLocked(Stream& stream) {
  stream.open = false;
  // A key of 0 means that nothing is armed.
  if (stream.key != 0) {
    system_->GetWorkQueue().CancelWorkItem(stream.key);
    stream.key = 0;
  }
  stream.side.Release();
}

void WasapiBackend::CloseStream(const std::string& reason) {
  // Read before the loop below clears the flags, as both the log line and the error report depend
  // on what was open.
  const bool renderWasOpen = render_.open;
  const bool captureWasOpen = capture_.open;
  const bool logged = renderWasOpen || captureWasOpen;
  if (logged) {
    Log(LogLevel::Info, Label() + ": closing device (reason=" + reason +
                            ", render=" + (renderWasOpen ? "open" : "closed") +
                            ", capture=" + (captureWasOpen ? "open" : "closed") + ")");
  }
  // Each mutex is released before the next is taken, so closing one direction never holds up the
  // other while it finishes its period.
  for (Stream* stream : {&render_, &capture_}) {
    if (!stream->open) continue;
    std::lock_guard<std::recursive_mutex> lock(stream->mutex);
    CloseSideLocked(*stream);
  }
  ReleaseWorkQueueIfIdle();
  // Reported last, when both sides are closed and the queue is released, and only if something was
  // open: a second close request finds nothing open and stays silent.
  if (logged && reason == "device_invalidated") ReportStreamError(reason);
}

void WasapiBackend::ReleaseWorkQueueIfIdle() {
  // Both directions share the queue, so it stays up while either is open. Calling this again after
  // the shutdown does nothing.
  if (!workQueueStarted_ || render_.open || capture_.open) return;
  WorkQueue& queue = system_->GetWorkQueue();
  queue.UnlockWorkQueue(queueId_);
  queue.Shutdown();
  workQueueStarted_ = false;
  queueId_ = 0;  // the task id is kept for the next lock
}

// ---------------------------------------------------------------- work items

// A work item closes nothing itself (see the class comment): a device failure it finds is
// handed to the backend thread with RequestFailureClose, under the generation the item was
// made with, and the backend thread takes the render mutex and then the capture mutex
// without either work item waiting for the other's.
void WasapiBackend::ServeWorkItem(Direction direction, std::uint64_t generation) {
  const bool render = direction == Direction::Render;
  Stream& stream = StreamOf(direction);
  std::lock_guard<std::recursive_mutex> lock(stream.mutex);
  // Drops items that outlived their stream: one made for stream 4 that runs after stream 5 opened
  // finds the numbers differ and leaves the new stream alone.
  if (!stream.open || FailureCloseRequested(generation) || generation != stream.generation) return;
  // This item has fired, so its key no longer names a waiting one; a close must not try to cancel
  // it.
  stream.key = 0;
  bool healthy = render ? RenderPeriod() : CaptureStep();
  // Checked again because the state can change while the period is served, for example when the
  // other direction of the same open reports a failure. The item is then not armed again, and
  // nothing more is reported.
  if (healthy && stream.open && !FailureCloseRequested(generation)) {
    healthy = RearmWorkItem(stream, render ? "render" : "capture");
  }
  if (!healthy) RequestFailureClose(generation);
}

// Waits for the stream's next period event; false when the queue refuses.
bool WasapiBackend::RearmWorkItem(Stream& stream, const char* direction) {
  // The event and the async result are reused for every period, while each call stores a new key
  // for CloseSideLocked to cancel.
  if (Status status = system_->GetWorkQueue().PutWaitingWorkItem(stream.side.event, 0, stream.side.result, &stream.key);
      Failed(status)) {
    ErrorFromWorkItem(&RearmFailureLine, direction, static_cast<std::uint32_t>(status));
    stream.key = 0;
    return false;
  }
  return true;
}

namespace {

// Frames waiting in an endpoint buffer, in ms; nothing when the side is closed or the call fails.
std::optional<double> PaddingMs(platform::coreaudio::AudioClient* client, std::uint32_t rate) {
  std::uint32_t frames = 0;
  // A closed side has no client, and a side that never opened may have no rate, which would
  // otherwise divide by zero.
  if (client == nullptr || rate == 0 || platform::coreaudio::Failed(client->GetCurrentPadding(&frames))) {
    return std::nullopt;
  }
  return frames * 1000.0 / rate;
}

}  // namespace

DeviceLatency WasapiBackend::Latency() {
  DeviceLatency latency;
  latency.renderMs = SideLatencyMs(render_);
  latency.captureMs = SideLatencyMs(capture_);
  return latency;
}

// What waits in the endpoint buffer (written but not yet played, or recorded but not yet
// read) plus the latency the platform reports past it. A side busy with its period is not
// waited for: nothing is reported, and the engine reports the buffer granted instead.
std::optional<double> WasapiBackend::SideLatencyMs(Stream& stream) {
  // Waiting here could hold the caller for as long as the engine's callback runs.
  std::unique_lock<std::recursive_mutex> lock(stream.mutex, std::try_to_lock);
  if (!lock) return std::nullopt;
  const std::optional<double> padding = PaddingMs(stream.side.client.get(), stream.format.sampleRate);
  if (!padding) return std::nullopt;
  // With 240 frames waiting at 48000 Hz (5 ms) and a platform latency of 10 ms the answer is 15
  // ms. An unknown platform latency counts as 0.
  return *padding + stream.streamLatencyMs.value_or(0.0);
}

// Runs with the render mutex held by ServeWorkItem. False means that the stream cannot go on and
// makes the caller request its close.
bool WasapiBackend::RenderPeriod() {
  if (timing_.Measures(render_.format.sampleRate)) {
    timing_.OnRenderPeriod(system_->PerformanceCounter(), system_->TickCount64(), render_.bufferFrames,
                           render_.format.sampleRate, modeName_, capture_.open);
  }
  // In exclusive mode each event hands over the whole buffer; in shared mode only the part already
  // played can be written.
  std::uint32_t frames = render_.bufferFrames;
  if (shareMode_ == ShareMode::Shared) {
    std::uint32_t padding = 0;
    if (Failed(render_.side.client->GetCurrentPadding(&padding))) return false;
    // A full buffer is no failure: nothing is written and the next event is awaited.
    if (padding >= render_.bufferFrames) return true;
    // With a buffer of 1056 frames and 480 still unplayed, 576 are requested.
    frames = render_.bufferFrames - padding;
  }
  std::uint8_t* data = nullptr;
  if (Status status = render_.side.renderService->GetBuffer(frames, &data); Failed(status)) {
    // A removed device is an ordinary way for a stream to end, so it closes without an error line;
    // other statuses are logged first.
    if (status != kAudClntDeviceInvalidated) {
      ErrorFromWorkItem(&RealtimeLogRecord::LabelAndText,
                        "WasapiBackend: IAudioRenderClient::GetBuffer failed, closing stream");
    }
    return false;
  }
  const auto callback = Callbacks().Render();
  const std::size_t bytes = static_cast<std::size_t>(frames) * render_.bytesPerFrame;
  if (callback && *callback) {
    (*callback)(data, frames, bytes);
  } else if (bytes > 0) {
    // With no callback set the buffer must still be filled, or the device would play whatever it
    // held. Zero bytes are silence in signed integer and float samples alike.
    std::memset(data, 0, bytes);
  }
  // Only a lost device ends the stream here; after any other status the next period is tried.
  return render_.side.renderService->ReleaseBuffer(frames, 0) != kAudClntDeviceInvalidated;
}

bool WasapiBackend::CaptureStep() {
  const auto callback = Callbacks().Capture();
  CaptureService& service = *capture_.side.captureService;
  auto deliver = [&](const std::uint8_t* data, std::uint32_t frames) {
    // With no callback the frames are dropped, yet the caller still releases the buffer so the
    // endpoint can go on recording. An empty buffer is a successful read with 0 frames and is not
    // passed on.
    if (callback && *callback && frames > 0) (*callback)(data, frames);
  };
  // In exclusive mode an event stands for one full buffer, so a single read is enough.
  if (shareMode_ == ShareMode::Exclusive) {
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    if (Failed(service.GetBuffer(&data, &frames, &flags))) return false;
    deliver(data, frames);
    service.ReleaseBuffer(frames);
    return true;
  }
  std::uint32_t packet = 0;
  if (Failed(service.GetNextPacketSize(&packet))) return false;
  // In shared mode several packets may be waiting after a late wake-up. All are read before the
  // next wait; leaving some behind would add lasting delay.
  while (packet != 0) {
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    if (Failed(service.GetBuffer(&data, &frames, &flags))) return false;
    deliver(data, frames);
    service.ReleaseBuffer(frames);
    if (Failed(service.GetNextPacketSize(&packet))) return false;
  }
  return true;
}
