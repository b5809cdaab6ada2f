#include "platform/linux/SysfsPortSource.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace platform::serial {
namespace {

// Highest number of directories walked up from a tty's device to find its USB
// interface (usb-serial hangs a port device below the interface; cdc-acm does not).
constexpr int kMaxInterfaceDepth = 3;
// serial-base (kernels 6.5+) puts a controller and a port device between the
// hardware and its tty.
constexpr int kMaxSerialBaseDepth = 4;

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Trim(const std::string& text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Attribute files are bytes; device-reported strings may be anything. Invalid
// UTF-8 becomes U+FFFD and NULs are dropped so every text can go into JSON.
std::string SanitizeUtf8(const std::string& in) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    if (lead == 0) {
      ++i;
      continue;
    }
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    bool valid = length != 0 && i + length <= in.size();
    std::uint32_t code = valid ? (lead & (0xFF >> (length + 1))) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(in, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// One sysfs attribute without its trailing newline; nullopt when unreadable.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return SanitizeUtf8(text);
}

// A device-reported string, nullopt when unreadable or empty.
std::optional<std::string> ReadText(const fs::path& file) {
  std::optional<std::string> text = ReadAttribute(file);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A hexadecimal id attribute ("0403", "0x8086") in upper case without its "0x".
std::optional<std::string> ReadHexId(const fs::path& file) {
  std::optional<std::string> text = ReadAttribute(file);
  if (!text) return std::nullopt;
  std::string value = Trim(*text);
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) value.erase(0, 2);
  if (value.empty()) return std::nullopt;
  return AsciiUpper(value);
}

// Name of the bus or driver a sysfs link points to ("usb", "pnp", "cdc_acm").
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

bool IsUsbDevice(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "idVendor", ec) && fs::is_regular_file(dir / "idProduct", ec);
}

bool IsWithin(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (d == dir.end() || *d != *r) return false;
  }
  return d != dir.end();
}

std::string Fnv1aHex(const std::string& text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  char out[9];
  std::snprintf(out, sizeof(out), "%08x", hash);
  return out;
}

// Windows takes a USB serial number into the instance id only when it is made
// of printable ASCII without spaces and commas; otherwise it generates one.
bool IsUsableSerial(const std::string& serial) {
  if (serial.empty()) return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ',';
  });
}

// The port number at the end of a USB device name ("1-1.4" gives "4").
std::string TrailingNumber(const std::string& name) {
  std::size_t begin = name.size();
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  return begin == name.size() ? std::string("0") : name.substr(begin);
}

std::string UsbIdBase(const std::string& vid, const std::string& pid) { return "USB\\VID_" + vid + "&PID_" + pid; }

// Instance id of a USB device: its serial number, or a generated component in
// the system's "depth&hash&0&port" shape, stable for the same physical port.
std::optional<std::string> UsbDeviceInstanceId(const fs::path& dir) {
  const std::optional<std::string> vid = ReadHexId(dir / "idVendor");
  const std::optional<std::string> pid = ReadHexId(dir / "idProduct");
  if (!vid || !pid) return std::nullopt;
  const std::string name = dir.filename().string();
  const std::optional<std::string> serial = ReadAttribute(dir / "serial");
  const std::string instance =
      (serial && IsUsableSerial(*serial)) ? *serial : "5&" + Fnv1aHex(name) + "&0&" + TrailingNumber(name);
  return UsbIdBase(*vid, *pid) + "\\" + instance;
}

// Numbers inside names compare by value, so ttyS2 sorts before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string na = a.substr(si, ei - si), nb = b.substr(sj, ej - sj);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}

void DescribeUsb(const fs::path& interfaceDir, bool acm, PortDevice& device) {
  const fs::path usbDir = interfaceDir.parent_path();
  const std::string vid = ReadHexId(usbDir / "idVendor").value_or("");
  const std::string pid = ReadHexId(usbDir / "idProduct").value_or("");
  const std::optional<std::string> rev = ReadHexId(usbDir / "bcdDevice");
  const std::string base = UsbIdBase(vid, pid);

  // Windows splits a device into interface functions (the composite driver)
  // when it has several interfaces and a class that allows it: none (per
  // interface) or the IAD class EF. A CDC-class device (02) stays whole.
  int interfaceCount = 1;
  if (std::optional<std::string> count = ReadAttribute(usbDir / "bNumInterfaces")) {
    std::istringstream(Trim(*count)) >> interfaceCount;
  }
  const std::string deviceClass = AsciiUpper(Trim(ReadAttribute(usbDir / "bDeviceClass").value_or("00")));
  const bool composite = interfaceCount > 1 && (deviceClass == "00" || deviceClass == "EF");

  std::optional<std::string> description;
  if (composite) {
    std::string number = AsciiUpper(Trim(ReadAttribute(interfaceDir / "bInterfaceNumber").value_or("00")));
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    const std::string mi = "&MI_" + number;
    std::vector<std::string> ids;
    if (rev) ids.push_back(base + "&REV_" + *rev + mi);
    ids.push_back(base + mi);
    device.hardwareIds = std::move(ids);
    device.instanceId = base + mi + "\\6&" + Fnv1aHex(usbDir.filename().string()) + "&0&" +
                        std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
    device.parentInstanceId = UsbDeviceInstanceId(usbDir);
    // A function reports its interface string when it has one, else the device's name.
    description = ReadText(interfaceDir / "interface");
    if (!description) description = ReadText(usbDir / "product");
  } else {
    std::vector<std::string> ids;
    if (rev) ids.push_back(base + "&REV_" + *rev);
    ids.push_back(base);
    device.hardwareIds = std::move(ids);
    device.instanceId = UsbDeviceInstanceId(usbDir);
    if (IsUsbDevice(usbDir.parent_path())) device.parentInstanceId = UsbDeviceInstanceId(usbDir.parent_path());
    description = ReadText(usbDir / "product");
  }
  device.manufacturer = ReadText(usbDir / "manufacturer");
  device.busReportedDescription = description;
  const std::string generic = acm ? "USB Serial Device" : "USB Serial Port";
  device.friendlyName = description.value_or(generic) + " (" + *device.portName + ")";
}

void DescribeOtherBus(const fs::path& hardwareDir, PortDevice& device) {
  const std::string bus = LinkName(hardwareDir / "subsystem");
  const std::string name = hardwareDir.filename().string();
  std::vector<std::string> ids;

  if (bus == "pnp") {
    // The first line is the device's own PNP id; the others are compatible ids.
    std::istringstream lines(ReadAttribute(hardwareDir / "id").value_or(""));
    std::string first;
    std::getline(lines, first);
    first = Trim(first);
    if (!first.empty()) {
      ids = {"ACPI\\" + first, "*" + first};
      device.instanceId = "ACPI\\" + first + "\\" + name;
    }
  } else if (bus == "pci") {
    const std::optional<std::string> vendor = ReadHexId(hardwareDir / "vendor");
    const std::optional<std::string> product = ReadHexId(hardwareDir / "device");
    if (vendor && product) {
      const std::string base = "PCI\\VEN_" + *vendor + "&DEV_" + *product;
      const std::optional<std::string> subVendor = ReadHexId(hardwareDir / "subsystem_vendor");
      const std::optional<std::string> subDevice = ReadHexId(hardwareDir / "subsystem_device");
      const std::optional<std::string> revision = ReadHexId(hardwareDir / "revision");
      const std::string rev = revision ? "&REV_" + *revision : std::string();
      if (subVendor && subDevice) {
        const std::string subsys = base + "&SUBSYS_" + *subDevice + *subVendor;
        if (revision) ids.push_back(subsys + rev);
        ids.push_back(subsys);
      }
      if (revision) ids.push_back(base + rev);
      ids.push_back(base);
      device.instanceId = ids.front() + "\\" + name;
    }
  }

  if (ids.empty()) {
    ids.push_back(AsciiUpper(bus.empty() ? std::string("serial") : bus) + "\\" + name);
    if (std::optional<std::string> modalias = ReadText(hardwareDir / "modalias")) ids.push_back(*modalias);
    device.instanceId = ids.front();
  }
  device.hardwareIds = std::move(ids);
  device.friendlyName = "Communications Port (" + *device.portName + ")";
}

}  // namespace

SysfsPortSource::SysfsPortSource(fs::path sysfsRoot) : root_(std::move(sysfsRoot)) {}

std::optional<std::vector<PortDevice>> SysfsPortSource::EnumeratePresentDevices() {
  std::error_code ec;
  fs::directory_iterator it(root_ / "class" / "tty", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), NaturalLess);

  std::vector<PortDevice> devices;
  for (const std::string& name : names) {
    if (std::optional<PortDevice> device = DescribeTty(name)) devices.push_back(std::move(*device));
  }
  return devices;
}

// Which ttys are ports: those backed by a device (virtual consoles, ptys and
// the like have no `device` link). serial_core ports report the UART it found
// in `type`; 0 means none. serial8250 registers placeholder ports (ttyS0-ttyS31)
// under its own platform device whether or not a UART is there, so one of those
// counts only when `type` names a UART.
std::optional<PortDevice> SysfsPortSource::DescribeTty(const std::string& ttyName) const {
  std::error_code ec;
  const fs::path ttyDir = root_ / "class" / "tty" / ttyName;
  const fs::path deviceDir = fs::canonical(ttyDir / "device", ec);
  if (ec || !fs::is_directory(deviceDir, ec)) return std::nullopt;

  const std::optional<std::string> uartType = ReadAttribute(ttyDir / "type");
  const bool hasUart = uartType && !Trim(*uartType).empty() && Trim(*uartType) != "0";
  if (uartType && !hasUart) return std::nullopt;

  fs::path hardwareDir = deviceDir;
  for (int i = 0; i < kMaxSerialBaseDepth && LinkName(hardwareDir / "subsystem") == "serial-base"; ++i) {
    hardwareDir = hardwareDir.parent_path();
  }
  const bool placeholder8250 =
      hardwareDir.filename() == "serial8250" || LinkName(hardwareDir / "driver") == "serial8250";
  if (placeholder8250 && !hasUart) return std::nullopt;

  PortDevice device;
  std::string node = ttyName;
  std::replace(node.begin(), node.end(), '!', '/');  // sysfs spells /dev subdirectories with '!'
  device.portName = "/dev/" + node;

  const fs::path root = fs::canonical(root_, ec);
  fs::path dir = deviceDir;
  for (int depth = 0; depth < kMaxInterfaceDepth && !root.empty() && IsWithin(dir, root); ++depth) {
    std::error_code fileEc;
    if (fs::is_regular_file(dir / "bInterfaceNumber", fileEc) && IsUsbDevice(dir.parent_path())) {
      const bool acm = LinkName(dir / "driver") == "cdc_acm" || ttyName.rfind("ttyACM", 0) == 0;
      DescribeUsb(dir, acm, device);
      return device;
    }
    dir = dir.parent_path();
  }
  DescribeOtherBus(hardwareDir, device);
  return device;
}

#ifndef _WIN32
std::unique_ptr<PortDeviceSource> CreateSystemPortDeviceSource() { return std::make_unique<SysfsPortSource>("/sys"); }
#endif

}  // namespace platform::serial
