/*
 * Lists the serial ports present now by walking the Ports setup class and reading each device's
 * properties with a helper per kind of source. Texts leave as UTF-8. A property that cannot be
 * read leaves its own field as nullopt and does not drop the device, whereas failing to open the
 * class makes the whole result nullopt. An empty list is a normal result.
 */
#include "platform/win32/Win32PortDeviceSource.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include "platform/win32/Utf.h"

namespace platform::serial {

using win32::WideToUtf8;

namespace {

// The Ports device setup class {4D36E978-E325-11CE-BFC1-08002BE10318}.
constexpr GUID kPortsClass{0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The name a device reports on its bus (for USB, its product string).
constexpr DEVPROPKEY kBusReportedDeviceDesc{
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};
// The registry value holds 63 characters and the terminator.
constexpr DWORD kPortNameBytes = 128;

// A registry property of the device as raw UTF-16; nullopt when it cannot be read.
std::optional<std::wstring> RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail; what counts is the size in bytes it
  // reports.
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  // One character more than reported ends the text even if the stored value lacks a terminator: 10
  // bytes give 6 characters.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                         static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr)) {
    return std::nullopt;
  }
  return buffer;
}

std::optional<std::string> TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  auto raw = RegistryProperty(set, device, property);
  if (!raw) return std::nullopt;
  // c_str() cuts at the first terminator, dropping the spare zeros at the end of the buffer.
  return WideToUtf8(raw->c_str());
}

// A REG_MULTI_SZ list: strings separated by terminators, ended by an empty one.
std::optional<std::vector<std::string>> HardwareIds(HDEVINFO set, SP_DEVINFO_DATA& device) {
  auto raw = RegistryProperty(set, device, SPDRP_HARDWAREID);
  if (!raw) return std::nullopt;
  std::vector<std::string> ids;
  const wchar_t* p = raw->c_str();
  const wchar_t* end = raw->data() + raw->size();
  // For the ids A and B the buffer is A 0 B 0 0 plus the spare 0: p moves from 0 to 2 to 4, meets
  // the empty string and stops. The end check covers a list without that empty string.
  while (p < end && *p != L'\0') {
    const std::wstring id(p);
    ids.push_back(WideToUtf8(id));
    p += id.size() + 1;
  }
  return ids;
}

std::optional<std::string> BusReportedDescription(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  SetupDiGetDevicePropertyW(set, &device, &kBusReportedDeviceDesc, &type, nullptr, 0, &size, 0);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  // The type is checked with the result, since the bytes are a plain text only for
  // DEVPROP_TYPE_STRING.
  if (!SetupDiGetDevicePropertyW(set, &device, &kBusReportedDeviceDesc, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                 static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    return std::nullopt;
  }
  return WideToUtf8(buffer.c_str());
}

std::optional<std::string> PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // This call reports failure as INVALID_HANDLE_VALUE, not null.
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t name[kPortNameBytes / sizeof(wchar_t)] = {};
  DWORD size = sizeof(name) - sizeof(wchar_t);  // keeps room for a terminator the value may lack
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return WideToUtf8(name);
}

std::optional<std::string> InstanceId(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD required = 0;
  // required counts characters with the terminator, unlike the byte sizes above, so the buffer
  // needs no extra one.
  SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &required);
  if (required == 0) return std::nullopt;
  std::wstring buffer(required, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), required, nullptr)) return std::nullopt;
  return WideToUtf8(buffer.c_str());
}

std::optional<std::string> ParentInstanceId(DEVINST devInst) {
  DEVINST parent = 0;
  if (CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS) return std::nullopt;
  ULONG length = 0;
  if (CM_Get_Device_ID_Size(&length, parent, 0) != CR_SUCCESS) return std::nullopt;
  // CM_Get_Device_ID_Size leaves the terminator out, hence the added one here and in the next
  // call.
  std::wstring buffer(length + 1, L'\0');
  if (CM_Get_Device_IDW(parent, buffer.data(), length + 1, 0) != CR_SUCCESS) return std::nullopt;
  return WideToUtf8(buffer.c_str());
}

}  // namespace

std::optional<std::vector<PortDevice>> Win32PortDeviceSource::EnumeratePresentDevices() {
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<PortDevice> devices;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  // The walk ends when the index passes the last device. device is reused for each, and its cbSize
  // has to be set before the first call.
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    PortDevice d;
    d.hardwareIds = HardwareIds(set, device);
    d.friendlyName = TextProperty(set, device, SPDRP_FRIENDLYNAME);
    d.manufacturer = TextProperty(set, device, SPDRP_MFG);
    d.busReportedDescription = BusReportedDescription(set, device);
    d.portName = PortName(set, device);
    d.instanceId = InstanceId(set, device);
    d.parentInstanceId = ParentInstanceId(device.DevInst);
    devices.push_back(std::move(d));
  }
  // The helpers read through the set, so it is destroyed after the last of them.
  SetupDiDestroyDeviceInfoList(set);
  return devices;
}

}  // namespace platform::serial

namespace platform::serial {

std::unique_ptr<PortDeviceSource> CreateSystemPortDeviceSource() { return std::make_unique<Win32PortDeviceSource>(); }

}  // namespace platform::serial
