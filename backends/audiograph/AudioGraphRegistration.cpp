#include "backends/audiograph/AudioGraphRegistration.h"

#include "base/Log.h"
#include "backends/audiograph/AudioGraphBackend.h"

std::vector<BackendDescriptor> AudioGraphBackendDescriptors() {
  return {{"audiograph", "Windows AudioGraph (Low Latency)"}};
}

std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(const std::string& id) {
  if (id != "audiograph") return nullptr;
  return CreateAudioGraphBackend(id, platform::audiograph::DefaultAudioGraphSystem(),
                                 platform::coreaudio::DefaultCoreAudioSystem());
}

std::unique_ptr<IAudioBackend> CreateAudioGraphBackend(
    const std::string& id, std::shared_ptr<platform::audiograph::AudioGraphSystem> graphs,
    std::shared_ptr<platform::coreaudio::CoreAudioSystem> coreAudio) {
  if (id != "audiograph") return nullptr;
  // A system without the audio graph gets no backend, so the engine's fallback for a backend
  // that cannot be built takes over instead of a backend that fails every command.
  const std::string reason = graphs->UnavailableReason();
  if (!reason.empty()) {
    Log(LogLevel::Error, "AudioGraphBackend: AudioGraph is not available on this system: " + reason);
    return nullptr;
  }
  return std::make_unique<AudioGraphBackend>(std::move(graphs), std::move(coreAudio));
}
