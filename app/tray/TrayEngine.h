#pragma once

#include <string>
#include <vector>

#include "backends/AudioDeviceInfo.h"
#include "engine/EngineReplies.h"
#include "engine/EngineResult.h"
#include "engine/StreamRequest.h"

// The engine operations the tray menu uses. Each call waits for the engine's reply
// (bounded by the engine's own time-out) and returns it unchanged.
class TrayEngine {
 public:
  virtual ~TrayEngine() = default;
  virtual Result<EngineState> GetState() = 0;
  virtual Result<BackendList> ListAudioBackends() = 0;
  virtual Result<std::vector<AudioDeviceInfo>> ListAudioDevices() = 0;
  virtual Result<BackendSelected> SelectBackend(const std::string& backendId) = 0;
  virtual Result<EngineState> SelectDevices(const DeviceSelection& selection) = 0;
};
