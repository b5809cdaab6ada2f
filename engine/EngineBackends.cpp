// Backend switching, device resolution and device-change handling of the engine.

#include <chrono>
#include <utility>

#include "backends/NormalizeDeviceId.h"
#include "base/Log.h"
#include "engine/AudioEngineImpl.h"
#include "engine/JitterBufferSettings.h"
#include "engine/PersistedSettings.h"

namespace {

const char* const kDefaultBackendId = "audiograph";
const char* const kFallbackBackendId = "wasapi_exclusive";

std::string WantedId(const std::optional<DeviceChoice>& selection) {
  return selection ? selection->deviceId : std::string();
}

std::string Resolve(const std::string& wanted, const std::vector<AudioDeviceInfo>& devices) {
  if (devices.empty()) return wanted;
  for (const AudioDeviceInfo& device : devices) {
    if (!wanted.empty() && device.deviceId == wanted) return wanted;
  }
  for (const AudioDeviceInfo& device : devices) {
    if (device.isDefault) return device.deviceId;
  }
  return devices.front().deviceId;
}

// The page's (and the log's) words for a backend that cannot be built: the reason when
// the factory gave one, and another backend to choose.
std::string BuildFailureMessage(const std::string& id, const std::string& whyNot) {
  std::string message = "Failed to construct backend: " + id;
  if (whyNot.empty()) return message;
  const char* other = id == "wasapi_shared" ? "wasapi_exclusive" : "wasapi_shared";
  return message + " (" + whyNot + "). Choose another backend, such as \"" + other + "\".";
}

}  // namespace

void AudioEngine::Impl::LoadPersistedSettings() {
  std::string persisted = state_ != nullptr ? LoadBackendId(*state_, std::string()) : std::string();
  for (const std::string& ignored : storedBackendsIgnored_) {
    if (persisted == ignored) {
      Log(LogLevel::Info,
          "AudioEngine: not starting on the stored backend '" + persisted + "' (not wanted in this run)");
      persisted.clear();
    }
  }
  if (persisted.empty() && defaultBackend_) persisted = defaultBackend_();
  if (persisted.empty()) persisted = kDefaultBackendId;
  std::string whyNot;
  if (!SwitchBackend(persisted, &whyNot)) {
    // Expected where the system lacks the backend (AudioGraph on older or trimmed systems):
    // the fallback keeps the program working, so it is a warning, not an error.
    Log(LogLevel::Warn, "AudioEngine: failed to construct persisted backend '" + persisted + "' (" +
                            (whyNot.empty() ? std::string("driver uninstalled/unavailable?") : whyNot) +
                            "); falling back to wasapi_exclusive");
    // Without the fallback there is no backend at all: that loses every audio function.
    if (persisted == kFallbackBackendId || !SwitchBackend(kFallbackBackendId)) {
      Log(LogLevel::Error, "AudioEngine: failed to construct fallback backend 'wasapi_exclusive'");
    }
  }

  if (state_ != nullptr) {
    const PersistedSettings settings = ::LoadPersistedSettings(*state_);
    sampleRate_ = settings.sampleRate;
    playbackSelection_ = settings.playback;
    captureSelection_ = settings.capture;
    jitterBufferMs_ = settings.jitterBufferMs;
    adaptive_ = settings.adaptive;
  }

  ResolveDevices();
  // What the pages are told first is measured against the devices found at the start.
  if (backend_) serviceAvailable_ = backend_->ServiceAvailable();
  announcedDevices_ = renderDevices_;
  announcedDevices_->insert(announcedDevices_->end(), captureDevices_.begin(), captureDevices_.end());
}

bool AudioEngine::Impl::SwitchBackend(const std::string& id, std::string* whyNot) {
  const std::string current = backendId_.empty() ? "(none)" : backendId_;
  Log(LogLevel::Info, "AudioEngine: switching backend '" + current + "' -> '" + id + "'");
  BackendBuild build = factory_ ? factory_(id) : BackendBuild();
  std::unique_ptr<IAudioBackend> next = std::move(build.backend);
  if (!next) {
    // A refused choice, not a lost function: the current backend stays and works.
    Log(LogLevel::Warn, "AudioEngine: backend '" + id + "' could not be constructed" +
                            (build.whyNot.empty() ? std::string() : " (" + build.whyNot + ")") + "; staying on '" +
                            current + "'");
    if (whyNot != nullptr) *whyNot = build.whyNot;
    return false;
  }
  if (backend_) {
    Log(LogLevel::Info, "AudioEngine: stopping backend '" + current + "'");
    backend_->Disable();
    backend_.reset();
  }
  backend_ = std::move(next);
  removedDefaultHasSuccessor_.store(backend_->RemovedDefaultHasSuccessor());
  WireBackendCallbacks();
  backend_->Enable();
  backendId_ = id;
  Log(LogLevel::Info, "AudioEngine: backend '" + id + "' is now active");
  return true;
}

void AudioEngine::Impl::WireBackendCallbacks() {
  Impl* self = this;
  backend_->SetRenderCallback([self](std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) {
    self->playback_.Render(buffer, frames, bytes);
  });
  backend_->SetCaptureCallback([self](const std::uint8_t* data, std::uint32_t frames) {
    self->capture_.Capture(data, frames);
  });
  backend_->SetErrorCallback([self](const std::string& reason) { self->OnBackendClosed(reason); });
}

Result<BackendSelected> AudioEngine::Impl::SelectBackend(const std::string& id) {
  bool known = false;
  for (const BackendDescriptor& descriptor : registry_) known = known || descriptor.id == id;
  if (!known) return Fail(ErrorCode::InvalidArgs, "Unknown backend id: " + id);

  if (id == backendId_ && backend_) {
    Log(LogLevel::Info, "AudioEngine: backend '" + id + "' already active; select_backend is a no-op");
    return BackendSelected{id};
  }

  const bool wasOpen = flags_.playbackOpen.load();
  const StreamRequest remembered = currentRequest_;
  if (wasOpen || flags_.captureOpen.load()) CloseStream("client_request");

  std::string whyNot;
  if (!SwitchBackend(id, &whyNot)) {
    if (wasOpen) EmitEvent(AudioClosedEvent{"reopen_failed", ErrorCode::InternalError});
    return Fail(ErrorCode::InternalError, BuildFailureMessage(id, whyNot));
  }
  if (state_ != nullptr) StoreBackendId(*state_, id);
  ResolveDevices();
  EmitStateChanged();
  if (wasOpen) ReopenStream(WithResolvedDevices(remembered));
  // The page hears of the new backend's service (when it is down) and of its devices.
  CheckService(true);
  announcedDevices_.reset();
  AnnounceDevices(true);
  return BackendSelected{id};
}

bool AudioEngine::Impl::ResolveDevices() {
  if (!backend_) return false;
  const std::vector<AudioDeviceInfo> renderDevices = backend_->ListRenderDevices();
  const std::vector<AudioDeviceInfo> captureDevices = backend_->ListCaptureDevices();
  std::string playback = Resolve(WantedId(playbackSelection_), renderDevices);
  std::string capture = Resolve(WantedId(captureSelection_), captureDevices);
  const bool changed = playback != resolvedPlaybackId_ || capture != resolvedCaptureId_;
  resolvedPlaybackId_ = std::move(playback);
  resolvedCaptureId_ = std::move(capture);
  renderDevices_ = renderDevices;
  captureDevices_ = captureDevices;
  return changed;
}

void AudioEngine::Impl::NotifyDevicesChanged() {
  if (devicesChangedPending_.exchange(true)) return;
  Post([this] { DevicesChanged(); });
}

namespace {

// Whether `next` puts a stream on other devices than `current` has.
bool MovesStream(const StreamRequest& current, const StreamRequest& next) {
  if (NormalizeDeviceId(current.playbackDeviceId) != NormalizeDeviceId(next.playbackDeviceId)) return true;
  const auto normalized = [](const std::optional<std::string>& id) {
    return id ? std::optional<std::string>(NormalizeDeviceId(*id)) : std::nullopt;
  };
  return normalized(current.captureDeviceId) != normalized(next.captureDeviceId);
}

bool Listed(const std::string& id, const std::vector<AudioDeviceInfo>& devices) {
  const std::string wanted = NormalizeDeviceId(id);
  for (const AudioDeviceInfo& device : devices) {
    if (device.deviceId == wanted) return true;
  }
  return false;
}

}  // namespace

void AudioEngine::Impl::DevicesChanged() {
  // Cleared first: a notice arriving while this pass runs queues another one.
  devicesChangedPending_.store(false);
  if (!backend_) return;
  // While the service is away there is nothing to resolve against: the devices the
  // engine chose stay chosen for its return, and the pages hear of an empty list.
  if (CheckService() && ResolveDevices()) {
    Log(LogLevel::Info,
        "AudioEngine: devices changed -- playback '" + resolvedPlaybackId_ + "', capture '" + resolvedCaptureId_ + "'");
    EmitStateChanged();
    if (flags_.playbackOpen.load()) {
      // Only the directions that follow the default move; a device the page chose stays.
      const StreamRequest next = WithFollowedDevices(currentRequest_);
      if (MovesStream(currentRequest_, next)) ReopenStream(next);
    }
  }
  AnnounceDevices(false);
}

bool AudioEngine::Impl::CheckService(bool announceDown) {
  const bool available = backend_->ServiceAvailable();
  const bool changed = available != serviceAvailable_;
  serviceAvailable_ = available;
  if (changed || (announceDown && !available)) {
    Log(available ? LogLevel::Info : LogLevel::Warn,
        "AudioEngine: the sound service of backend '" + backendId_ + "' is " + (available ? "back" : "unavailable"));
    EmitEvent(AudioServiceEvent{backendId_, available});
  }
  return available;
}

void AudioEngine::Impl::AnnounceDevices(bool now) {
  std::vector<AudioDeviceInfo> devices;
  if (serviceAvailable_) {
    devices = renderDevices_;
    devices.insert(devices.end(), captureDevices_.begin(), captureDevices_.end());
  }
  if (announcedDevices_ && *announcedDevices_ == devices) return;
  const auto clock = std::chrono::steady_clock::now();
  if (!now && clock - lastAnnounce_ < kDevicesAnnounceInterval) {
    announceDue_ = lastAnnounce_ + kDevicesAnnounceInterval;
    return;
  }
  announceDue_.reset();
  lastAnnounce_ = clock;
  announcedDevices_ = devices;
  EmitEvent(DevicesChangedEvent{backendId_, std::move(devices)});
}

void AudioEngine::Impl::FollowAfterDeviceLoss(const std::string& reason) {
  // A stream opened meanwhile is the page's own; the lost one's close is still its news.
  if (!flags_.playbackOpen.load() && backend_ && serviceAvailable_) {
    ResolveDevices();
    const StreamRequest next = WithFollowedDevices(currentRequest_);
    const bool onListedDevices = Listed(next.playbackDeviceId, renderDevices_) &&
                                 (!next.captureDeviceId || Listed(*next.captureDeviceId, captureDevices_));
    // A lost device the page chose itself is not replaced: the stream ends.
    if (onListedDevices && MovesStream(currentRequest_, next)) {
      Log(LogLevel::Info, "AudioEngine: a default device in use went away -- following the new default: playback '" +
                              next.playbackDeviceId + "', capture '" + next.captureDeviceId.value_or("") + "'");
      EmitStateChanged();
      ReopenStream(next);
      return;
    }
  }
  EmitEvent(AudioClosedEvent{reason, std::nullopt});
}

BackendList AudioEngine::Impl::ListAudioBackends() const { return BackendList{registry_, backendId_}; }

Result<std::vector<AudioDeviceInfo>> AudioEngine::Impl::ListAudioDevices() {
  if (!backend_) return Fail(ErrorCode::InternalError, "No audio backend selected.");
  if (!backend_->ServiceAvailable()) return Fail(ErrorCode::AudioServiceUnavailable, kAudioServiceUnavailableMessage);
  std::vector<AudioDeviceInfo> devices = backend_->ListRenderDevices();
  for (AudioDeviceInfo& device : backend_->ListCaptureDevices()) devices.push_back(std::move(device));
  return devices;
}
