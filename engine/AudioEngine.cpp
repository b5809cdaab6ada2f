/*
 * Turns the public calls into commands for one engine thread and runs that thread's loop. Start
 * restores the settings, then launches the event queue and the worker; Stop takes the worker down
 * first and the event queue last. Calls that touch settings or open and close streams travel
 * through Call or Post as closures and run one after another, so the settings they share need no
 * lock. Audio data, mute, levels and sidetone keying skip that queue and run on the caller's
 * thread, so they do not wait behind a slow command.
 */
#include "engine/AudioEngine.h"

#include <utility>

#include "base/Log.h"
#include "engine/AudioEngineImpl.h"

EngineError Fail(ErrorCode code, const std::string& message) {
  Log(LogLevel::Warn, std::string("AudioEngine: ") + ErrorCodeName(code) + ": " + message);
  return EngineError{code, message};
}

// ---------------------------------------------------------------- Impl: threads and queues

AudioEngine::Impl::Impl(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry)
    : state_(state), factory_(std::move(factory)), registry_(std::move(registry)) {}

// The thread must be joined before the members go: playback_ and capture_ are declared after
// worker_, so they would be destroyed first, under a loop that may still use them.
AudioEngine::Impl::~Impl() { Stop(); }

void AudioEngine::Impl::Start(const AudioEngine::StateDescriber& describeState) {
  // Runs on the caller's thread, which may touch the engine-thread-only settings just because the
  // worker has not started yet.
  LoadPersistedSettings();
  if (describeState) Log(LogLevel::Info, "AudioEngine: startup state -- " + describeState(StateObject()));
  events_.Start();
  worker_.Start([this] { EngineThreadMain(); }, "engine-cmd");
}

void AudioEngine::Impl::Stop() {
  worker_.RequestStop();
  worker_.Join();
  // The join above leaves no engine thread that could still use backend_. The reset leaves it
  // null, so a second pass, as when the destructor follows an explicit Stop, skips this block.
  if (backend_) {
    backend_->Disable();
    backend_.reset();
  }
  // Last, so that the "shutdown" close made as the worker ends still finds the event queue
  // running.
  events_.Stop();
}

void AudioEngine::Impl::Post(std::function<void()> work) { worker_.Post(std::move(work)); }

void AudioEngine::Impl::EngineThreadMain() {
  // Once stop is asked for, nothing queued runs any more: its callers get no reply.
  for (;;) {
    // Work arriving before the deadline leaves announceDue_ set: with a deadline 250 ms away and a
    // command after 100 ms, the command is drained and the next wait still aims at the same
    // moment.
    if (announceDue_) {
      const WorkerThread::Wake wake = worker_.WaitForWorkUntil(*announceDue_);
      if (wake == WorkerThread::Wake::Stop || worker_.StopRequested()) break;
      if (wake == WorkerThread::Wake::Deadline) {
        // A device change held back by the announcement interval: a fresh pass tells it.
        announceDue_.reset();
        DevicesChanged();
        continue;
      }
    } else if (!worker_.WaitForWork() || worker_.StopRequested()) {
      break;
    }
    worker_.DrainCommands();
  }
  worker_.DiscardCommands();
  // Closed here because currentRequest_ belongs to this thread, and before Stop disables the
  // backend. Either direction being open is enough.
  if (flags_.playbackOpen.load() || flags_.captureOpen.load()) CloseStream("shutdown");
}

void AudioEngine::Impl::EmitEvent(EngineEvent event) { events_.Emit(std::move(event)); }

// The state is captured here, on the calling thread, so the event thread gets a finished value and
// need not read the engine's fields.
void AudioEngine::Impl::EmitStateChanged() { EmitEvent(StateChangedEvent{StateObject()}); }

// ---------------------------------------------------------------- public shell

AudioEngine::AudioEngine(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry)
    : impl_(std::make_unique<Impl>(state, std::move(factory), std::move(registry))) {}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
AudioEngine::~AudioEngine() = default;

void AudioEngine::SetEventSink(EventSink sink) { impl_->events_.SetSink(std::move(sink)); }

void AudioEngine::Start(const StateDescriber& describeState) { impl_->Start(describeState); }

void AudioEngine::SetDefaultBackend(std::function<std::string()> choose, std::vector<std::string> storedIgnored) {
  // Plain stores without a lock, hence the rule that this comes before Start.
  impl_->defaultBackend_ = std::move(choose);
  impl_->storedBackendsIgnored_ = std::move(storedIgnored);
}

void AudioEngine::Stop() { impl_->Stop(); }

Result<BackendList> AudioEngine::ListAudioBackends() {
  return impl_->Call<BackendList>([impl = impl_.get()]() -> Result<BackendList> { return impl->ListAudioBackends(); });
}

Result<BackendSelected> AudioEngine::SelectBackend(const std::string& backendId) {
  // backendId is captured by value: after a timeout the command still runs, when the caller's
  // string may be gone. The other commands copy their arguments for the same reason.
  return impl_->Call<BackendSelected>([impl = impl_.get(), backendId] { return impl->SelectBackend(backendId); });
}

Result<std::vector<AudioDeviceInfo>> AudioEngine::ListAudioDevices() {
  return impl_->Call<std::vector<AudioDeviceInfo>>([impl = impl_.get()] { return impl->ListAudioDevices(); });
}

Result<StreamOpened> AudioEngine::OpenAudio(const StreamRequest& request) {
  // The mute flags are cleared inside the command, so a stream that is still playing keeps its
  // mute while this request waits in the queue.
  return impl_->Call<StreamOpened>([impl = impl_.get(), request] {
    // Every new stream starts unmuted.
    impl->flags_.playbackMuted.store(false);
    impl->flags_.captureMuted.store(false);
    return impl->OpenStream(request);
  });
}

Result<Done> AudioEngine::CloseAudio() {
  return impl_->Call<Done>([impl = impl_.get()] { return impl->CloseStream("client_request"); });
}

void AudioEngine::ClientDisconnected() {
  impl_->Post([impl = impl_.get()] { impl->CloseStream("client_disconnected"); });
}

Result<EngineState> AudioEngine::GetState() {
  return impl_->Call<EngineState>([impl = impl_.get()]() -> Result<EngineState> { return impl->StateObject(); });
}

Result<JitterBufferSetting> AudioEngine::SetJitterBuffer(std::uint32_t jitterBufferMs) {
  return impl_->Call<JitterBufferSetting>([impl = impl_.get(), jitterBufferMs] {
    return impl->SetJitterBuffer(jitterBufferMs, AdaptiveJitterBufferConfig{});
  });
}

Result<JitterBufferSetting> AudioEngine::SetAdaptiveJitterBuffer(std::uint32_t minMs, std::uint32_t maxMs) {
  return impl_->Call<JitterBufferSetting>([impl = impl_.get(), minMs, maxMs] {
    // Fixed and adaptive modes share one handler: limits of 40 and 200 arrive as a fixed value of
    // 0 with {40, 200, true}, while the fixed call passes its value with a default config.
    return impl->SetJitterBuffer(0, AdaptiveJitterBufferConfig{minMs, maxMs, true});
  });
}

Result<PlaybackStats> AudioEngine::GetPlaybackStats() {
  return impl_->Call<PlaybackStats>([impl = impl_.get()]() -> Result<PlaybackStats> {
    return impl->GetPlaybackStats();
  });
}

Result<DecoderStats> AudioEngine::GetDecoderStats() {
  return impl_->Call<DecoderStats>([impl = impl_.get()]() -> Result<DecoderStats> { return impl->GetDecoderStats(); });
}

Result<EngineState> AudioEngine::SelectDevices(const DeviceSelection& selection) {
  return impl_->Call<EngineState>([impl = impl_.get(), selection] { return impl->SelectDevices(selection); });
}

void AudioEngine::NotifyDevicesChanged() { impl_->NotifyDevicesChanged(); }

MuteState AudioEngine::SetMute(std::optional<bool> playback, std::optional<bool> capture) {
  return impl_->SetMute(playback, capture);
}

bool AudioEngine::PushPlaybackData(const std::uint8_t* data, std::size_t length) {
  return impl_->playback_.Push(data, length);
}

bool AudioEngine::TryPushPlaybackData(const std::uint8_t* data, std::size_t length) {
  return impl_->playback_.TryPush(data, length);
}

std::size_t AudioEngine::ReadCaptureData(std::uint8_t* buffer, std::size_t maxBytes) {
  return impl_->capture_.Read(buffer, maxBytes);
}

void AudioEngine::SetCaptureListener(CaptureListener* listener) { impl_->capture_.SetListener(listener); }

void AudioEngine::SetCaptureForwarding(bool on) { impl_->flags_.captureForwarding.store(on); }

void AudioEngine::KeySidetone(bool gate, double toneHz, double levelPercent) {
  // Straight to the generator, not through the command queue: keying must not wait.
  SidetoneGenerator& sidetone = impl_->playback_.Sidetone();
  // Tone and level are set before the key, so a press starts with the values sent along with it
  // and not those of the previous one.
  sidetone.SetTone(SidetoneGenerator::ClampToneHz(toneHz), SidetoneGenerator::ClampLevelPercent(levelPercent));
  sidetone.Key(gate, SidetoneGenerator::MonotonicNowNs());
}

LevelsSnapshot AudioEngine::GetLevels() { return impl_->GetLevels(); }
