#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/PortDeviceSource.h"

namespace platform::serial {

// Linux source of the Ports class, read from sysfs. Every entry of class/tty with
// a `device` link is a candidate; the placeholder UARTs that serial8250 registers
// without hardware are left out (see the .cpp). Each port is described the way
// the Windows device manager would describe the same hardware:
//
//   USB device, one function    hardware ids USB\VID_0403&PID_6001&REV_0600, USB\VID_0403&PID_6001
//                               instance id  USB\VID_0403&PID_6001\<serial>
//                               parent       the hub's instance id
//   USB composite function      hardware ids USB\VID_10C4&PID_EA70&REV_0100&MI_01, USB\VID_10C4&PID_EA70&MI_01
//                               instance id  USB\VID_10C4&PID_EA70&MI_01\6&<hash>&0&0001
//                               parent       USB\VID_10C4&PID_EA70\<serial of the USB device>
//   PNP (ACPI) port             ACPI\PNP0501, *PNP0501
//   PCI port                    PCI\VEN_8086&DEV_9D3D&SUBSYS_...&REV_21, ... , PCI\VEN_8086&DEV_9D3D
//   any other bus               <BUS>\<device name>, then the device's modalias
//
// The port name is the device node ("/dev/ttyUSB0"). Ports are listed by tty
// name with numbers compared as numbers (ttyS2 before ttyS10).
class SysfsPortSource : public PortDeviceSource {
 public:
  // sysfsRoot is "/sys" on a live system; tests pass a fixture tree.
  explicit SysfsPortSource(std::filesystem::path sysfsRoot = "/sys");

  std::optional<std::vector<PortDevice>> EnumeratePresentDevices() override;

 private:
  std::optional<PortDevice> DescribeTty(const std::string& ttyName) const;

  std::filesystem::path root_;
};

}  // namespace platform::serial
