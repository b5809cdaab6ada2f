#include "serial/ComPortScanner.h"

#include <cstddef>
#include <exception>
#include <utility>

#include "platform/serial/PortDeviceSource.h"

namespace {

// Longest port name the device registry value can hold (128-byte buffer with its terminator).
constexpr std::size_t kMaxPortNameChars = 63;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

// Byte length of the UTF-8 sequence starting with this byte (1 for stray bytes).
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::size_t CountChars(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    i += Utf8SequenceLength(static_cast<unsigned char>(text[i]));
  }
  return count;
}

// Cuts `count` characters starting at byte `pos`; false when the text is shorter.
// Counting characters rather than bytes keeps a multi-byte character whole.
bool TakeChars(const std::string& text, std::size_t pos, std::size_t count, std::string& out) {
  std::size_t end = pos;
  for (std::size_t i = 0; i < count; ++i) {
    if (end >= text.size()) return false;
    end += Utf8SequenceLength(static_cast<unsigned char>(text[end]));
  }
  if (end > text.size()) return false;  // the last character is cut off
  out = text.substr(pos, end - pos);
  return true;
}

// Finds `key` in the upper-case copy and cuts `count` characters after it from the original.
bool CutAfter(const std::string& original, const std::string& upper, const char* key, std::size_t count,
              std::string& out) {
  const std::string needle(key);
  const std::size_t pos = upper.find(needle);
  if (pos == std::string::npos) return false;
  return TakeChars(original, pos + needle.size(), count, out);
}

// Leading hexadecimal digits as a number; text that does not start with one reads as 0.
std::int32_t LeadingHex(const std::string& text) {
  std::int32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    value = value * 16 + digit;
  }
  return value;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

std::optional<std::string> NonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool ParseUsbIds(const std::string& hardwareId, std::string& vid, std::string& pid,
                 std::optional<std::int32_t>& interfaceNumber) {
  vid.clear();
  pid.clear();
  interfaceNumber.reset();
  const std::string upper = AsciiUpper(hardwareId);
  std::string vidText, pidText;
  if (!CutAfter(hardwareId, upper, "VID_", 4, vidText) || !CutAfter(hardwareId, upper, "PID_", 4, pidText)) {
    return false;
  }
  vid = AsciiLower(vidText);
  pid = AsciiLower(pidText);
  std::string miText;
  if (CutAfter(hardwareId, upper, "&MI_", 2, miText)) interfaceNumber = LeadingHex(AsciiLower(miText));
  return true;
}

std::optional<std::string> UsbSerialFromInstanceId(const std::string& instanceId) {
  const std::size_t first = instanceId.find('\\');
  if (first == std::string::npos || AsciiUpper(instanceId.substr(0, first)) != "USB") return std::nullopt;
  const std::size_t second = instanceId.find('\\', first + 1);
  if (second == std::string::npos || second + 1 >= instanceId.size()) return std::nullopt;
  return instanceId.substr(second + 1);
}

bool IsComPortName(const std::string& name) {
  if (name.size() > 2 && StartsWithNoCase(name, "com")) return true;
#ifndef _WIN32
  // Linux names its serial ports by device node: /dev/ttyS0, /dev/ttyUSB0, /dev/ttyACM0.
  static const std::string kTtyPrefix = "/dev/tty";
  if (name.size() > kTtyPrefix.size() && StartsWithNoCase(name, kTtyPrefix)) return true;
#endif
  return false;
}

std::vector<ComPortInfo> ScanComPorts(const std::string& vidFilter, const std::string& pidFilter) {
  std::unique_ptr<platform::serial::PortDeviceSource> source;
  try {
    source = platform::serial::CreateSystemPortDeviceSource();
  } catch (const std::exception&) {
    return {};
  }
  if (!source) return {};
  return ScanComPorts(*source, vidFilter, pidFilter);
}

std::vector<ComPortInfo> ScanComPorts(platform::serial::PortDeviceSource& source, const std::string& vidFilter,
                                      const std::string& pidFilter) {
  const std::string wantVid = AsciiLower(vidFilter);
  const std::string wantPid = AsciiLower(pidFilter);

  std::optional<std::vector<platform::serial::PortDevice>> devices;
  try {
    devices = source.EnumeratePresentDevices();
  } catch (const std::exception&) {
    // A source that cannot list the class at all counts as an empty class.
    return {};
  }
  if (!devices) return {};

  std::vector<ComPortInfo> ports;
  for (const platform::serial::PortDevice& device : *devices) {
    if (!device.hardwareIds) continue;
    const std::vector<std::string>& hardwareIds = *device.hardwareIds;

    if (!device.portName || device.portName->empty() || CountChars(*device.portName) > kMaxPortNameChars) continue;
    if (!IsComPortName(*device.portName)) continue;  // LPT and other members of the class

    ComPortInfo port;
    port.com = *device.portName;
    port.friendlyName = device.friendlyName.value_or(std::string());
    port.manufacturer = NonEmpty(device.manufacturer);
    port.product = NonEmpty(device.busReportedDescription);

    bool hasUsbIds = false;
    for (const std::string& id : hardwareIds) {
      std::string vid, pid;
      std::optional<std::int32_t> interfaceNumber;
      if (ParseUsbIds(id, vid, pid, interfaceNumber)) {
        port.vid = std::move(vid);
        port.pid = std::move(pid);
        port.interfaceNumber = interfaceNumber;
        port.hardwareId = id;
        hasUsbIds = true;
        break;
      }
    }

    if (!wantVid.empty()) {
      if (!hasUsbIds || *port.vid != wantVid) continue;
      if (!wantPid.empty() && *port.pid != wantPid) continue;
    }

    if (hasUsbIds) {
      // An interface function of a composite device carries no serial number of
      // its own: the number belongs to the USB device above it.
      const std::optional<std::string>& owner = port.interfaceNumber ? device.parentInstanceId : device.instanceId;
      if (owner) port.serialNumber = UsbSerialFromInstanceId(*owner);
    } else if (!hardwareIds.empty()) {
      port.hardwareId = hardwareIds.front();
    }

    ports.push_back(std::move(port));
  }
  return ports;
}
