#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"

// The PulseAudio registry row ("pulse"), offered on Linux after the Windows ones.
std::vector<BackendDescriptor> PulseBackendDescriptors();

// A new PulseBackend for "pulse" that calls `devicesChanged` (from its loop thread) when
// the server's devices or defaults change; empty for any other id.
std::unique_ptr<IAudioBackend> CreatePulseBackend(const std::string& id, std::function<void()> devicesChanged);

// Whether a sound server answers a connection within `wait` (none is ever spawned).
bool PulseServerAnswers(std::chrono::milliseconds wait);
