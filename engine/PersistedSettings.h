#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/EngineReplies.h"
#include "engine/StreamRequest.h"

class StateManager;

// The engine's settings as state.json keeps them ("lastBackendId", "lastSampleRate",
// "lastPlayback", "lastCapture", "lastJitterBufferMs", "lastAdaptiveJitterBuffer"). This is
// the one engine file that knows the file's JSON.
struct PersistedSettings {
  std::uint32_t sampleRate = 48000;
  std::optional<DeviceChoice> playback;
  std::optional<DeviceChoice> capture;
  std::uint32_t jitterBufferMs = kDefaultJitterBufferMs;
  AdaptiveJitterBufferConfig adaptive;
};

std::string LoadBackendId(StateManager& state, const std::string& defaultId);
PersistedSettings LoadPersistedSettings(StateManager& state);

void StoreBackendId(StateManager& state, const std::string& id);
// Each of these is one save: the keys a command changes reach the file together.
// "lastSampleRate" with the jitter settings (an opened stream).
void StoreStreamSettings(StateManager& state, std::uint32_t sampleRate, std::uint32_t jitterBufferMs,
                         const AdaptiveJitterBufferConfig& adaptive);
// "lastJitterBufferMs" and "lastAdaptiveJitterBuffer".
void StoreJitterSettings(StateManager& state, std::uint32_t jitterBufferMs, const AdaptiveJitterBufferConfig& adaptive);
// "lastPlayback" and "lastCapture".
void StoreDeviceChoices(StateManager& state, const std::optional<DeviceChoice>& playback,
                        const std::optional<DeviceChoice>& capture);
