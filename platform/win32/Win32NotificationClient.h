#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <atomic>

#include "platform/coreaudio/NotificationClient.h"

namespace platform::win32 {

// The IMMNotificationClient the system calls on its notification thread, forwarding
// each call to our NotificationClient with the texts in UTF-8. Reference-counted as COM
// expects; the enumerator keeps it while registered.
class Win32NotificationClient final : public IMMNotificationClient {
 public:
  explicit Win32NotificationClient(coreaudio::NotificationClient* client);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

 private:
  ~Win32NotificationClient() = default;

  std::atomic<ULONG> references_{1};
  coreaudio::NotificationClient* const client_;
};

}  // namespace platform::win32
