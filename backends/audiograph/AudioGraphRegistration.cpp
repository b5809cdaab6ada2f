#include "backends/audiograph/AudioGraphRegistration.h"

#include "backends/audiograph/AudioGraphBackend.h"
#include "base/Log.h"

std::vector<BackendDescriptor> AudioGraphBackendDescriptors() {
  return {{"audiograph", "Windows AudioGraph (Low Latency)"}};
}

BackendBuild CreateAudioGraphBackend(const std::string& id) {
  if (id != "audiograph") return nullptr;
  return CreateAudioGraphBackend(id, platform::audiograph::DefaultAudioGraphSystem(),
                                 platform::coreaudio::DefaultCoreAudioSystem());
}

BackendBuild CreateAudioGraphBackend(const std::string& id,
                                     std::shared_ptr<platform::audiograph::AudioGraphSystem> graphs,
                                     std::shared_ptr<platform::coreaudio::CoreAudioSystem> coreAudio) {
  if (id != "audiograph") return nullptr;
  // A system without the audio graph gets no backend, so the engine's fallback for a backend
  // that cannot be built takes over instead of a backend that fails every command. Only a
  // warning: a system without it is common, and the program expects it.
  const std::string reason = graphs->UnavailableReason();
  if (!reason.empty()) {
    Log(LogLevel::Warn, std::string("AudioGraphBackend: ") + kAudioGraphUnavailable + ": " + reason);
    return BackendBuild::Unavailable(kAudioGraphUnavailable);
  }
  return std::make_unique<AudioGraphBackend>(std::move(graphs), std::move(coreAudio));
}
