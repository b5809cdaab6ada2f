#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include "platform/coreaudio/Endpoint.h"
#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// One IMMDevice: id, friendly name, the hardware behind its first connector (device
// topology), state, and stream clients.
class Win32Endpoint : public coreaudio::Endpoint {
 public:
  explicit Win32Endpoint(ComPtr<IMMDevice> device);

  coreaudio::Status GetId(std::string* id) override;
  coreaudio::Status GetFriendlyName(std::string* name) override;
  coreaudio::Status GetConnectedHardwareId(std::string* hardwareId) override;
  coreaudio::Status GetState(std::uint32_t* state) override;
  coreaudio::Status Activate(std::shared_ptr<coreaudio::AudioClient>* client) override;

 private:
  ComPtr<IMMDevice> device_;
};

}  // namespace platform::win32
