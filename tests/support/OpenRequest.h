#pragma once

// What the engine asks a backend to open, as the backend tests ask it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backends/OpenAudioConfig.h"

namespace testsupport {

// Playback on `render` (48 kHz stereo unless told), with capture on `capture` when given
// (mono unless told).
inline OpenAudioConfig OpenRequest(std::string render, std::optional<std::string> capture = std::nullopt,
                                   std::uint32_t rate = 48000, std::uint16_t renderChannels = 2,
                                   std::uint16_t captureChannels = 1) {
  OpenAudioConfig config;
  config.renderDeviceId = std::move(render);
  config.captureDeviceId = std::move(capture);
  config.sampleRate = rate;
  config.renderChannels = renderChannels;
  config.captureChannels = captureChannels;
  return config;
}

}  // namespace testsupport
