#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the engine asks a backend to open. Rate and channel counts are preferences:
// the backend reports what it actually got in OpenAudioResult.
struct OpenAudioConfig {
  std::string renderDeviceId;                  // required
  std::optional<std::string> captureDeviceId;  // absent: no capture stream
  std::uint32_t sampleRate = 0;
  std::uint16_t renderChannels = 0;
  std::uint16_t captureChannels = 0;  // only meaningful with captureDeviceId
  double periodMultiplier = 1.0;      // WASAPI exclusive only
};
