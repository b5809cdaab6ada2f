#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"

// The three WASAPI registry rows, in registry order.
std::vector<BackendDescriptor> WasapiBackendDescriptors();

// A new WasapiBackend on the platform's default device world for "wasapi_exclusive",
// "wasapi_shared" or "wasapi_shared_lowlatency" (exact, case-sensitive); else empty.
std::unique_ptr<IAudioBackend> CreateWasapiBackend(const std::string& id);
