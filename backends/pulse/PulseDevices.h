#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include "backends/pulse/PulseConnection.h"

// What the server says about one sink or source.
struct PulseDevice {
  std::string name;         // stable across restarts: the device id the bridge reports
  std::string description;  // the server's human-readable name
  std::uint32_t index = 0;  // the server's index for this run (subscription events use it)
  pa_sample_spec spec{};
  pa_channel_map map{};
};

enum class PulseDirection { Sinks, Sources };

// Server queries, made on the backend thread with the loop lock held and the
// connection ready. A query that fails or times out yields an empty answer.
std::vector<PulseDevice> ListPulseDevices(PulseConnection& connection, PulseDirection direction);
std::optional<PulseDevice> FindPulseDevice(PulseConnection& connection, PulseDirection direction,
                                           const std::string& name);
// The server's default sink or source name; empty when it has none.
std::string DefaultPulseDevice(PulseConnection& connection, PulseDirection direction);
