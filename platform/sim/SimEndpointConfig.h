#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/Types.h"
#include "platform/coreaudio/WaveFormat.h"

namespace platform::sim {

using coreaudio::Direction;
using coreaudio::WaveFormat;

// One sample layout an endpoint accepts in exclusive mode.
struct SimSampleLayout {
  std::uint16_t containerBits = 0;
  std::uint16_t validBits = 0;
  bool isFloat = false;
};

// A family of exclusive-mode formats: every combination of the listed rates, channel
// counts and layouts, in the extensible form and/or the plain form (plain forms exist
// for integer layouts whose valid bits fill the container, and for 32-bit float).
struct SimFormatRule {
  std::vector<std::uint32_t> rates;
  std::vector<std::uint16_t> channels;
  std::vector<SimSampleLayout> layouts;
  bool acceptExtensible = true;
  bool acceptPlain = true;
};

// Low-latency shared engine periods, in frames.
struct SimEnginePeriods {
  std::uint32_t defaultPeriod = 480;
  std::uint32_t fundamentalPeriod = 48;
  std::uint32_t minimumPeriod = 144;
  std::uint32_t maximumPeriod = 480;
};

enum class SimRawStream { Unsupported, Refused, Supported };

// What a capture endpoint records.
struct SimSignal {
  enum class Kind { Silence, Sine, Loopback };
  Kind kind = Kind::Silence;
  double frequencyHz = 440.0;
  double amplitude = 0.1;
  std::string sourceEndpointId;  // Loopback: the render endpoint it hears

  static SimSignal Silence() { return {}; }
  static SimSignal Sine(double hz, double amplitude) { return {Kind::Sine, hz, amplitude, {}}; }
  static SimSignal LoopbackOf(std::string id) { return {Kind::Loopback, 0.0, 0.0, std::move(id)}; }
};

// How the endpoint's clock behaves: normally one period and one buffer event per
// period. A bursting endpoint moves `eventBurst` periods back to back (each followed by
// its event) every `eventBurst` periods; a late endpoint runs `eventIntervalScale` times
// slower than the period it advertises.
struct SimEventTiming {
  std::uint32_t eventBurst = 1;
  double eventIntervalScale = 1.0;
};

struct SimEndpointConfig {
  std::string id;
  std::string name;  // empty: the friendly-name property is missing
  Direction direction = Direction::Render;
  WaveFormat mixFormat;
  std::vector<SimFormatRule> exclusiveFormats;
  std::int64_t defaultPeriod = 100000;  // 100-ns units
  std::int64_t minimumPeriod = 30000;
  std::optional<SimEnginePeriods> lowLatency;  // empty: no low-latency shared mode
  std::uint32_t alignmentFrames = 0;           // exclusive buffers must be a multiple (0: any)
  SimRawStream rawStream = SimRawStream::Supported;
  bool inUse = false;            // held in exclusive mode by another program
  bool exclusiveAllowed = true;  // "allow applications to take exclusive control"
  std::string hardwareId;        // connected hardware path; empty: no topology
  SimSignal signal;              // capture endpoints
  SimEventTiming eventTiming;
  // What the device adds past a stream's period (its own buffer and converters), 100-ns
  // units: a stream's latency is its period plus this.
  std::int64_t deviceLatency = 10000;
};

}  // namespace platform::sim
