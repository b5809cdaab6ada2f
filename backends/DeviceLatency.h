#pragma once

#include <optional>

// Latency on the device side of a stream, in ms: audio written but not yet heard
// (render), and audio recorded but not yet handed over (capture).
struct DeviceLatency {
  std::optional<double> renderMs;
  std::optional<double> captureMs;
};
