#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One serial port with the USB identity of the device behind it. The four USB
// fields (vid, pid, interfaceNumber, serialNumber) are absent for a device whose
// hardware ids carry no vendor and product id; vid and pid come as a pair.
struct ComPortInfo {
  std::string com;                              // port name as stored ("COM7", "/dev/ttyUSB0")
  std::optional<std::string> vid;               // 4 characters, lower case
  std::optional<std::string> pid;               // 4 characters, lower case
  std::optional<std::int32_t> interfaceNumber;  // "interface" is a macro on Windows
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;  // the name the device reports on its bus
  std::string hardwareId;              // the id the USB ids came from, else the first one
  std::string friendlyName;            // empty when the device has none

  bool operator==(const ComPortInfo&) const = default;
};
