/*
 * Listens for audio endpoint changes and passes the relevant ones to a single callback that
 * carries no details. The constructor registers this object with an enumerator, the handlers
 * funnel into Notify, and the destructor undoes the registration.
 */
#include "app/devices/DeviceChangeNotifier.h"

#include <utility>

namespace ca = platform::coreaudio;

DeviceChangeNotifier::DeviceChangeNotifier(DevicesChangedCallback callback)
    : DeviceChangeNotifier(std::move(callback), ca::DefaultCoreAudioSystem()) {}

DeviceChangeNotifier::DeviceChangeNotifier(DevicesChangedCallback callback, std::shared_ptr<ca::CoreAudioSystem> system)
    : callback_(std::move(callback)), system_(std::move(system)) {
  if (!system_) return;
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  if (ca::Failed(system_->CreateDeviceEnumerator(&enumerator)) || !enumerator) return;
  if (ca::Failed(enumerator->RegisterNotifications(this))) return;
  // Stored only after registration has succeeded, so a non-null enumerator_ means registered, for
  // IsRegistered and the destructor alike.
  enumerator_ = std::move(enumerator);
}

DeviceChangeNotifier::~DeviceChangeNotifier() {
  // Unregister first: the callback and the enumerator are still needed while notifications can
  // arrive.
  if (enumerator_) enumerator_->UnregisterNotifications(this);
  enumerator_.reset();
  callback_ = nullptr;
}

void DeviceChangeNotifier::Notify() {
  if (callback_) callback_();
}

ca::Status DeviceChangeNotifier::OnDeviceStateChanged(const std::string& /*deviceId*/, std::uint32_t /*newState*/) {
  Notify();
  return ca::kOk;
}

ca::Status DeviceChangeNotifier::OnDeviceAdded(const std::string& /*deviceId*/) {
  Notify();
  return ca::kOk;
}

ca::Status DeviceChangeNotifier::OnDeviceRemoved(const std::string& /*deviceId*/) {
  Notify();
  return ca::kOk;
}

ca::Status DeviceChangeNotifier::OnDefaultDeviceChanged(ca::Direction /*flow*/, ca::Role role,
                                                        const std::string& /*deviceId*/) {
  // Each default change arrives once per role; only the console role decides which
  // device the bridge uses.
  if (role == ca::Role::Console) Notify();
  return ca::kOk;
}

ca::Status DeviceChangeNotifier::OnPropertyValueChanged(const std::string& /*deviceId*/,
                                                        const ca::PropertyKey& /*key*/) {
  // Property changes do not affect which device is used, so they are accepted and dropped.
  return ca::kOk;
}
