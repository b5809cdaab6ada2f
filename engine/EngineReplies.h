#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/AudioDeviceInfo.h"
#include "backends/DeviceFormat.h"
#include "engine/StreamRequest.h"

// JSON shapes of the engine's replies and the pieces they are built from.

// {"status": "error", "code": code, "message": message}, after a WARN line
// "AudioEngine: " + code + ": " + message.
nlohmann::json MakeError(const std::string& code, const std::string& message);

// {"sampleRate", "channels", "sampleFormat"} plus "validBits" when it differs from the container.
nlohmann::json FormatObject(const DeviceFormat& format);

// The engine's log text of a format ("48000Hz/2ch/f32"); never mentions valid bits.
std::string FormatText(const DeviceFormat& format);

// {"deviceId", "name", "isDefault", "direction"}.
nlohmann::json DeviceObject(const AudioDeviceInfo& device);

// {"minMs", "maxMs"} when enabled, else null.
nlohmann::json AdaptiveObject(const AdaptiveJitterBufferConfig& adaptive);

// One {"level", "peak"} object per channel, rounded to one decimal place.
nlohmann::json LevelsArray(const std::vector<std::pair<float, float>>& snapshot);

// Round half away from zero to one decimal place.
double RoundToTenth(double value);
