#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"
#include "platform/audiograph/AudioGraphSystem.h"
#include "platform/coreaudio/CoreAudioSystem.h"

// The AudioGraph registry row ("audiograph").
std::vector<BackendDescriptor> AudioGraphBackendDescriptors();

// A new AudioGraphBackend (on the default device world) for "audiograph"; empty for any other
// id, and empty (with an ERROR line giving the reason) where the system has no audio graph.
std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(const std::string& id);
// The same on the given services.
std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(
    const std::string& id, std::shared_ptr<platform::audiograph::AudioGraphSystem> graphs,
    std::shared_ptr<platform::coreaudio::CoreAudioSystem> coreAudio);
