/*
 * Lets the tray work against the TrayEngine interface while the program supplies the real engine.
 */
#pragma once

#include "app/tray/TrayEngine.h"

class AudioEngine;

// The tray's view of the real AudioEngine: forwards each call unchanged.
class AudioEngineTrayEngine final : public TrayEngine {
 public:
  explicit AudioEngineTrayEngine(AudioEngine& engine) : engine_(engine) {}

  Result<EngineState> GetState() override;
  Result<BackendList> ListAudioBackends() override;
  Result<std::vector<AudioDeviceInfo>> ListAudioDevices() override;
  Result<BackendSelected> SelectBackend(const std::string& backendId) override;
  Result<EngineState> SelectDevices(const DeviceSelection& selection) override;

 private:
  // Not owned: the engine must outlive this object, as it does in main.
  AudioEngine& engine_;
};
