#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/JitterBufferSettings.h"

// Stream codec of the playback direction.
enum class Codec : std::int32_t { F32 = 0, Opus = 1 };

// Adaptive jitter-buffer bounds; only meaningful when enabled.
struct AdaptiveJitterBufferConfig {
  std::uint32_t minMs = 0;
  std::uint32_t maxMs = 0;
  bool enabled = false;
};

// How the playback queue of an f32 stream treats audio the page sent ahead of the device.
// Live (the default): standing latency beyond the target (the jitter buffer, a period or
// two of margin and `maxExtraMs`) is spliced out, and a queue running dry is stretched.
// Queued: whatever the page queued plays out in full.
struct QueuePolicy {
  bool live = true;
  std::optional<std::uint32_t> maxExtraMs;  // live: the excess accepted before a splice
};

// The arguments of one open_audio, with the defaults a fresh command carries.
struct StreamRequest {
  std::string playbackDeviceId;
  std::uint16_t playbackChannels = 2;
  Codec codec = Codec::F32;
  std::optional<std::string> captureDeviceId;  // present exactly when capture is wanted
  std::uint16_t captureChannels = 1;
  std::uint32_t sampleRate = 48000;
  std::uint32_t jitterBufferMs = kOpenJitterBufferMsF32;
  AdaptiveJitterBufferConfig adaptiveJitterBuffer;
  QueuePolicy queue;
};

// The arguments of select_devices. captureGiven with no id means "no capture device chosen".
struct DeviceSelection {
  std::optional<std::string> playbackDeviceId;
  bool captureGiven = false;
  std::optional<std::string> captureDeviceId;
  // Drop that direction's selection, so it follows the system default again.
  bool playbackFollowsDefault = false;
  bool captureFollowsDefault = false;
};

inline const char* CodecName(Codec codec) { return codec == Codec::Opus ? "opus" : "f32"; }
