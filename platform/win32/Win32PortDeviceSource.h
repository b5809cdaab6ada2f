#pragma once

#include "platform/serial/PortDeviceSource.h"

namespace platform::serial {

// The Ports device class through SetupAPI and the configuration manager: hardware ids,
// friendly name, manufacturer, bus-reported description, the "PortName" value of the
// device's hardware key, instance id and the parent's instance id.
class Win32PortDeviceSource : public PortDeviceSource {
 public:
  std::optional<std::vector<PortDevice>> EnumeratePresentDevices() override;
};

}  // namespace platform::serial
