/*
 * Declares an enumerator that keeps no device list of its own: queries go to the shared SimWorld
 * when they are made, so two enumerators on one world draw on the same endpoints.
 */
#pragma once

#include <memory>

#include "platform/coreaudio/DeviceEnumerator.h"

namespace platform::sim {

class SimWorld;

class SimDeviceEnumerator : public coreaudio::DeviceEnumerator {
 public:
  explicit SimDeviceEnumerator(std::shared_ptr<SimWorld> world);

  coreaudio::Status EnumerateActive(coreaudio::Direction direction,
                                    std::vector<std::shared_ptr<coreaudio::Endpoint>>* endpoints) override;
  coreaudio::Status GetDefaultEndpoint(coreaudio::Direction direction, coreaudio::Role role,
                                       std::shared_ptr<coreaudio::Endpoint>* endpoint) override;
  coreaudio::Status GetEndpoint(const std::string& id, std::shared_ptr<coreaudio::Endpoint>* endpoint) override;
  // The pointer is borrowed: the caller keeps ownership and must unregister the client before
  // destroying it.
  coreaudio::Status RegisterNotifications(coreaudio::NotificationClient* client) override;
  coreaudio::Status UnregisterNotifications(coreaudio::NotificationClient* client) override;

 private:
  // Passed on to the views handed out, so they do not depend on the enumerator staying alive.
  std::shared_ptr<SimWorld> world_;
};

}  // namespace platform::sim
