#include "backends/BackendFactory.h"

#include "backends/audiograph/AudioGraphRegistration.h"
#include "backends/wasapi/WasapiRegistration.h"

// TARVIO_NO_AUDIOGRAPH: a build whose platform layer has no AudioGraph (the Windows program:
// mingw-w64 has no Windows.Media.Audio) registers the WASAPI backends only.

std::vector<BackendDescriptor> BuildBackendRegistry() {
  std::vector<BackendDescriptor> registry = WasapiBackendDescriptors();
#ifndef TARVIO_NO_AUDIOGRAPH
  for (auto& descriptor : AudioGraphBackendDescriptors()) registry.push_back(std::move(descriptor));
#endif
  return registry;
}

BackendFactory MakeBackendFactory() {
  return [](const std::string& id) -> std::unique_ptr<IAudioBackend> {
#ifdef TARVIO_NO_AUDIOGRAPH
    return CreateWasapiBackend(id);
#else
    if (auto backend = CreateWasapiBackend(id)) return backend;
    return CreateAudioGraphBackend(id);
#endif
  };
}
