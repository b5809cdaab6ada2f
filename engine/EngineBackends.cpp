// Backend switching, device resolution and device-change handling of the engine.

#include <utility>

#include "base/Log.h"
#include "backends/NormalizeDeviceId.h"
#include "engine/AudioEngineImpl.h"
#include "engine/EngineReplies.h"
#include "state/StateManager.h"
#include "engine/JitterBufferSettings.h"

namespace {

const char* const kDefaultBackendId = "audiograph";
const char* const kFallbackBackendId = "wasapi_exclusive";

// A stored selection is kept only if it is an object with a string "deviceId",
// which is then brought to the endpoint-id form every backend uses.
nlohmann::json ReadSelection(StateManager& state, const std::string& key) {
  nlohmann::json value = state.Get<nlohmann::json>(key, nullptr);
  if (!value.is_object()) return nullptr;
  auto it = value.find("deviceId");
  if (it == value.end() || !it->is_string()) return nullptr;
  value["deviceId"] = NormalizeDeviceId(it->get<std::string>());
  return value;
}

// A member of a stored object read like the store reads unsigned values: any number
// converts (fractions dropped), a bool gives 0 or 1, anything else the default.
std::uint32_t StateValue(const nlohmann::json& object, const char* key, std::uint32_t defaultValue) {
  auto it = object.find(key);
  if (it == object.end()) return defaultValue;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<std::uint32_t>(it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d > -9.0e18 && d < 9.0e18)) return defaultValue;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return defaultValue;
}

std::string WantedId(const nlohmann::json& selection) {
  if (!selection.is_object()) return {};
  auto it = selection.find("deviceId");
  if (it == selection.end() || !it->is_string()) return {};
  return it->get<std::string>();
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

}  // namespace

void AudioEngine::Impl::LoadPersistedSettings() {
  const std::string persisted =
      state_ != nullptr ? state_->Get<std::string>("lastBackendId", kDefaultBackendId) : kDefaultBackendId;
  if (!SwitchBackend(persisted)) {
    Log(LogLevel::Error, "AudioEngine: failed to construct persisted backend '" + persisted +
                     "' (driver uninstalled/unavailable?); falling back to wasapi_exclusive");
    if (persisted != kFallbackBackendId && !SwitchBackend(kFallbackBackendId)) {
      Log(LogLevel::Error, "AudioEngine: failed to construct fallback backend 'wasapi_exclusive'");
    }
  }

  if (state_ != nullptr) {
    sampleRate_ = state_->Get<std::uint32_t>("lastSampleRate", 48000);
    playbackSelection_ = ReadSelection(*state_, "lastPlayback");
    captureSelection_ = ReadSelection(*state_, "lastCapture");
    jitterBufferMs_ = state_->Get<std::uint32_t>("lastJitterBufferMs", kDefaultJitterBufferMs);
    const nlohmann::json adaptive = state_->Get<nlohmann::json>("lastAdaptiveJitterBuffer", nullptr);
    if (adaptive.is_object()) {
      adaptive_.minMs = StateValue(adaptive, "minMs", kDefaultAdaptiveMinMs);
      adaptive_.maxMs = StateValue(adaptive, "maxMs", kDefaultAdaptiveMaxMs);
      adaptive_.enabled = true;
    } else {
      adaptive_.enabled = false;
    }
  }

  ResolveDevices();
}

bool AudioEngine::Impl::SwitchBackend(const std::string& id) {
  const std::string current = backendId_.empty() ? "(none)" : backendId_;
  Log(LogLevel::Info, "AudioEngine: switching backend '" + current + "' -> '" + id + "'");
  std::unique_ptr<IAudioBackend> next = factory_ ? factory_(id) : nullptr;
  if (!next) {
    Log(LogLevel::Error, "AudioEngine: backend '" + id + "' could not be constructed; staying on '" + current + "'");
    return false;
  }
  if (backend_) {
    Log(LogLevel::Info, "AudioEngine: stopping backend '" + current + "'");
    backend_->Disable();
    backend_.reset();
  }
  backend_ = std::move(next);
  WireBackendCallbacks();
  backend_->Enable();
  backendId_ = id;
  Log(LogLevel::Info, "AudioEngine: backend '" + id + "' is now active");
  return true;
}

void AudioEngine::Impl::WireBackendCallbacks() {
  Impl* self = this;
  backend_->SetRenderCallback(
      [self](std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) { self->playback_.Render(buffer, frames, bytes); });
  backend_->SetCaptureCallback(
      [self](const std::uint8_t* data, std::uint32_t frames) { self->capture_.Capture(data, frames); });
  backend_->SetErrorCallback([self](const std::string& reason) { self->OnBackendClosed(reason); });
}

nlohmann::json AudioEngine::Impl::SelectBackend(const std::string& id) {
  bool known = false;
  for (const BackendDescriptor& descriptor : registry_) known = known || descriptor.id == id;
  if (!known) return MakeError("INVALID_ARGS", "Unknown backend id: " + id);

  if (id == backendId_ && backend_) {
    Log(LogLevel::Info, "AudioEngine: backend '" + id + "' already active; select_backend is a no-op");
    return nlohmann::json{{"status", "ok"}, {"backend", id}};
  }

  const bool wasOpen = flags_.playbackOpen.load();
  const StreamRequest remembered = currentRequest_;
  if (wasOpen || flags_.captureOpen.load()) CloseStream("client_request");

  if (!SwitchBackend(id)) {
    if (wasOpen) EmitEvent("audio_closed", nlohmann::json{{"reason", "reopen_failed"}, {"code", "INTERNAL_ERROR"}});
    return MakeError("INTERNAL_ERROR", "Failed to construct backend: " + id);
  }
  if (state_ != nullptr) state_->Set<std::string>("lastBackendId", id);
  ResolveDevices();
  EmitEvent("state_changed", nlohmann::json{{"state", StateObject()}});
  if (wasOpen) ReopenStream(WithResolvedDevices(remembered));
  return nlohmann::json{{"status", "ok"}, {"backend", id}};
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
  return changed;
}

void AudioEngine::Impl::NotifyDevicesChanged() {
  if (devicesChangedPending_.exchange(true)) return;
  auto command = std::make_shared<EngineCommand>();
  command->type = EngineCommandType::DevicesChanged;
  Post(std::move(command));
}

void AudioEngine::Impl::DevicesChanged() {
  // Cleared first: a notice arriving while this pass runs queues another one.
  devicesChangedPending_.store(false);
  if (!ResolveDevices()) return;
  Log(LogLevel::Info, "AudioEngine: devices changed -- playback '" + resolvedPlaybackId_ + "', capture '" +
                  resolvedCaptureId_ + "'");
  EmitEvent("state_changed", nlohmann::json{{"state", StateObject()}});
  if (!flags_.playbackOpen.load()) return;

  const StreamRequest next = WithResolvedDevices(currentRequest_);
  bool reopen = NormalizeDeviceId(currentRequest_.playbackDeviceId) != next.playbackDeviceId;
  if (!reopen) {
    const std::optional<std::string> current =
        currentRequest_.captureDeviceId ? std::optional<std::string>(NormalizeDeviceId(*currentRequest_.captureDeviceId))
                                        : std::nullopt;
    reopen = current != next.captureDeviceId;
  }
  if (reopen) ReopenStream(next);
}

nlohmann::json AudioEngine::Impl::ListAudioBackends() const {
  nlohmann::json backends = nlohmann::json::array();
  for (const BackendDescriptor& descriptor : registry_) {
    backends.push_back(nlohmann::json{{"id", descriptor.id}, {"name", descriptor.displayName}});
  }
  return nlohmann::json{{"status", "ok"}, {"backends", std::move(backends)}, {"current", backendId_}};
}

nlohmann::json AudioEngine::Impl::ListAudioDevices() {
  if (!backend_) return MakeError("INTERNAL_ERROR", "No audio backend selected.");
  nlohmann::json devices = nlohmann::json::array();
  for (const AudioDeviceInfo& device : backend_->ListRenderDevices()) devices.push_back(DeviceObject(device));
  for (const AudioDeviceInfo& device : backend_->ListCaptureDevices()) devices.push_back(DeviceObject(device));
  return nlohmann::json{{"status", "ok"}, {"devices", std::move(devices)}};
}
