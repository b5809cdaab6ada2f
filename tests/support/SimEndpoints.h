#pragma once

// Endpoints a test adds to a virtual device world, and what it asks of the world's streams.

#include <string>

#include "platform/coreaudio/WaveFormat.h"
#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimWorld.h"

namespace testsupport {

// A render endpoint mixing 48 kHz stereo float, open to exclusive 48 kHz stereo (24 bits in
// 32, and float), with low-latency engine periods and a hardware path of its own.
inline platform::sim::SimEndpointConfig RenderEndpoint(const std::string& id, const std::string& name) {
  platform::sim::SimEndpointConfig c;
  c.id = id;
  c.name = name;
  c.direction = platform::coreaudio::Direction::Render;
  c.mixFormat = platform::coreaudio::MakeExtensibleFormat(48000, 2, 32, 32, true);
  c.exclusiveFormats = {{{48000}, {2}, {{32, 24, false}, {32, 32, true}}}};
  c.lowLatency = platform::sim::SimEnginePeriods{480, 48, 144, 480};
  c.hardwareId = "\\\\?\\ROOT#TEST#" + id;
  return c;
}

// A capture endpoint like it, mono, that records a 1 kHz sine at half scale.
inline platform::sim::SimEndpointConfig CaptureEndpoint(const std::string& id, const std::string& name) {
  platform::sim::SimEndpointConfig c = RenderEndpoint(id, name);
  c.direction = platform::coreaudio::Direction::Capture;
  c.mixFormat = platform::coreaudio::MakeExtensibleFormat(48000, 1, 32, 32, true);
  c.exclusiveFormats = {{{48000}, {1}, {{32, 24, false}, {32, 32, true}}}};
  c.signal = platform::sim::SimSignal::Sine(1000.0, 0.5);
  return c;
}

// Whether a stream on the endpoint is running.
inline bool RunningStreamOn(const platform::sim::SimWorld& world, const std::string& id) {
  for (const auto& stream : world.Streams(id)) {
    if (stream.running) return true;
  }
  return false;
}

}  // namespace testsupport
