#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"

// The AudioGraph registry row ("audiograph").
std::vector<BackendDescriptor> AudioGraphBackendDescriptors();

// A new AudioGraphBackend (on the default device world) for "audiograph"; empty for any other id.
std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(const std::string& id);
