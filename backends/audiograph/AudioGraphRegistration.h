#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/BackendBuild.h"
#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"
#include "platform/audiograph/AudioGraphSystem.h"
#include "platform/coreaudio/CoreAudioSystem.h"

// The AudioGraph registry row ("audiograph").
std::vector<BackendDescriptor> AudioGraphBackendDescriptors();

// The reason given where the system has no audio graph.
constexpr const char* kAudioGraphUnavailable = "AudioGraph is not available on this system";

// A new AudioGraphBackend (on the default device world) for "audiograph"; none for any other
// id, and none with kAudioGraphUnavailable as the reason (and a WARN line with the system's
// own details) where the system has no audio graph.
BackendBuild CreateAudioGraphBackend(const std::string& id);
// The same on the given services.
BackendBuild CreateAudioGraphBackend(const std::string& id,
                                     std::shared_ptr<platform::audiograph::AudioGraphSystem> graphs,
                                     std::shared_ptr<platform::coreaudio::CoreAudioSystem> coreAudio);
