#include "backends/audiograph/AudioGraphRegistration.h"

#include "backends/audiograph/AudioGraphBackend.h"

std::vector<BackendDescriptor> AudioGraphBackendDescriptors() {
  return {{"audiograph", "Windows AudioGraph (Low Latency)"}};
}

std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(const std::string& id) {
  if (id != "audiograph") return nullptr;
  return std::make_unique<AudioGraphBackend>();
}
