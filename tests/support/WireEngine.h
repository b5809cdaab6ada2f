/*
 * Forwards calls to one owned AudioEngine and converts what comes back into JSON, the failures
 * included: results pass through ReplyJson or a check of ok() made here, events through EventJson.
 * Audio bytes, capture settings and sidetone keying go straight through in their own types. The
 * wrapper adds no lock, queue or state of its own, so call order and blocking are whatever the
 * engine makes of them.
 */
#pragma once

// The engine as the pages see it: an AudioEngine whose replies, events and statistics
// come out through the server's protocol module as JSON. Engine tests assert on that
// JSON, so they check the engine and its wire form together.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/AudioEngine.h"
#include "server/Protocol.h"

namespace testsupport {

// The state object of get_state, or the error when the engine did not answer.
inline nlohmann::json StateOrError(const Result<EngineState>& result) {
  // value() is read only after ok(), and a failure comes back as JSON too, so a test tells the two
  // apart by content.
  return result.ok() ? StateJson(result.value()) : ErrorJson(result.error());
}

class WireEngine {
 public:
  using JsonSink = std::function<void(const nlohmann::json&)>;

  WireEngine(StateManager* state, BackendFactory factory, std::vector<BackendDescriptor> registry)
      : engine_(std::make_unique<AudioEngine>(state, std::move(factory), std::move(registry))) {}

  // The reference stays valid as long as the engine lives, since the pointer is set once in the
  // constructor.
  AudioEngine& Engine() { return *engine_; }

  void SetEventSink(JsonSink sink) {
    // An empty sink must be passed on as nullptr: wrapped in the lambda below it would look like a
    // set sink, and the first event would throw std::bad_function_call.
    if (!sink) {
      engine_->SetEventSink(nullptr);
      return;
    }
    engine_->SetEventSink([sink = std::move(sink)](const EngineEvent& event) { sink(EventJson(event)); });
  }
  void Start() { engine_->Start(StateJsonText); }
  void Stop() { engine_->Stop(); }

  nlohmann::json ListAudioBackends() { return ReplyJson(engine_->ListAudioBackends()); }
  nlohmann::json SelectBackend(const std::string& id) { return ReplyJson(engine_->SelectBackend(id)); }
  nlohmann::json ListAudioDevices() { return ReplyJson(engine_->ListAudioDevices()); }
  nlohmann::json OpenAudio(const StreamRequest& request) { return ReplyJson(engine_->OpenAudio(request)); }
  nlohmann::json CloseAudio() { return ReplyJson(engine_->CloseAudio()); }
  nlohmann::json GetState() { return StateOrError(engine_->GetState()); }
  nlohmann::json SetJitterBuffer(std::uint32_t ms) { return ReplyJson(engine_->SetJitterBuffer(ms)); }
  nlohmann::json SetAdaptiveJitterBuffer(std::uint32_t minMs, std::uint32_t maxMs) {
    return ReplyJson(engine_->SetAdaptiveJitterBuffer(minMs, maxMs));
  }
  nlohmann::json GetPlaybackStats() { return ReplyJson(engine_->GetPlaybackStats()); }
  nlohmann::json GetDecoderStats() {
    const Result<DecoderStats> stats = engine_->GetDecoderStats();
    return stats.ok() ? DecoderStatsJson(stats.value()) : ErrorJson(stats.error());
  }
  nlohmann::json SelectDevices(const DeviceSelection& selection) {
    return ReplyJson(engine_->SelectDevices(selection));
  }
  nlohmann::json SetMute(std::optional<bool> playback, std::optional<bool> capture) {
    return ReplyJson(engine_->SetMute(playback, capture));
  }
  // GetLevels is converted without an error branch, unlike the calls that return a Result.
  nlohmann::json GetLevels() { return LevelsJson(engine_->GetLevels()); }

  void ClientDisconnected() { engine_->ClientDisconnected(); }
  void NotifyDevicesChanged() { engine_->NotifyDevicesChanged(); }
  bool PushPlaybackData(const std::uint8_t* data, std::size_t length) {
    return engine_->PushPlaybackData(data, length);
  }
  bool TryPushPlaybackData(const std::uint8_t* data, std::size_t length) {
    return engine_->TryPushPlaybackData(data, length);
  }
  std::size_t ReadCaptureData(std::uint8_t* buffer, std::size_t maxBytes) {
    return engine_->ReadCaptureData(buffer, maxBytes);
  }
  void SetCaptureListener(CaptureListener* listener) { engine_->SetCaptureListener(listener); }
  void SetCaptureForwarding(bool on) { engine_->SetCaptureForwarding(on); }
  void KeySidetone(bool gate, double toneHz, double levelPercent) { engine_->KeySidetone(gate, toneHz, levelPercent); }

 private:
  // Dereferenced without a null check by the methods above; moving a WireEngine leaves the source
  // with null, so it must not be used afterwards.
  std::unique_ptr<AudioEngine> engine_;
};

}  // namespace testsupport
