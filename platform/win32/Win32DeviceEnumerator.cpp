/*
 * Wraps the system's endpoint enumerator: direction and role are turned into the platform's
 * constants, the system is asked, and each device it returns is wrapped in a Win32Endpoint. Failed
 * HRESULTs pass through unchanged as the Status. Change notices take another path: registering
 * puts an adapter between the system and the client, and the map of adapters lets unregistering
 * hand the system the same pointer again.
 */
#include "platform/win32/Win32DeviceEnumerator.h"

#include "platform/win32/Utf.h"
#include "platform/win32/Win32Endpoint.h"

namespace platform::win32 {

using namespace coreaudio;

namespace {
EDataFlow FlowOf(Direction direction) { return direction == Direction::Capture ? eCapture : eRender; }

// An unlisted value also ends at eConsole, so the system gets a valid role.
ERole RoleOf(Role role) {
  switch (role) {
    case Role::Multimedia:
      return eMultimedia;
    case Role::Communications:
      return eCommunications;
    case Role::Console:
      break;
  }
  return eConsole;
}
}  // namespace

Win32DeviceEnumerator::Win32DeviceEnumerator(ComPtr<IMMDeviceEnumerator> enumerator)
    : enumerator_(std::move(enumerator)) {}

Win32DeviceEnumerator::~Win32DeviceEnumerator() {
  // A client left registered would be called after its owner is gone.
  for (auto& [client, adapter] : registered_) enumerator_->UnregisterEndpointNotificationCallback(adapter.Get());
}

Status Win32DeviceEnumerator::EnumerateActive(Direction direction, std::vector<std::shared_ptr<Endpoint>>* endpoints) {
  if (endpoints == nullptr) return kPointer;
  endpoints->clear();
  ComPtr<IMMDeviceCollection> collection;
  HRESULT hr = enumerator_->EnumAudioEndpoints(FlowOf(direction), DEVICE_STATE_ACTIVE, collection.Put());
  if (FAILED(hr)) return hr;
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return hr;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // An item that cannot be fetched is skipped: with a count of 3 and one failure the caller gets
    // two endpoints and kOk.
    if (SUCCEEDED(collection->Item(i, device.Put())) && device) {
      endpoints->push_back(std::make_shared<Win32Endpoint>(std::move(device)));
    }
  }
  return kOk;
}

Status Win32DeviceEnumerator::GetDefaultEndpoint(Direction direction, Role role, std::shared_ptr<Endpoint>* endpoint) {
  if (endpoint == nullptr) return kPointer;
  endpoint->reset();
  ComPtr<IMMDevice> device;
  const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(FlowOf(direction), RoleOf(role), device.Put());
  if (FAILED(hr)) return hr;  // E_NOTFOUND when the direction has no default
  if (!device) return kNotFound;
  *endpoint = std::make_shared<Win32Endpoint>(std::move(device));
  return kOk;
}

Status Win32DeviceEnumerator::GetEndpoint(const std::string& id, std::shared_ptr<Endpoint>* endpoint) {
  if (endpoint == nullptr) return kPointer;
  endpoint->reset();
  const std::wstring wideId = Utf8ToWide(id);
  ComPtr<IMMDevice> device;
  const HRESULT hr = enumerator_->GetDevice(wideId.c_str(), device.Put());
  if (FAILED(hr)) return hr;
  if (!device) return kNotFound;
  *endpoint = std::make_shared<Win32Endpoint>(std::move(device));
  return kOk;
}

// A second call with a client that is still registered gets kInvalidArg, as the map has room for
// one adapter per client.
Status Win32DeviceEnumerator::RegisterNotifications(NotificationClient* client) {
  if (client == nullptr) return kPointer;
  std::lock_guard<std::mutex> lock(mutex_);
  if (registered_.count(client) != 0) return kInvalidArg;
  // The adapter is born with one reference, which this pointer takes over; after a failed
  // registration it goes with the local variable.
  auto adapter = ComPtr<Win32NotificationClient>::Adopt(new (std::nothrow) Win32NotificationClient(client));
  if (!adapter) return kOutOfMemory;
  const HRESULT hr = enumerator_->RegisterEndpointNotificationCallback(adapter.Get());
  if (FAILED(hr)) return hr;
  registered_.emplace(client, std::move(adapter));
  return kOk;
}

Status Win32DeviceEnumerator::UnregisterNotifications(NotificationClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registered_.find(client);
  if (it == registered_.end()) return kNotFound;
  // The system knows the adapter, not the client, and must get the pointer it was given. The entry
  // is erased afterwards so that the adapter outlives this call.
  const HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(it->second.Get());
  registered_.erase(it);
  return hr;
}

}  // namespace platform::win32
