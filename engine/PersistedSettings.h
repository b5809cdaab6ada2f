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
void StoreSampleRate(StateManager& state, std::uint32_t sampleRate);
void StoreJitterSettings(StateManager& state, std::uint32_t jitterBufferMs, const AdaptiveJitterBufferConfig& adaptive);
// "lastPlayback" then "lastCapture" (two saves, as the store writes each key).
void StoreDeviceChoices(StateManager& state, const std::optional<DeviceChoice>& playback,
                        const std::optional<DeviceChoice>& capture);
