#pragma once

#include <cstdint>
#include <string>

#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

// Receives endpoint notifications on the platform's notification thread. Methods must
// return quickly and must not unregister the client from inside a call.
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  virtual Status OnDeviceStateChanged(const std::string& deviceId, std::uint32_t newState) = 0;
  virtual Status OnDeviceAdded(const std::string& deviceId) = 0;
  virtual Status OnDeviceRemoved(const std::string& deviceId) = 0;
  virtual Status OnDefaultDeviceChanged(Direction flow, Role role, const std::string& deviceId) = 0;
  virtual Status OnPropertyValueChanged(const std::string& deviceId, const PropertyKey& key) = 0;
};

}  // namespace platform::coreaudio
