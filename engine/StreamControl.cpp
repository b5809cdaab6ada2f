// Stream open and close, device selection, jitter-buffer changes and mute.

#include <chrono>
#include <cstdio>
#include <utility>

#include "backends/NormalizeDeviceId.h"
#include "base/AddressWait.h"
#include "base/Log.h"
#include "engine/AudioEngineImpl.h"
#include "engine/JitterBufferSettings.h"
#include "engine/PersistedSettings.h"
#include "engine/StreamFormat.h"

namespace {

// Upper bound on how long CloseStream can block on the fade. It is measured against one fixed
// deadline, so early wake-ups do not extend it.
constexpr std::chrono::milliseconds kCloseFadeWait{100};

// Formats with six decimals, so 10.0 becomes "10.000000". snprintf cuts off text that does not fit
// the 64 bytes, so even a huge value cannot overrun the buffer.
std::string FormatPeriodMs(double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", ms);
  return text;
}

}  // namespace

// Brackets OpenStreamNow with opening_, so that a close the backend reports meanwhile is parked in
// heldBackendClose_ and replayed afterwards. Handled at once, it could lower the flags before
// OpenStreamNow raises them, leaving a dead stream marked as open.
Result<StreamOpened> AudioEngine::Impl::OpenStream(const StreamRequest& request) {
  {
    std::lock_guard<std::mutex> lock(backendCloseMutex_);
    opening_ = true;
    heldBackendClose_.reset();
  }
  Result<StreamOpened> reply = OpenStreamNow(request);
  std::optional<std::string> held;
  {
    // Ending the opening phase and taking the parked reason under one lock leaves no gap: an
    // earlier close is in held, and a later one finds opening_ false and is handled directly.
    std::lock_guard<std::mutex> lock(backendCloseMutex_);
    opening_ = false;
    held.swap(heldBackendClose_);
  }
  // A close for a stream that never opened has nothing to close and nobody to tell.
  if (held && reply.ok()) OnBackendClosed(*held);
  // A replayed close does not change the reply. The caller still gets the successful open,
  // although the stream has been marked closed by then.
  return reply;
}

// The backend has already closed its streams; only the engine's side is left.
void AudioEngine::Impl::OnBackendClosed(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(backendCloseMutex_);
    if (opening_) {
      // A second close during the same open overwrites the first, so the last reported reason is
      // the one replayed.
      heldBackendClose_ = reason;
      return;
    }
  }
  const bool follows =
      removedDefaultHasSuccessor_.load() && (streamFollowsPlayback_.load() || streamFollowsCapture_.load());
  // With both open flags down, a following CloseStream returns early and does not close the
  // backend a second time.
  MarkStreamClosed();
  // A default device that went away may have a successor; the engine thread looks.
  if (reason == "device_invalidated" && follows) {
    // The reason is captured by value because the task can run after the caller's string is gone.
    // This path returns without emitting AudioClosedEvent.
    Post([this, reason] { FollowAfterDeviceLoss(reason); });
    return;
  }
  EmitEvent(AudioClosedEvent{reason, std::nullopt});
}

// Does the actual open, in an order that matters: validate, close the old stream, reset the
// sidetone, open the backend, prepare both directions, raise the flags, then record settings and
// emit events. A refusal before CloseStream leaves the current stream playing; a failure after it
// leaves no stream open.
Result<StreamOpened> AudioEngine::Impl::OpenStreamNow(const StreamRequest& request) {
  if (!backend_) return Fail(ErrorCode::InternalError, "No audio backend selected.");
  if (AdaptiveJitterBufferNeedsOpus(request.adaptiveJitterBuffer.enabled, request.codec == Codec::Opus)) {
    return Fail(ErrorCode::InvalidArgs, kAdaptiveNeedsOpusMessage);
  }

  // The result can be ignored, since CloseStream fails only for "client_request". With this reason
  // it emits no closed event either.
  CloseStream("replaced");

  OpenAudioConfig config;
  config.renderDeviceId = request.playbackDeviceId;
  config.captureDeviceId = request.captureDeviceId;
  config.sampleRate = request.sampleRate;
  config.renderChannels = request.playbackChannels;
  config.captureChannels = request.captureChannels;
  config.periodMultiplier = 1.0;

  const std::string captureText =
      request.captureDeviceId ? "'" + *request.captureDeviceId + "' " + std::to_string(request.captureChannels) + "ch"
                              : std::string("(none)");
  Log(LogLevel::Info, "AudioEngine: open_audio on backend '" + backendId_ + "' -- stream " +
                          std::to_string(request.sampleRate) + "Hz, playback '" + request.playbackDeviceId + "' " +
                          std::to_string(request.playbackChannels) + "ch " + CodecName(request.codec) + ", capture " +
                          captureText);

  // The generator's Reset rewrites render-thread fields that have no synchronisation, so it has to
  // run here, after the old stream has stopped and before the backend starts a new one.
  ResetSidetone();

  const OpenAudioResult result = backend_->Open(config);
  if (!result.ok) return Fail(result.errorCode, result.errorMessage);

  // Capture is judged by what the backend reports as open, not by what was requested. The backend
  // must be closed here directly: the open flags are still down, so CloseStream would return
  // without touching it.
  if (!IsReadableFormat(result.renderFormat) || (result.captureOpen && !IsReadableFormat(result.captureFormat))) {
    backend_->Close();
    return Fail(ErrorCode::FormatNotSupported, "The backend opened a sample format the bridge cannot convert.");
  }

  const bool resampling = result.renderFormat.sampleRate != request.sampleRate;
  Log(LogLevel::Info, "AudioEngine: playback device runs " + FormatText(result.renderFormat) +
                          (resampling ? " (resampling)" : "") +
                          ", bufferFrameCount=" + std::to_string(result.bufferFrameCount) +
                          ", devicePeriodMs=" + FormatPeriodMs(result.devicePeriodMs));
  if (result.captureOpen) {
    Log(LogLevel::Info, "AudioEngine: capture device runs " + FormatText(result.captureFormat) +
                            (result.captureFormat.sampleRate != request.sampleRate ? " (resampling)" : ""));
  }

  const std::uint32_t jitter = std::min(request.jitterBufferMs, kMaxJitterBufferMs);
  currentRequest_ = request;
  // A side follows the default only when no device is explicitly selected and the requested id,
  // once normalized, equals the currently resolved one. WithFollowedDevices and OnBackendClosed
  // rely on these two flags later.
  streamFollowsPlayback_.store(!playbackSelection_ &&
                               NormalizeDeviceId(request.playbackDeviceId) == resolvedPlaybackId_);
  streamFollowsCapture_.store(result.captureOpen && !captureSelection_ && request.captureDeviceId &&
                              NormalizeDeviceId(*request.captureDeviceId) == resolvedCaptureId_);
  // Replaces the raw value copied with the request, so a later reopen starts from the capped one.
  currentRequest_.jitterBufferMs = jitter;

  playback_.Prepare(request, result.renderFormat, result.bufferFrameCount, jitter);
  if (result.captureOpen) capture_.Prepare(request, result.captureFormat);

  // Everything is prepared before the running flags let the audio threads in.
  flags_.playbackOpen.store(true);
  flags_.bytesPerStreamFrame.store(static_cast<std::uint32_t>(request.playbackChannels * kStreamBytesPerSample));
  // The release store makes everything prepared above visible to a thread that reads this flag
  // with acquire ordering, so it must stay after the Prepare calls and the frame size.
  flags_.playbackRunning.store(true, std::memory_order_release);
  if (result.captureOpen) {
    flags_.captureOpen.store(true);
    flags_.captureRunning.store(true, std::memory_order_release);
  }

  StreamOpened opened;
  opened.sampleRate = request.sampleRate;
  opened.jitterBufferMs = jitter;
  opened.adaptive = request.adaptiveJitterBuffer;
  opened.playbackChannels = request.playbackChannels;
  opened.codec = request.codec;
  opened.renderFormat = result.renderFormat;
  opened.bufferFrameCount = result.bufferFrameCount;
  opened.devicePeriodMs = result.devicePeriodMs;
  deviceBufferMs_ = result.devicePeriodMs;
  if (result.captureOpen) opened.capture = StreamOpened::Capture{request.captureChannels, result.captureFormat};

  // Reached only after a successful open, so a failed one leaves the remembered and stored
  // settings as they were.
  sampleRate_ = request.sampleRate;
  jitterBufferMs_ = jitter;
  adaptive_ = request.adaptiveJitterBuffer;
  if (state_ != nullptr) StoreStreamSettings(*state_, sampleRate_, jitterBufferMs_, adaptive_);

  EmitEvent(BufferingEvent{"prefill"});
  EmitStateChanged();
  return opened;
}

// Dereferences state_ unchecked; callers must test it for null first, as SetJitterBuffer does.
void AudioEngine::Impl::PersistJitterSettings() { StoreJitterSettings(*state_, jitterBufferMs_, adaptive_); }

// Closing when nothing is open succeeds quietly, except for "client_request", which gets NotOpen.
// Otherwise the order is fade, lower the flags, close the backend, stop the decoder.
Result<Done> AudioEngine::Impl::CloseStream(const std::string& reason) {
  if (!flags_.playbackOpen.load() && !flags_.captureOpen.load()) {
    if (reason == "client_request") return Fail(ErrorCode::NotOpen, "No audio stream is open.");
    return Done{};
  }
  Log(LogLevel::Info, "AudioEngine: closing audio stream on backend '" + backendId_ + "' (reason=" + reason + ")");

  if (flags_.playbackOpen.load()) {
    // Let the render path fade out and flush the device before it is stopped; a
    // device that no longer calls back gets 100 ms.
    flags_.closeFadeRequested.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kCloseFadeWait;
    // A wait may end early, so flag and clock are checked again each time and only the remainder
    // is waited for: woken after 30 ms with the flag still 0, it waits at most 70 ms more.
    for (auto now = std::chrono::steady_clock::now(); flags_.closeFadeDone.load() == 0 && now < deadline;
         now = std::chrono::steady_clock::now()) {
      WaitOnAddressFor(flags_.closeFadeDone, 0, deadline - now);
    }
  }
  MarkStreamClosed();
  if (backend_) backend_->Close();
  // The render thread is gone, so nothing reads what the decoder thread decodes.
  // (After a backend error, which skips this, it idles until the next open stops it.)
  playback_.StopDecoding();
  if (reason == "client_disconnected") EmitEvent(AudioClosedEvent{reason, std::nullopt});
  return Done{};
}

// Clears the engine's side only, for both CloseStream and OnBackendClosed; the backend and the
// decoder thread are left to the caller. The running flags fall before the rings are cleared.
void AudioEngine::Impl::MarkStreamClosed() {
  flags_.playbackRunning.store(false);
  flags_.captureRunning.store(false);
  flags_.playbackOpen.store(false);
  flags_.bytesPerStreamFrame.store(0);
  flags_.captureOpen.store(false);
  playback_.Meter().Reset(0);
  capture_.Meter().Reset(0);
  // Releases a connection thread blocked on a full playback ring at once.
  playback_.ClearRing();
  capture_.ClearRing();
}

// Updates and stores the selection, then moves an open stream to the resolved devices. The reply
// is the state even if that reopen fails; the failure is reported only by ReopenStream's event.
Result<EngineState> AudioEngine::Impl::SelectDevices(const DeviceSelection& selection) {
  if (backend_ && !backend_->ServiceAvailable()) {
    return Fail(ErrorCode::AudioServiceUnavailable, kAudioServiceUnavailableMessage);
  }
  // Resets come before explicit ids, so if both are given the id wins, and it starts from the
  // default stream parameters instead of those of the old selection.
  if (selection.playbackFollowsDefault) playbackSelection_.reset();
  if (selection.captureFollowsDefault) captureSelection_.reset();
  if (selection.playbackDeviceId) {
    // A first selection carries the stream parameters a page opens with by default.
    DeviceChoice next = playbackSelection_ ? *playbackSelection_ : DeviceChoice{{}, 2, std::string("f32")};
    next.deviceId = NormalizeDeviceId(*selection.playbackDeviceId);
    playbackSelection_ = std::move(next);
  }
  // captureGiven separates "capture not mentioned", which keeps the selection, from "given without
  // an id", which clears it.
  if (selection.captureGiven) {
    if (selection.captureDeviceId) {
      DeviceChoice next = captureSelection_ ? *captureSelection_ : DeviceChoice{{}, 1, std::nullopt};
      next.deviceId = NormalizeDeviceId(*selection.captureDeviceId);
      captureSelection_ = std::move(next);
    } else {
      captureSelection_.reset();
    }
  }
  if (state_ != nullptr) StoreDeviceChoices(*state_, playbackSelection_, captureSelection_);
  ResolveDevices();
  EmitStateChanged();

  if (flags_.playbackOpen.load()) {
    StreamRequest next = currentRequest_;
    // WithResolvedDevices replaces a capture id only where one exists, so this is what adds
    // capture to a stream opened without it. The id itself is then overwritten with the resolved
    // one, or dropped if there is none.
    if (selection.captureGiven && selection.captureDeviceId) next.captureDeviceId = *selection.captureDeviceId;
    ReopenStream(WithResolvedDevices(std::move(next)));
  }
  return StateObject();
}

StreamRequest AudioEngine::Impl::WithResolvedDevices(StreamRequest request) const {
  request.playbackDeviceId = resolvedPlaybackId_;
  if (request.captureDeviceId) {
    if (resolvedCaptureId_.empty()) {
      request.captureDeviceId.reset();
    } else {
      request.captureDeviceId = resolvedCaptureId_;
    }
  }
  return request;
}

// Unlike WithResolvedDevices, this moves only the sides that follow the default, and keeps the old
// playback id when no playback device is resolved.
StreamRequest AudioEngine::Impl::WithFollowedDevices(StreamRequest request) const {
  if (streamFollowsPlayback_.load() && !resolvedPlaybackId_.empty()) request.playbackDeviceId = resolvedPlaybackId_;
  // A followed capture with no capture device left goes, as WithResolvedDevices has it.
  if (request.captureDeviceId && streamFollowsCapture_.load()) {
    if (resolvedCaptureId_.empty()) {
      request.captureDeviceId.reset();
    } else {
      request.captureDeviceId = resolvedCaptureId_;
    }
  }
  return request;
}

// The old stream is closed as "replaced", without a closed event, so a failed reopen has to be
// announced here.
void AudioEngine::Impl::ReopenStream(const StreamRequest& request) {
  const Result<StreamOpened> reply = OpenStream(request);
  if (reply.ok()) return;
  EmitEvent(AudioClosedEvent{"reopen_failed", reply.error().code});
}

// Applies the change to a running stream without reopening it. With no stream open the codec is
// not checked here; OpenStreamNow checks it at the next open.
Result<JitterBufferSetting> AudioEngine::Impl::SetJitterBuffer(std::uint32_t jitterBufferMs,
                                                               const AdaptiveJitterBufferConfig& adaptive) {
  const bool fixed = !adaptive.enabled;
  const bool open = flags_.playbackOpen.load();
  if (open && AdaptiveJitterBufferNeedsOpus(!fixed, currentRequest_.codec == Codec::Opus)) {
    return Fail(ErrorCode::InvalidArgs, kAdaptiveNeedsOpusMessage);
  }
  const std::uint32_t c = std::min(jitterBufferMs, kMaxJitterBufferMs);
  if (open) {
    if (currentRequest_.codec == Codec::F32) {
      playback_.SetPrefillMs(c);
    } else {
      // A fixed buffer is expressed as equal bounds: 60 ms gives 60 and 60, while adaptive 40 to
      // 200 passes 40 and 200. The cap in c applies to the fixed value only.
      SetOpusDelays(fixed ? c : adaptive.minMs, fixed ? c : adaptive.maxMs);
    }
  }
  // Adaptive mode leaves the last fixed value alone: after a fixed 60, an adaptive call with 0
  // still returns and stores 60.
  if (fixed) {
    jitterBufferMs_ = c;
    currentRequest_.jitterBufferMs = c;
  }
  adaptive_ = adaptive;
  currentRequest_.adaptiveJitterBuffer = adaptive;
  if (state_ != nullptr) PersistJitterSettings();
  EmitStateChanged();
  return JitterBufferSetting{jitterBufferMs_, adaptive_};
}

// An empty optional leaves that side unchanged, so passing two empty ones just reads the state.
// Opening and closing a stream here do not touch these flags.
MuteState AudioEngine::Impl::SetMute(std::optional<bool> playback, std::optional<bool> capture) {
  if (playback) flags_.playbackMuted.store(*playback);
  if (capture) flags_.captureMuted.store(*capture);
  return MuteState{flags_.playbackMuted.load(), flags_.captureMuted.load()};
}

void AudioEngine::Impl::ResetSidetone() {
  // At every open the generator forgets pending keys and its clock mapping.
  playback_.Sidetone().Reset();
}

void AudioEngine::Impl::SetOpusDelays(std::uint32_t minMs, std::uint32_t maxMs) {
  playback_.SetOpusDelays(minMs, maxMs);
}
