#include "engine/EngineReplies.h"

#include <cmath>

#include "base/Log.h"

nlohmann::json MakeError(const std::string& code, const std::string& message) {
  Log(LogLevel::Warn, "AudioEngine: " + code + ": " + message);
  return nlohmann::json{{"status", "error"}, {"code", code}, {"message", message}};
}

namespace {
std::string SampleFormatName(const DeviceFormat& format) {
  std::string name = format.isFloat ? "f" : "s";
  name += std::to_string(format.bitsPerSample);
  return name;
}
}  // namespace

nlohmann::json FormatObject(const DeviceFormat& format) {
  nlohmann::json object{{"sampleRate", format.sampleRate},
                        {"channels", format.channels},
                        {"sampleFormat", SampleFormatName(format)}};
  if (format.validBitsPerSample != 0 && format.validBitsPerSample != format.bitsPerSample) {
    object["validBits"] = format.validBitsPerSample;
  }
  return object;
}

std::string FormatText(const DeviceFormat& format) {
  return std::to_string(format.sampleRate) + "Hz/" + std::to_string(format.channels) + "ch/" +
         SampleFormatName(format);
}

nlohmann::json DeviceObject(const AudioDeviceInfo& device) {
  return nlohmann::json{{"deviceId", device.deviceId},
                        {"name", device.name},
                        {"isDefault", device.isDefault},
                        {"direction", device.direction}};
}

nlohmann::json AdaptiveObject(const AdaptiveJitterBufferConfig& adaptive) {
  if (!adaptive.enabled) return nullptr;
  return nlohmann::json{{"minMs", adaptive.minMs}, {"maxMs", adaptive.maxMs}};
}

double RoundToTenth(double value) { return std::round(value * 10.0) / 10.0; }

nlohmann::json LevelsArray(const std::vector<std::pair<float, float>>& snapshot) {
  nlohmann::json levels = nlohmann::json::array();
  for (const auto& [level, peak] : snapshot) {
    levels.push_back(nlohmann::json{{"level", RoundToTenth(level)}, {"peak", RoundToTenth(peak)}});
  }
  return levels;
}
