#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/coreaudio/Endpoint.h"
#include "platform/coreaudio/NotificationClient.h"
#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

// The audio endpoint enumerator.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // Active endpoints of one direction, in the platform's enumeration order.
  virtual Status EnumerateActive(Direction direction, std::vector<std::shared_ptr<Endpoint>>* endpoints) = 0;
  // kNotFound when the direction has no default endpoint for the role.
  virtual Status GetDefaultEndpoint(Direction direction, Role role, std::shared_ptr<Endpoint>* endpoint) = 0;
  // Any endpoint the platform knows by id (active or not); kNotFound otherwise.
  virtual Status GetEndpoint(const std::string& id, std::shared_ptr<Endpoint>* endpoint) = 0;
  // The client must stay alive until unregistered; unregistering waits for a call in progress.
  virtual Status RegisterNotifications(NotificationClient* client) = 0;
  virtual Status UnregisterNotifications(NotificationClient* client) = 0;
};

}  // namespace platform::coreaudio
