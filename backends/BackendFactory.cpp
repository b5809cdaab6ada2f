#include "backends/BackendFactory.h"

#include "backends/audiograph/AudioGraphRegistration.h"
#include "backends/wasapi/WasapiRegistration.h"

std::vector<BackendDescriptor> BuildBackendRegistry() {
  std::vector<BackendDescriptor> registry = WasapiBackendDescriptors();
  for (auto& descriptor : AudioGraphBackendDescriptors()) registry.push_back(std::move(descriptor));
  return registry;
}

BackendFactory MakeBackendFactory() {
  return [](const std::string& id) -> std::unique_ptr<IAudioBackend> {
    if (auto backend = CreateWasapiBackend(id)) return backend;
    return CreateAudioGraphBackend(id);
  };
}
