/*
 * Answers questions about one audio device through its IMMDevice and opens stream clients on it.
 * Each method asks the device anew, caches nothing, checks its output pointer first and returns a
 * failed HRESULT as it is. Strings leave as UTF-8, after the platform's copy has been released.
 */
#include "platform/win32/Win32Endpoint.h"

#include <audioclient.h>
#include <devicetopology.h>
#include <propidl.h>
#include <propsys.h>

#include "platform/win32/Utf.h"
#include "platform/win32/Win32AudioClient.h"

namespace platform::win32 {

using namespace coreaudio;

namespace {

// The endpoint's friendly-name property ({a45c254e-df1c-4efd-8020-67d146a850e0}, 14).
constexpr PROPERTYKEY kFriendlyNameKey{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

// Takes a string the platform allocated with the task allocator.
std::string TakeTaskString(LPWSTR text) {
  std::string narrow = WideToUtf8(text);
  CoTaskMemFree(text);
  return narrow;
}

}  // namespace

Win32Endpoint::Win32Endpoint(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

// The text belongs to the caller once the device's GetId succeeds, so it goes through
// TakeTaskString, which frees it.
Status Win32Endpoint::GetId(std::string* id) {
  if (id == nullptr) return kPointer;
  LPWSTR text = nullptr;
  const HRESULT hr = device_->GetId(&text);
  if (FAILED(hr)) return hr;
  *id = TakeTaskString(text);
  return kOk;
}

Status Win32Endpoint::GetFriendlyName(std::string* name) {
  if (name == nullptr) return kPointer;
  name->clear();
  ComPtr<IPropertyStore> store;
  HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.Put());
  if (FAILED(hr)) return hr;
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = store->GetValue(kFriendlyNameKey, &value);
  if (FAILED(hr)) return hr;
  // Only a wide string counts; a missing or other-typed value leaves the name empty.
  if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) *name = WideToUtf8(value.pwszVal);
  // Frees the string inside value, so the copy into name has to come first.
  PropVariantClear(&value);
  return kOk;
}

// Follows the topology one step: the device's connector 0 is asked for the id of the device on its
// other side. An endpoint without that connection returns the failure.
Status Win32Endpoint::GetConnectedHardwareId(std::string* hardwareId) {
  if (hardwareId == nullptr) return kPointer;
  ComPtr<IDeviceTopology> topology;
  HRESULT hr = device_->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.PutVoid());
  if (FAILED(hr)) return hr;
  ComPtr<IConnector> connector;
  hr = topology->GetConnector(0, connector.Put());
  if (FAILED(hr)) return hr;
  LPWSTR text = nullptr;
  hr = connector->GetDeviceIdConnectedTo(&text);
  if (FAILED(hr)) return hr;
  *hardwareId = TakeTaskString(text);
  return kOk;
}

Status Win32Endpoint::GetState(std::uint32_t* state) {
  if (state == nullptr) return kPointer;
  DWORD value = 0;
  const HRESULT hr = device_->GetState(&value);
  // On failure the caller's value stays as it was.
  if (SUCCEEDED(hr)) *state = value;
  return hr;
}

// Each successful call activates a new IAudioClient, which matters because one client can be
// initialised for a single stream.
Status Win32Endpoint::Activate(std::shared_ptr<AudioClient>* client) {
  if (client == nullptr) return kPointer;
  client->reset();
  ComPtr<IAudioClient> native;
  const HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, native.PutVoid());
  if (FAILED(hr)) return hr;
  *client = std::make_shared<Win32AudioClient>(std::move(native));
  return kOk;
}

}  // namespace platform::win32
