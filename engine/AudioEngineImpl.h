#pragma once

// The engine's private state and the handlers behind AudioEngine's public calls.
// Split by concern over AudioEngine.cpp (threads and queues), EngineBackends.cpp
// (backend switching and device resolution), StreamControl.cpp (open, close,
// selection, jitter buffer, mute) and EngineStatus.cpp (state, statistics, levels).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/BackendDescriptor.h"
#include "backends/BackendFactory.h"
#include "backends/IAudioBackend.h"
#include "engine/AudioEngine.h"
#include "engine/CapturePath.h"
#include "engine/CommandQueue.h"
#include "engine/EngineCommand.h"
#include "engine/EventQueue.h"
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"
#include "engine/StreamRequest.h"
#include "engine/JitterBufferSettings.h"

class StateManager;

class AudioEngine::Impl {
 public:
  Impl(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry);
  ~Impl();

  // --- threads and queues (AudioEngine.cpp)
  void Start();
  void Stop();
  nlohmann::json PostAndWait(std::shared_ptr<EngineCommand> command);
  void Post(std::shared_ptr<EngineCommand> command);
  void EngineThreadMain();
  nlohmann::json Handle(EngineCommand& command);
  void EmitEvent(const std::string& name, nlohmann::json payload);

  // --- backends and devices (EngineBackends.cpp)
  bool SwitchBackend(const std::string& id);
  void WireBackendCallbacks();
  nlohmann::json SelectBackend(const std::string& id);
  bool ResolveDevices();
  void NotifyDevicesChanged();
  void DevicesChanged();
  void LoadPersistedSettings();
  nlohmann::json ListAudioBackends() const;
  nlohmann::json ListAudioDevices();

  // --- stream lifecycle (StreamControl.cpp)
  nlohmann::json OpenStream(const StreamRequest& request);
  nlohmann::json OpenStreamNow(const StreamRequest& request);
  void OnBackendClosed(const std::string& reason);
  nlohmann::json CloseStream(const std::string& reason);
  void MarkStreamClosed();
  nlohmann::json SelectDevices(const DeviceSelection& selection);
  StreamRequest WithResolvedDevices(StreamRequest request) const;
  void ReopenStream(const StreamRequest& request);
  nlohmann::json SetJitterBuffer(std::uint32_t jitterBufferMs, const AdaptiveJitterBufferConfig& adaptive);
  nlohmann::json SetMute(std::optional<bool> playback, std::optional<bool> capture);
  void PersistJitterSettings();
  void ResetSidetone();
  void SetOpusDelays(std::uint32_t minMs, std::uint32_t maxMs);

  // --- status (EngineStatus.cpp)
  nlohmann::json StateObject() const;
  nlohmann::json PlaybackStats();
  nlohmann::json DecoderStats();
  nlohmann::json GetLevels();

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
  nlohmann::json playbackSelection_;  // null or an object with a string "deviceId"
  nlohmann::json captureSelection_;
  std::string resolvedPlaybackId_;
  std::string resolvedCaptureId_;
  std::atomic<bool> devicesChangedPending_{false};

  // Threads and queues.
  CommandQueue commands_;
  EventQueue events_;
  std::thread engineThread_;

  // A backend's own close (its error callback) that arrives while OpenStream runs is
  // held until the new stream is marked open and applied then, so the open cannot undo it.
  std::mutex backendCloseMutex_;
  bool opening_ = false;
  std::optional<std::string> heldBackendClose_;

  // Stream.
  StreamFlags flags_;
  StreamRequest currentRequest_;  // engine thread only
  PlaybackPath playback_{flags_, events_};
  CapturePath capture_{flags_};
};
