#pragma once

#include "app/tray/TrayEngine.h"

class AudioEngine;

// The tray's view of the real AudioEngine: forwards each call unchanged.
class AudioEngineTrayEngine final : public TrayEngine {
 public:
  explicit AudioEngineTrayEngine(AudioEngine& engine) : engine_(engine) {}

  nlohmann::json GetState() override;
  nlohmann::json ListAudioBackends() override;
  nlohmann::json ListAudioDevices() override;
  nlohmann::json SelectBackend(const std::string& backendId) override;
  nlohmann::json SelectDevices(const DeviceSelection& selection) override;

 private:
  AudioEngine& engine_;
};
