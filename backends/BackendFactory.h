#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"

// Builds a new backend for a registry id, or returns an empty pointer for any other id.
using BackendFactory = std::function<std::unique_ptr<IAudioBackend>(const std::string& id)>;

// The registry in its fixed order: the WASAPI descriptors, then the AudioGraph one.
std::vector<BackendDescriptor> BuildBackendRegistry();

// Asks the WASAPI creator first, then the AudioGraph creator.
BackendFactory MakeBackendFactory();
