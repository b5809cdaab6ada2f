#include "backends/audiograph/AudioGraphRegistration.h"

std::vector<BackendDescriptor> AudioGraphBackendDescriptors() {
  return {{"audiograph", "Windows AudioGraph (Low Latency)"}};
}

// The AudioGraph backend itself is not built yet: until it arrives, the registry still
// lists its row but the creator builds nothing, so selecting it fails like an unknown id.
std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(const std::string& /*id*/) {
  return nullptr;
}
