/*
 * Declares the enumerator that hands out endpoints and keeps one adapter per registered
 * notification client, so that each can be withdrawn with the pointer the system knows.
 */
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <map>
#include <mutex>

#include "platform/coreaudio/DeviceEnumerator.h"
#include "platform/win32/ComPtr.h"
#include "platform/win32/Win32NotificationClient.h"

namespace platform::win32 {

// The system's IMMDeviceEnumerator.
class Win32DeviceEnumerator : public coreaudio::DeviceEnumerator {
 public:
  // The pointer must not be null: the methods call through it unchecked.
  explicit Win32DeviceEnumerator(ComPtr<IMMDeviceEnumerator> enumerator);
  ~Win32DeviceEnumerator() override;

  coreaudio::Status EnumerateActive(coreaudio::Direction direction,
                                    std::vector<std::shared_ptr<coreaudio::Endpoint>>* endpoints) override;
  coreaudio::Status GetDefaultEndpoint(coreaudio::Direction direction, coreaudio::Role role,
                                       std::shared_ptr<coreaudio::Endpoint>* endpoint) override;
  coreaudio::Status GetEndpoint(const std::string& id, std::shared_ptr<coreaudio::Endpoint>* endpoint) override;
  // The client is held as a raw pointer and must live until it is unregistered or this object is
  // destroyed.
  coreaudio::Status RegisterNotifications(coreaudio::NotificationClient* client) override;
  coreaudio::Status UnregisterNotifications(coreaudio::NotificationClient* client) override;

 private:
  ComPtr<IMMDeviceEnumerator> enumerator_;
  // Guards registered_ while clients are added and removed.
  std::mutex mutex_;
  std::map<coreaudio::NotificationClient*, ComPtr<Win32NotificationClient>> registered_;
};

}  // namespace platform::win32
