#include "engine/AudioEngine.h"

#include <algorithm>

#include <chrono>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/ThreadName.h"
#include "engine/AudioEngineImpl.h"
#include "engine/EngineReplies.h"

namespace {
constexpr std::chrono::milliseconds kReplyTimeout{5000};

std::shared_ptr<EngineCommand> NewCommand(EngineCommandType type) {
  auto command = std::make_shared<EngineCommand>();
  command->type = type;
  return command;
}
}  // namespace

// ---------------------------------------------------------------- Impl: threads and queues

AudioEngine::Impl::Impl(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry)
    : state_(state), factory_(std::move(factory)), registry_(std::move(registry)) {}

AudioEngine::Impl::~Impl() { Stop(); }

void AudioEngine::Impl::Start() {
  LoadPersistedSettings();
  Log(LogLevel::Info, "AudioEngine: startup state -- " + StateObject().dump());
  events_.Start();
  engineThread_ = std::thread([this] { EngineThreadMain(); });
}

void AudioEngine::Impl::Stop() {
  commands_.SignalStop();
  if (engineThread_.joinable()) engineThread_.join();
  if (backend_) {
    backend_->Disable();
    backend_.reset();
  }
  events_.Stop();
}

nlohmann::json AudioEngine::Impl::PostAndWait(std::shared_ptr<EngineCommand> command) {
  command->done = std::make_unique<CompletionSignal>();
  // The queue keeps its own reference: a late reply lands in a command that is still alive.
  std::shared_ptr<EngineCommand> keep = command;
  commands_.Push(std::move(command));
  if (keep->done->WaitFor(kReplyTimeout)) return keep->reply;
  return MakeError("ENGINE_TIMEOUT", "Audio engine did not respond in time.");
}

void AudioEngine::Impl::Post(std::shared_ptr<EngineCommand> command) { commands_.Push(std::move(command)); }

void AudioEngine::Impl::EngineThreadMain() {
  SetCurrentThreadName("engine-cmd");
  while (commands_.WaitForWake() == CommandQueue::Wake::Work) {
    while (std::shared_ptr<EngineCommand> command = commands_.Pop()) {
      if (command->type == EngineCommandType::OpenAudio) {
        // Every new stream starts unmuted.
        flags_.playbackMuted.store(false);
        flags_.captureMuted.store(false);
      }
      nlohmann::json reply;
      try {
        reply = Handle(*command);
      } catch (const std::exception& e) {
        reply = MakeError("INTERNAL_ERROR", e.what());
      }
      command->reply = std::move(reply);
      if (command->done) command->done->Signal();
    }
  }
  if (flags_.playbackOpen.load() || flags_.captureOpen.load()) CloseStream("shutdown");
}

nlohmann::json AudioEngine::Impl::Handle(EngineCommand& command) {
  switch (command.type) {
    case EngineCommandType::ListAudioBackends:
      return ListAudioBackends();
    case EngineCommandType::SelectBackend:
      return SelectBackend(command.backendId);
    case EngineCommandType::ListAudioDevices:
      return ListAudioDevices();
    case EngineCommandType::OpenAudio:
      return OpenStream(command.request);
    case EngineCommandType::CloseAudio:
      return CloseStream("client_request");
    case EngineCommandType::ClientDisconnected:
      CloseStream("client_disconnected");
      return nullptr;
    case EngineCommandType::GetState:
      return StateObject();
    case EngineCommandType::SetJitterBuffer:
      return SetJitterBuffer(command.jitterBufferMs, command.adaptive);
    case EngineCommandType::GetPlaybackStats:
      return PlaybackStats();
    case EngineCommandType::GetDecoderStats:
      return DecoderStats();
    case EngineCommandType::SelectDevices:
      return SelectDevices(command.selection);
    case EngineCommandType::DevicesChanged:
      DevicesChanged();
      return nullptr;
  }
  return MakeError("INTERNAL_ERROR", "Unknown engine command.");
}

void AudioEngine::Impl::EmitEvent(const std::string& name, nlohmann::json payload) {
  events_.Emit(name, std::move(payload));
}

// ---------------------------------------------------------------- public shell

AudioEngine::AudioEngine(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry)
    : impl_(std::make_unique<Impl>(state, std::move(factory), std::move(registry))) {}

AudioEngine::~AudioEngine() = default;

void AudioEngine::SetEventSink(EventSink sink) { impl_->events_.SetSink(std::move(sink)); }

void AudioEngine::Start() { impl_->Start(); }

void AudioEngine::Stop() { impl_->Stop(); }

nlohmann::json AudioEngine::ListAudioBackends() {
  return impl_->PostAndWait(NewCommand(EngineCommandType::ListAudioBackends));
}

nlohmann::json AudioEngine::SelectBackend(const std::string& backendId) {
  auto command = NewCommand(EngineCommandType::SelectBackend);
  command->backendId = backendId;
  return impl_->PostAndWait(std::move(command));
}

nlohmann::json AudioEngine::ListAudioDevices() {
  return impl_->PostAndWait(NewCommand(EngineCommandType::ListAudioDevices));
}

nlohmann::json AudioEngine::OpenAudio(const StreamRequest& request) {
  auto command = NewCommand(EngineCommandType::OpenAudio);
  command->request = request;
  return impl_->PostAndWait(std::move(command));
}

nlohmann::json AudioEngine::CloseAudio() { return impl_->PostAndWait(NewCommand(EngineCommandType::CloseAudio)); }

void AudioEngine::ClientDisconnected() { impl_->Post(NewCommand(EngineCommandType::ClientDisconnected)); }

nlohmann::json AudioEngine::GetState() { return impl_->PostAndWait(NewCommand(EngineCommandType::GetState)); }

nlohmann::json AudioEngine::SetJitterBuffer(std::uint32_t jitterBufferMs) {
  auto command = NewCommand(EngineCommandType::SetJitterBuffer);
  command->jitterBufferMs = jitterBufferMs;
  command->adaptive.enabled = false;
  return impl_->PostAndWait(std::move(command));
}

nlohmann::json AudioEngine::SetAdaptiveJitterBuffer(std::uint32_t minMs, std::uint32_t maxMs) {
  auto command = NewCommand(EngineCommandType::SetJitterBuffer);
  command->jitterBufferMs = 0;
  command->adaptive = AdaptiveJitterBufferConfig{minMs, maxMs, true};
  return impl_->PostAndWait(std::move(command));
}

nlohmann::json AudioEngine::GetPlaybackStats() {
  return impl_->PostAndWait(NewCommand(EngineCommandType::GetPlaybackStats));
}

nlohmann::json AudioEngine::GetDecoderStats() {
  return impl_->PostAndWait(NewCommand(EngineCommandType::GetDecoderStats));
}

nlohmann::json AudioEngine::SelectDevices(const DeviceSelection& selection) {
  auto command = NewCommand(EngineCommandType::SelectDevices);
  command->selection = selection;
  return impl_->PostAndWait(std::move(command));
}

void AudioEngine::NotifyDevicesChanged() { impl_->NotifyDevicesChanged(); }

nlohmann::json AudioEngine::SetMute(std::optional<bool> playback, std::optional<bool> capture) {
  return impl_->SetMute(playback, capture);
}

bool AudioEngine::PushPlaybackData(const std::uint8_t* data, std::size_t length) {
  return impl_->playback_.Push(data, length);
}

std::size_t AudioEngine::ReadCaptureData(std::uint8_t* buffer, std::size_t maxBytes) {
  return impl_->capture_.Read(buffer, maxBytes);
}

std::uint32_t AudioEngine::CaptureSignal() const { return impl_->capture_.Signal(); }

void AudioEngine::WaitForCapture(std::uint32_t seen) const { impl_->capture_.WaitWhile(seen); }

void AudioEngine::WakeCaptureReaders() { impl_->capture_.WakeReaders(); }

void AudioEngine::SetCaptureForwarding(bool on) { impl_->flags_.captureForwarding.store(on); }

void AudioEngine::KeySidetone(bool gate, double toneHz, double levelPercent) {
  // Straight to the generator, not through the command queue: keying must not wait.
  SidetoneGenerator& sidetone = impl_->playback_.Sidetone();
  sidetone.SetTone(SidetoneGenerator::ClampToneHz(toneHz), SidetoneGenerator::ClampLevelPercent(levelPercent));
  sidetone.Key(gate, SidetoneGenerator::MonotonicNowNs());
}

nlohmann::json AudioEngine::GetLevels() { return impl_->GetLevels(); }
