#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::serial {

// One present device of the system's Ports class, described the way the device
// manager keeps it. Every text is UTF-8. A property the system cannot read is
// nullopt; the scanner decides what a missing or empty value means.
struct PortDevice {
  // The hardware-id list in the system's order; nullopt when it cannot be read.
  std::optional<std::vector<std::string>> hardwareIds;
  std::optional<std::string> friendlyName;
  std::optional<std::string> manufacturer;
  // The name the device itself reports on its bus (for USB, its string descriptor).
  std::optional<std::string> busReportedDescription;
  // "COM7" on Windows, the device node path ("/dev/ttyUSB0") on Linux.
  std::optional<std::string> portName;
  std::optional<std::string> instanceId;
  // Instance id of the device's parent in the device tree (for a USB interface
  // function, the USB device it belongs to).
  std::optional<std::string> parentInstanceId;

  bool operator==(const PortDevice&) const = default;
};

// Lists the present devices of the Ports class. Reading only: nothing is opened.
class PortDeviceSource {
 public:
  virtual ~PortDeviceSource() = default;

  // The devices in the system's enumeration order; nullopt when the class
  // cannot be enumerated at all.
  virtual std::optional<std::vector<PortDevice>> EnumeratePresentDevices() = 0;
};

// The source of the platform the program runs on (sysfs under /sys on Linux).
std::unique_ptr<PortDeviceSource> CreateSystemPortDeviceSource();

}  // namespace platform::serial
