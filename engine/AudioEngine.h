#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/BackendDescriptor.h"
#include "backends/BackendFactory.h"
#include "engine/EventQueue.h"
#include "engine/StreamRequest.h"

class StateManager;

// The one object through which the rest of the program reaches audio. Settings,
// backend switches and stream changes run as queued commands on the engine thread;
// callers wait at most 5000 ms for a reply ("ENGINE_TIMEOUT" after that, while the
// command still runs later). Events go to the EventSink from the event thread.
class AudioEngine {
 public:
  // state may be null (nothing is read or persisted then).
  AudioEngine(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry);
  ~AudioEngine();  // runs Stop
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void SetEventSink(EventSink sink);

  // Restores the persisted backend and settings, then starts the event and engine threads.
  void Start();
  // Closes an open stream ("shutdown"), disables the backend, stops both threads.
  void Stop();

  // Queued commands: each blocks the caller until the engine thread replies (<= 5000 ms).
  nlohmann::json ListAudioBackends();
  nlohmann::json SelectBackend(const std::string& backendId);
  nlohmann::json ListAudioDevices();
  nlohmann::json OpenAudio(const StreamRequest& request);
  nlohmann::json CloseAudio();
  nlohmann::json GetState();
  nlohmann::json SetJitterBuffer(std::uint32_t jitterBufferMs);
  nlohmann::json SetAdaptiveJitterBuffer(std::uint32_t minMs, std::uint32_t maxMs);
  nlohmann::json GetPlaybackStats();
  nlohmann::json GetDecoderStats();
  nlohmann::json SelectDevices(const DeviceSelection& selection);

  // Queued without waiting.
  void ClientDisconnected();
  void NotifyDevicesChanged();  // bursts collapse into one pending pass

  // Run on the caller's thread.
  nlohmann::json SetMute(std::optional<bool> playback, std::optional<bool> capture);
  bool PushPlaybackData(const std::uint8_t* data, std::size_t length);  // may block up to 2000 ms
  std::size_t ReadCaptureData(std::uint8_t* buffer, std::size_t maxBytes);
  // For the capture sender: take the signal, read, and when nothing was there wait until
  // the signal moves (new capture, or WakeCaptureReaders to end the wait).
  std::uint32_t CaptureSignal() const;
  void WaitForCapture(std::uint32_t seen) const;
  void WakeCaptureReaders();
  void SetCaptureForwarding(bool on);
  // Values out of range are clamped (SidetoneGenerator::ClampToneHz, ClampLevelPercent).
  void KeySidetone(bool gate, double toneHz, double levelPercent);
  nlohmann::json GetLevels();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
