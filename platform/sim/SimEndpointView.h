/*
 * Declares a light endpoint object that stores no device data, just shared pointers to the world
 * and to one endpoint record, so several views can stand for the same device.
 */
#pragma once

#include <memory>

#include "platform/coreaudio/Endpoint.h"

namespace platform::sim {

class SimWorld;
class SimEndpointState;

// The coreaudio face of a virtual endpoint.
class SimEndpointView : public coreaudio::Endpoint {
 public:
  SimEndpointView(std::shared_ptr<SimWorld> world, std::shared_ptr<SimEndpointState> endpoint);

  coreaudio::Status GetId(std::string* id) override;
  coreaudio::Status GetFriendlyName(std::string* name) override;
  coreaudio::Status GetConnectedHardwareId(std::string* hardwareId) override;
  coreaudio::Status GetState(std::uint32_t* state) override;
  coreaudio::Status Activate(std::shared_ptr<coreaudio::AudioClient>* client) override;

 private:
  std::shared_ptr<SimWorld> world_;
  // Shared ownership keeps the record valid for this view even if the world lets go of it.
  std::shared_ptr<SimEndpointState> endpoint_;
};

}  // namespace platform::sim
