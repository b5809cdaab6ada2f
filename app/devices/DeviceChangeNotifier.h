#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/coreaudio/NotificationClient.h"

using DevicesChangedCallback = std::function<void()>;

// Turns the system's audio endpoint notifications into one call of `callback` each,
// keeping only those that can change which devices the engine should use: endpoints
// added, removed or changing state, and default-device changes for the console role.
// The callback runs on the platform's notification thread and must not block (the
// engine's NotifyDevicesChanged only queues a command).
//
// Not reference-counted: the owner decides the lifetime, and the destructor unregisters
// before the object goes away. If the enumerator cannot be created or registration
// fails, the notifier stays inert and nothing is logged.
class DeviceChangeNotifier final : public platform::coreaudio::NotificationClient {
 public:
  // The calling thread must be prepared for the platform (the main thread's apartment).
  explicit DeviceChangeNotifier(DevicesChangedCallback callback);
  DeviceChangeNotifier(DevicesChangedCallback callback, std::shared_ptr<platform::coreaudio::CoreAudioSystem> system);
  ~DeviceChangeNotifier() override;
  DeviceChangeNotifier(const DeviceChangeNotifier&) = delete;
  DeviceChangeNotifier& operator=(const DeviceChangeNotifier&) = delete;

  // True while registered for notifications.
  bool IsRegistered() const { return enumerator_ != nullptr; }

  platform::coreaudio::Status OnDeviceStateChanged(const std::string& deviceId, std::uint32_t newState) override;
  platform::coreaudio::Status OnDeviceAdded(const std::string& deviceId) override;
  platform::coreaudio::Status OnDeviceRemoved(const std::string& deviceId) override;
  platform::coreaudio::Status OnDefaultDeviceChanged(platform::coreaudio::Direction flow,
                                                     platform::coreaudio::Role role,
                                                     const std::string& deviceId) override;
  platform::coreaudio::Status OnPropertyValueChanged(const std::string& deviceId,
                                                     const platform::coreaudio::PropertyKey& key) override;

 private:
  void Notify();

  DevicesChangedCallback callback_;
  std::shared_ptr<platform::coreaudio::CoreAudioSystem> system_;
  std::shared_ptr<platform::coreaudio::DeviceEnumerator> enumerator_;
};
