#include "engine/PersistedSettings.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "backends/NormalizeDeviceId.h"
#include "base/JsonNumber.h"
#include "state/StateManager.h"

namespace {

// A stored selection counts only as an object with a string "deviceId", which is brought
// to the endpoint-id form every backend uses. The stream parameters kept with it are read
// when they have their own type; every other member is kept as it is, so the selection
// is written back whole.
std::optional<DeviceChoice> ReadChoice(const StateManager& state, const std::string& key) {
  nlohmann::json value = state.Get<nlohmann::json>(key, nullptr);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("deviceId");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  DeviceChoice choice;
  choice.deviceId = NormalizeDeviceId(id->get<std::string>());
  value.erase(id);
  // An unsigned count beyond the signed range would not come back as it was stored.
  if (auto channels = value.find("channels");
      channels != value.end() && channels->is_number_integer() &&
      !(channels->is_number_unsigned() && channels->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    choice.channels = channels->get<std::int64_t>();
    value.erase(channels);
  }
  if (auto codec = value.find("codec"); codec != value.end() && codec->is_string()) {
    choice.codec = codec->get<std::string>();
    value.erase(codec);
  }
  if (!value.empty()) choice.otherMembers = value.dump();
  return choice;
}

nlohmann::json ChoiceJson(const std::optional<DeviceChoice>& choice) {
  if (!choice) return nullptr;
  nlohmann::json object = choice->otherMembers.empty() ? nlohmann::json::object()
                                                       : nlohmann::json::parse(choice->otherMembers, nullptr, false);
  if (!object.is_object()) object = nlohmann::json::object();
  object["deviceId"] = choice->deviceId;
  if (choice->channels) object["channels"] = *choice->channels;
  if (choice->codec) object["codec"] = *choice->codec;
  return object;
}

nlohmann::json AdaptiveJson(const AdaptiveJitterBufferConfig& adaptive) {
  if (!adaptive.enabled) return nullptr;
  return nlohmann::json{{"minMs", adaptive.minMs}, {"maxMs", adaptive.maxMs}};
}

// A member of the stored adaptive object, read like the store reads unsigned values.
std::uint32_t MemberValue(const nlohmann::json& object, const char* key, std::uint32_t defaultValue) {
  auto it = object.find(key);
  if (it == object.end()) return defaultValue;
  return ReadStoredUint32(*it).value_or(defaultValue);
}

}  // namespace

std::string LoadBackendId(StateManager& state, const std::string& defaultId) {
  return state.Get<std::string>("lastBackendId", defaultId);
}

PersistedSettings LoadPersistedSettings(StateManager& state) {
  PersistedSettings settings;
  settings.sampleRate = state.Get<std::uint32_t>("lastSampleRate", 48000);
  settings.playback = ReadChoice(state, "lastPlayback");
  settings.capture = ReadChoice(state, "lastCapture");
  settings.jitterBufferMs = state.Get<std::uint32_t>("lastJitterBufferMs", kDefaultJitterBufferMs);
  const nlohmann::json adaptive = state.Get<nlohmann::json>("lastAdaptiveJitterBuffer", nullptr);
  if (adaptive.is_object()) {
    settings.adaptive.minMs = MemberValue(adaptive, "minMs", kDefaultAdaptiveMinMs);
    settings.adaptive.maxMs = MemberValue(adaptive, "maxMs", kDefaultAdaptiveMaxMs);
    settings.adaptive.enabled = true;
  }
  return settings;
}

void StoreBackendId(StateManager& state, const std::string& id) { state.Set<std::string>("lastBackendId", id); }

void StoreStreamSettings(StateManager& state, std::uint32_t sampleRate, std::uint32_t jitterBufferMs,
                         const AdaptiveJitterBufferConfig& adaptive) {
  state.SetMany({{"lastSampleRate", sampleRate},
                 {"lastJitterBufferMs", jitterBufferMs},
                 {"lastAdaptiveJitterBuffer", AdaptiveJson(adaptive)}});
}

void StoreJitterSettings(StateManager& state, std::uint32_t jitterBufferMs,
                         const AdaptiveJitterBufferConfig& adaptive) {
  state.SetMany({{"lastJitterBufferMs", jitterBufferMs}, {"lastAdaptiveJitterBuffer", AdaptiveJson(adaptive)}});
}

void StoreDeviceChoices(StateManager& state, const std::optional<DeviceChoice>& playback,
                        const std::optional<DeviceChoice>& capture) {
  state.SetMany({{"lastPlayback", ChoiceJson(playback)}, {"lastCapture", ChoiceJson(capture)}});
}
