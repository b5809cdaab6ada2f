#pragma once

#include <memory>
#include <string>

#include "platform/coreaudio/AudioClient.h"
#include "platform/coreaudio/Status.h"

namespace platform::coreaudio {

// An audio endpoint. Strings are UTF-8.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Status GetId(std::string* id) = 0;
  // The friendly-name property; may succeed with an empty name when the property is missing.
  virtual Status GetFriendlyName(std::string* name) = 0;
  // The hardware device path the endpoint's first connector is connected to.
  virtual Status GetConnectedHardwareId(std::string* hardwareId) = 0;
  virtual Status GetState(std::uint32_t* state) = 0;
  virtual Status Activate(std::shared_ptr<AudioClient>* client) = 0;
};

}  // namespace platform::coreaudio
