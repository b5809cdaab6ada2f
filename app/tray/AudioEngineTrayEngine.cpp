/*
 * Hands the tray's queries and choices to the engine and returns each Result as it came, errors
 * included, so that the tray decides how to tell the user.
 */
#include "app/tray/AudioEngineTrayEngine.h"

#include "engine/AudioEngine.h"

Result<EngineState> AudioEngineTrayEngine::GetState() { return engine_.GetState(); }

Result<BackendList> AudioEngineTrayEngine::ListAudioBackends() { return engine_.ListAudioBackends(); }

Result<std::vector<AudioDeviceInfo>> AudioEngineTrayEngine::ListAudioDevices() { return engine_.ListAudioDevices(); }

Result<BackendSelected> AudioEngineTrayEngine::SelectBackend(const std::string& backendId) {
  return engine_.SelectBackend(backendId);
}

Result<EngineState> AudioEngineTrayEngine::SelectDevices(const DeviceSelection& selection) {
  return engine_.SelectDevices(selection);
}
