#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/ComPortInfo.h"

// Declared only: the server uses this header and never sees the platform layer.
namespace platform::serial {
class PortDeviceSource;
}

// Lists the present serial ports of the system in enumeration order (no sorting).
// vidFilter / pidFilter are compared without regard to letter case; an empty
// vidFilter keeps every port, and pidFilter only narrows a non-empty vidFilter.
// Never throws for device-information failures; a failed enumeration gives an
// empty list. Reads only: no port is opened.
std::vector<ComPortInfo> ScanComPorts(const std::string& vidFilter, const std::string& pidFilter);

// The same over a given device source.
std::vector<ComPortInfo> ScanComPorts(platform::serial::PortDeviceSource& source, const std::string& vidFilter,
                                      const std::string& pidFilter);

// Reads "VID_xxxx", "PID_xxxx" and "&MI_xx" out of a hardware id, without regard
// to letter case. Succeeds only when both vendor and product id are present; vid
// and pid come back in lower case, the interface number only when "&MI_" is there.
// On failure all three outputs are cleared.
bool ParseUsbIds(const std::string& hardwareId, std::string& vid, std::string& pid,
                 std::optional<std::int32_t>& interfaceNumber);

// The serial-number component of a USB device instance id
// ("USB\VID_0403&PID_6001\A9XYZ01" gives "A9XYZ01"); nullopt for ids of other
// enumerators or without a third component.
std::optional<std::string> UsbSerialFromInstanceId(const std::string& instanceId);

// True for port names that denote a serial port: "COM" + something, in any
// letter case; on Linux also device nodes "/dev/tty" + something.
bool IsComPortName(const std::string& name);
