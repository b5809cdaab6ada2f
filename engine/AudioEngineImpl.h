#pragma once

// The engine's private state and the handlers behind AudioEngine's public calls.
// Split by concern over AudioEngine.cpp (threads and queues), EngineBackends.cpp
// (backend switching and device resolution), StreamControl.cpp (open, close,
// selection, jitter buffer, mute) and EngineStatus.cpp (state, statistics, levels).

#include <atomic>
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
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"
#include "engine/StreamRequest.h"
#include "engine/JitterBufferSettings.h"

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
  double deviceBufferMs_ = 0.0;   // the device buffer granted at the latest open
  PlaybackPath playback_{flags_, events_};
  CapturePath capture_{flags_};
};
