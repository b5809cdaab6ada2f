/*
 * Gathers the backends of the build into one list and one factory, with the PulseAudio parts
 * compiled in on Linux. The list runs WASAPI, AudioGraph, then PulseAudio, while the factory asks
 * the PulseAudio creator before the AudioGraph one.
 */
#include "backends/BackendFactory.h"

#include "backends/audiograph/AudioGraphRegistration.h"
#include "backends/wasapi/WasapiRegistration.h"
#if defined(__linux__)
#include "backends/pulse/PulseRegistration.h"
#endif

std::vector<BackendDescriptor> BuildBackendRegistry() {
  std::vector<BackendDescriptor> registry = WasapiBackendDescriptors();
  for (auto& descriptor : AudioGraphBackendDescriptors()) registry.push_back(std::move(descriptor));
#if defined(__linux__)
  for (auto& descriptor : PulseBackendDescriptors()) registry.push_back(std::move(descriptor));
#endif
  return registry;
}

BackendFactory MakeBackendFactory([[maybe_unused]] std::function<void()> devicesChanged) {
  return [devicesChanged = std::move(devicesChanged)](const std::string& id) -> BackendBuild {
    // An empty result passes the id on to the next creator; the last one's answer is returned as
    // it stands.
    if (auto backend = CreateWasapiBackend(id)) return backend;
#if defined(__linux__)
    if (auto backend = CreatePulseBackend(id, devicesChanged)) return backend;
#endif
    return CreateAudioGraphBackend(id);
  };
}

std::string AnsweringSoundServerBackend([[maybe_unused]] std::chrono::milliseconds wait) {
#if defined(__linux__)
  if (PulseServerAnswers(wait)) return "pulse";
#endif
  return {};
}

std::vector<std::string> SoundServerBackends() {
#if defined(__linux__)
  return {"pulse"};
#else
  return {};
#endif
}
