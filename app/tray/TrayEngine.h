#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/StreamRequest.h"

// The engine operations the tray menu uses. Each call waits for the engine's reply
// (bounded by the engine's own time-out) and returns it unchanged.
class TrayEngine {
 public:
  virtual ~TrayEngine() = default;
  virtual nlohmann::json GetState() = 0;
  virtual nlohmann::json ListAudioBackends() = 0;
  virtual nlohmann::json ListAudioDevices() = 0;
  virtual nlohmann::json SelectBackend(const std::string& backendId) = 0;
  virtual nlohmann::json SelectDevices(const DeviceSelection& selection) = 0;
};
