#pragma once

#include <optional>

// Latency on the device side of a stream, in ms: audio written but not yet heard
// (playback), and audio recorded but not yet handed over (capture).
struct DeviceLatency {
  std::optional<double> playbackMs;
  std::optional<double> captureMs;
};
