/*
 * Receives the system's device notices and passes them on with portable types: ids and property
 * sets as text, flow and role as our enums. The client's Status goes straight back as the HRESULT.
 * Lifetime follows the COM count, while the client itself is not counted and has to outlast the
 * registration.
 */
#include "platform/win32/Win32NotificationClient.h"

#include <cstdio>

#include "platform/win32/Utf.h"

namespace platform::win32 {

using namespace coreaudio;

namespace {

// A flow other than eCapture is reported as Render.
Direction DirectionOf(EDataFlow flow) { return flow == eCapture ? Direction::Capture : Direction::Render; }

// Unknown roles count as Console.
Role RoleOf(ERole role) {
  switch (role) {
    case eMultimedia:
      return Role::Multimedia;
    case eCommunications:
      return Role::Communications;
    default:
      return Role::Console;
  }
}

// "{a45c254e-df1c-4efd-8020-67d146a850e0}": lower case, as our property keys are written.
std::string GuidText(const GUID& g) {
  char text[40];
  // The text takes 38 characters plus the terminator, 39 of the 40 in the buffer.
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace

Win32NotificationClient::Win32NotificationClient(NotificationClient* client) : client_(client) {}

// A successful answer carries a reference the asker must release; a refused one sets the pointer
// to null, as COM requires.
HRESULT STDMETHODCALLTYPE Win32NotificationClient::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE Win32NotificationClient::AddRef() { return references_.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE Win32NotificationClient::Release() {
  // fetch_sub returns the count before the call: from 1 it gives left = 0 and the object deletes
  // itself. left is a local because no member may be touched after that.
  const ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE Win32NotificationClient::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
  return client_->OnDeviceStateChanged(WideToUtf8(deviceId), newState);
}

HRESULT STDMETHODCALLTYPE Win32NotificationClient::OnDeviceAdded(LPCWSTR deviceId) {
  return client_->OnDeviceAdded(WideToUtf8(deviceId));
}

HRESULT STDMETHODCALLTYPE Win32NotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
  return client_->OnDeviceRemoved(WideToUtf8(deviceId));
}

HRESULT STDMETHODCALLTYPE Win32NotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                                          LPCWSTR deviceId) {
  return client_->OnDefaultDeviceChanged(DirectionOf(flow), RoleOf(role), WideToUtf8(deviceId));
}

HRESULT STDMETHODCALLTYPE Win32NotificationClient::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) {
  return client_->OnPropertyValueChanged(WideToUtf8(deviceId), PropertyKey{GuidText(key.fmtid), key.pid});
}

}  // namespace platform::win32
