#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/BackendFactory.h"
#include "engine/CaptureListener.h"
#include "engine/EngineEvents.h"
#include "engine/EngineReplies.h"
#include "engine/EngineResult.h"
#include "engine/StreamRequest.h"

class StateManager;

// The one object through which the rest of the program reaches audio. Settings,
// backend switches and stream changes run as queued commands on the engine thread;
// callers wait at most 5000 ms for a reply (ErrorCode::EngineTimeout after that, while the
// command still runs later). Replies and events are plain values; server/ speaks them as
// JSON. Events go to the EventSink from the event thread.
class AudioEngine {
 public:
  // state may be null (nothing is read or persisted then).
  AudioEngine(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry);
  ~AudioEngine();  // runs Stop
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void SetEventSink(EventSink sink);

  // Before Start: the backend to start on when state.json names none (the default is
  // "audiograph"; asked only then), and stored ids to pass over as if none were stored.
  void SetDefaultBackend(std::function<std::string()> choose, std::vector<std::string> storedIgnored = {});

  // Restores the persisted backend and settings, logs the state it starts with (as
  // `describeState` writes it; the shell passes the wire's JSON text), then starts the event
  // and engine threads.
  using StateDescriber = std::function<std::string(const EngineState&)>;
  void Start(const StateDescriber& describeState = nullptr);
  // Closes an open stream ("shutdown"), disables the backend, stops both threads.
  void Stop();

  // Queued commands: each blocks the caller until the engine thread replies (<= 5000 ms).
  Result<BackendList> ListAudioBackends();
  Result<BackendSelected> SelectBackend(const std::string& backendId);
  Result<std::vector<AudioDeviceInfo>> ListAudioDevices();  // render devices, then capture devices
  Result<StreamOpened> OpenAudio(const StreamRequest& request);
  Result<Done> CloseAudio();
  Result<EngineState> GetState();
  Result<JitterBufferSetting> SetJitterBuffer(std::uint32_t jitterBufferMs);
  Result<JitterBufferSetting> SetAdaptiveJitterBuffer(std::uint32_t minMs, std::uint32_t maxMs);
  Result<PlaybackStats> GetPlaybackStats();
  Result<DecoderStats> GetDecoderStats();
  Result<EngineState> SelectDevices(const DeviceSelection& selection);

  // Queued without waiting.
  void ClientDisconnected();
  void NotifyDevicesChanged();  // bursts collapse into one pending pass

  // Run on the caller's thread.
  MuteState SetMute(std::optional<bool> playback, std::optional<bool> capture);
  bool PushPlaybackData(const std::uint8_t* data, std::size_t length);  // may block up to 2000 ms
  // The same push when it can be done without waiting (room in the playback ring, the
  // decoder's lock free): true when the message was handled (taken or dropped, as
  // PushPlaybackData would), false when only PushPlaybackData can take it.
  bool TryPushPlaybackData(const std::uint8_t* data, std::size_t length);
  std::size_t ReadCaptureData(std::uint8_t* buffer, std::size_t maxBytes);
  // Told on the capture thread of every block queued for ReadCaptureData (nullptr: none);
  // once this returns, the previous listener is not called any more.
  void SetCaptureListener(CaptureListener* listener);
  void SetCaptureForwarding(bool on);
  // Values out of range are clamped (SidetoneGenerator::ClampToneHz, ClampLevelPercent).
  void KeySidetone(bool gate, double toneHz, double levelPercent);
  LevelsSnapshot GetLevels();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
