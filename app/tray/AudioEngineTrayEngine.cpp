#include "app/tray/AudioEngineTrayEngine.h"

#include "engine/AudioEngine.h"

nlohmann::json AudioEngineTrayEngine::GetState() { return engine_.GetState(); }

nlohmann::json AudioEngineTrayEngine::ListAudioBackends() { return engine_.ListAudioBackends(); }

nlohmann::json AudioEngineTrayEngine::ListAudioDevices() { return engine_.ListAudioDevices(); }

nlohmann::json AudioEngineTrayEngine::SelectBackend(const std::string& backendId) {
  return engine_.SelectBackend(backendId);
}

nlohmann::json AudioEngineTrayEngine::SelectDevices(const DeviceSelection& selection) {
  return engine_.SelectDevices(selection);
}
