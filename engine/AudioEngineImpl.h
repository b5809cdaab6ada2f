#pragma once

// The engine's private state and the handlers behind AudioEngine's public calls.
// Split by concern over AudioEngine.cpp (threads and queues), EngineBackends.cpp
// (backend switching and device resolution), StreamControl.cpp (open, close,
// selection, jitter buffer, mute) and EngineStatus.cpp (state, statistics, levels).

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/BackendFactory.h"
#include "backends/IAudioBackend.h"
#include "base/WorkerThread.h"
#include "engine/AudioEngine.h"
#include "engine/CapturePath.h"
#include "engine/EngineReplies.h"
#include "engine/EngineResult.h"
#include "engine/EventQueue.h"
#include "engine/JitterBufferSettings.h"
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"
#include "engine/StreamRequest.h"

class StateManager;

// {code, message}, after a WARN line "AudioEngine: " + code + ": " + message.
EngineError Fail(ErrorCode code, const std::string& message);

class AudioEngine::Impl {
 public:
  Impl(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry);
  ~Impl();

  // --- threads and queues (AudioEngine.cpp)
  void Start(const AudioEngine::StateDescriber& describeState);
  void Stop();
  // Runs fn on the engine thread and waits for its reply (ErrorCode::EngineTimeout after
  // 5000 ms; fn still runs then, and its reply is dropped).
  template <class T, class Fn>
  Result<T> Call(Fn fn) {
    std::optional<Result<T>> reply = worker_.TryRun<Result<T>>([fn = std::move(fn)]() mutable -> Result<T> {
      try {
        return fn();
      } catch (const std::exception& e) {
        return Fail(ErrorCode::InternalError, e.what());
      }
    });
    if (reply) return std::move(*reply);
    return Fail(ErrorCode::EngineTimeout, "Audio engine did not respond in time.");
  }
  void Post(std::function<void()> work);
  void EngineThreadMain();
  void EmitEvent(EngineEvent event);
  void EmitStateChanged();

  // --- backends and devices (EngineBackends.cpp)
  // False when the backend cannot be built; *whyNot then holds the reason, when known.
  bool SwitchBackend(const std::string& id, std::string* whyNot = nullptr);
  void WireBackendCallbacks();
  Result<BackendSelected> SelectBackend(const std::string& id);
  bool ResolveDevices();
  void NotifyDevicesChanged();
  void DevicesChanged();
  // Asks the backend whether its service answers; says so with "audio_service" when that
  // changed (always when `announceDown` and it does not).
  bool CheckService(bool announceDown = false);
  // "devices_changed" when the lists differ from the last announced ones; at most one per
  // kDevicesAnnounceInterval unless `now` (a backend switch), later ones wait for their turn.
  void AnnounceDevices(bool now);
  // The stream's own device after a backend close for a lost device: a direction that
  // follows the default moves to the new one, else the close is the page's news.
  void FollowAfterDeviceLoss(const std::string& reason);
  void LoadPersistedSettings();
  BackendList ListAudioBackends() const;
  Result<std::vector<AudioDeviceInfo>> ListAudioDevices();

  // --- stream lifecycle (StreamControl.cpp)
  Result<StreamOpened> OpenStream(const StreamRequest& request);
  Result<StreamOpened> OpenStreamNow(const StreamRequest& request);
  void OnBackendClosed(const std::string& reason);
  Result<Done> CloseStream(const std::string& reason);
  void MarkStreamClosed();
  Result<EngineState> SelectDevices(const DeviceSelection& selection);
  StreamRequest WithResolvedDevices(StreamRequest request) const;
  // Only the stream's directions that follow the default take the resolved devices.
  StreamRequest WithFollowedDevices(StreamRequest request) const;
  void ReopenStream(const StreamRequest& request);
  Result<JitterBufferSetting> SetJitterBuffer(std::uint32_t jitterBufferMs, const AdaptiveJitterBufferConfig& adaptive);
  MuteState SetMute(std::optional<bool> playback, std::optional<bool> capture);
  void PersistJitterSettings();
  void ResetSidetone();
  void SetOpusDelays(std::uint32_t minMs, std::uint32_t maxMs);

  // --- status (EngineStatus.cpp)
  EngineState StateObject() const;
  StreamStats GetStreamStats();
  PlaybackStats GetPlaybackStats();
  DecoderStats GetDecoderStats();
  LevelsSnapshot GetLevels();

  // Inputs from the shell.
  StateManager* state_;
  BackendFactory factory_;
  std::vector<BackendDescriptor> registry_;

  // Settings: engine thread only (and Start before the threads run).
  std::unique_ptr<IAudioBackend> backend_;
  std::string backendId_;
  std::uint32_t sampleRate_ = 48000;
  std::uint32_t jitterBufferMs_ = kDefaultJitterBufferMs;
  AdaptiveJitterBufferConfig adaptive_;
  std::optional<DeviceChoice> playbackSelection_;
  std::optional<DeviceChoice> captureSelection_;
  std::string resolvedPlaybackId_;
  std::string resolvedCaptureId_;
  std::atomic<bool> devicesChangedPending_{false};
  // Start's choice when state.json names no backend, and stored ids it passes over.
  std::function<std::string()> defaultBackend_;
  std::vector<std::string> storedBackendsIgnored_;

  // Devices and service as the pages were told (engine thread).
  std::vector<AudioDeviceInfo> renderDevices_;  // the latest lists ResolveDevices read
  std::vector<AudioDeviceInfo> captureDevices_;
  bool serviceAvailable_ = true;
  std::optional<std::vector<AudioDeviceInfo>> announcedDevices_;
  std::chrono::steady_clock::time_point lastAnnounce_{};
  std::optional<std::chrono::steady_clock::time_point> announceDue_;
  static constexpr std::chrono::milliseconds kDevicesAnnounceInterval{250};

  // Threads and queues.
  WorkerThread worker_;  // "engine-cmd"
  EventQueue events_;

  // A backend's own close (its error callback) that arrives while OpenStream runs is
  // held until the new stream is marked open and applied then, so the open cannot undo it.
  std::mutex backendCloseMutex_;
  bool opening_ = false;
  std::optional<std::string> heldBackendClose_;

  // Stream.
  StreamFlags flags_;
  StreamRequest currentRequest_;  // engine thread only
  // Whether the open stream's directions follow the system default: set at each open (no
  // selection of their own, and opened on the default), read by a backend's close.
  std::atomic<bool> streamFollowsPlayback_{false};
  std::atomic<bool> streamFollowsCapture_{false};
  std::atomic<bool> removedDefaultHasSuccessor_{false};  // the current backend's answer
  double deviceBufferMs_ = 0.0;                          // the device buffer granted at the latest open
  PlaybackPath playback_{flags_, events_};
  CapturePath capture_{flags_};
};
