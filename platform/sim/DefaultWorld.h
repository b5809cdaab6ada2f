#pragma once

#include <memory>
#include <vector>

#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimWorld.h"

namespace platform::sim {

// Stable endpoint ids of the default world (the same on every run).
inline constexpr const char* kSpeakersId = "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}";
inline constexpr const char* kHeadphonesId = "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000002}";
inline constexpr const char* kMicrophoneId = "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000003}";
inline constexpr const char* kSpeakersLoopbackId = "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000004}";

// The four endpoints of the Linux binary's world, in enumeration order: "Speakers
// (Virtual)" (default render), "Headphones (Virtual)", "Microphone (Virtual)" (default
// capture) and "Speakers Loopback (Virtual)".
std::vector<SimEndpointConfig> DefaultWorldEndpoints();

// A new world holding the default endpoints.
std::shared_ptr<SimWorld> CreateDefaultWorld(SimWorld::ClockMode mode = SimWorld::ClockMode::RealTime);

// The process's world (real-time clock), created on first use and shared by every
// backend built without an explicit world.
std::shared_ptr<SimWorld> DefaultWorld();

}  // namespace platform::sim
