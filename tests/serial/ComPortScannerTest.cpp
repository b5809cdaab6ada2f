/*
 * Checks how present devices become a list of serial ports, from raw device properties to the JSON
 * sent out. A fake source feeds made-up devices to ScanComPorts, which drops those without a
 * usable port name, reads USB ids and serial numbers from the id strings, and applies the vendor
 * and product filters. The sample devices are built once and varied by small edits, so a case
 * shows just what differs. The parsing helpers and the JSON form are also tested directly, and a
 * last test scans the real machine.
 */
#include "serial/ComPortScanner.h"
#include "server/Protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/serial/PortDeviceSource.h"

using platform::serial::PortDevice;

namespace {

// Linux names serial ports by device node (/dev/ttyUSB0); on Windows only COM names count.
#ifdef _WIN32
constexpr bool kTtyNodesArePorts = false;
#else
// Used as the expected answer for the /dev/tty names in the IsComPortName table, so one table
// serves both platforms.
constexpr bool kTtyNodesArePorts = true;
#endif

// Stands in for the operating system's device list. It can give three outcomes: a list, no value
// for an enumeration that failed, or an exception.
class FakePortSource : public platform::serial::PortDeviceSource {
 public:
  explicit FakePortSource(std::optional<std::vector<PortDevice>> devices, bool throws = false)
      : devices_(std::move(devices)), throws_(throws) {}
  std::optional<std::vector<PortDevice>> EnumeratePresentDevices() override {
    // Checked before the list is returned, so a throwing source hides its devices even when it was
    // given some.
    if (throws_) throw std::runtime_error("device tree unavailable");
    return devices_;
  }

 private:
  std::optional<std::vector<PortDevice>> devices_;
  bool throws_;
};

// The vector is wrapped in an optional that has a value, so an empty vector means "no devices
// present" and not "enumeration failed". Empty filters let everything through.
std::vector<ComPortInfo> Scan(std::vector<PortDevice> devices, const std::string& vid = "",
                              const std::string& pid = "") {
  FakePortSource source(std::move(devices));
  return ScanComPorts(source, vid, pid);
}

// Order matters: the scan reports the first id that carries USB ids, here the longer one with the
// revision.
const std::vector<std::string> kFtdiIds = {"USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001"};

// The plain USB adapter, and the base for most variations: its own instance id ends in the serial
// number, and the ids have no interface part.
PortDevice Ftdi() {
  return {.hardwareIds = kFtdiIds,
          .friendlyName = "USB Serial Port (COM7)",
          .manufacturer = "FTDI",
          .busReportedDescription = "FT232R USB UART",
          .portName = "COM7",
          .instanceId = "USB\\VID_0403&PID_6001\\A9XYZ01",
          .parentInstanceId = "USB\\ROOT_HUB30\\4&2f0a1b&0&0"};
}

// One function of a device with several interfaces, marked by MI_02. The last part of its own
// instance id is not the serial number; that is the last part of the parent's id, 00A1B2C3.
PortDevice CompositeFunction() {
  return {.hardwareIds =
              std::vector<std::string>{"USB\\VID_10C4&PID_EA70&REV_0100&MI_02", "USB\\VID_10C4&PID_EA70&MI_02"},
          .friendlyName = "Silicon Labs Dual CP2105 USB to UART Bridge: Enhanced COM Port (COM9)",
          .manufacturer = "Silicon Labs",
          .busReportedDescription = "Enhanced COM Port",
          .portName = "COM9",
          .instanceId = "USB\\VID_10C4&PID_EA70&MI_02\\6&2a3b4c5d&0&0002",
          .parentInstanceId = "USB\\VID_10C4&PID_EA70\\00A1B2C3"};
}

// Its second id contains "VID&" and "PID&" but not "VID_" and "PID_", so it must not be taken for
// a USB device.
PortDevice Bluetooth() {
  return {.hardwareIds =
              std::vector<std::string>{"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002",
                                       "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&000105d6_PID&000a"},
          .friendlyName = "Standard Serial over Bluetooth link (COM5)",
          .manufacturer = "Microsoft",
          .busReportedDescription = std::nullopt,
          .portName = "COM5",
          .instanceId = "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002\\7&1b7e&0&000000000000_00000000",
          .parentInstanceId = "BTH\\MS_BTHBRB\\6&12&0&1"};
}

// Takes the device by value, so `change` edits a copy and the sample passed in stays as it was.
template <typename F>
PortDevice With(PortDevice device, F change) {
  change(device);
  return device;
}

struct ListedCase {
  const char* name;
  PortDevice device;
  ComPortInfo expected;
};

// The reported hardware id is the one that supplied the USB ids: with "ACME\SERIAL" listed first,
// the CH340 entry still reports its second id. Without USB ids the first one is used, or "" for an
// empty list. Empty manufacturer and product texts become null, whereas a missing friendly name
// becomes "".
TEST(ScanComPorts, DescribesEachKindOfDevice) {
  const std::vector<ListedCase> cases = {
      {"usb adapter: ids from the first hardware id, serial from its own instance id",
       Ftdi(),
       {.com = "COM7",
        .vid = "0403",
        .pid = "6001",
        .interfaceNumber = std::nullopt,
        .serialNumber = "A9XYZ01",
        .manufacturer = "FTDI",
        .product = "FT232R USB UART",
        .hardwareId = kFtdiIds[0],
        .friendlyName = "USB Serial Port (COM7)"}},
      {"composite function: interface number, serial of the parent device",
       CompositeFunction(),
       {.com = "COM9",
        .vid = "10c4",
        .pid = "ea70",
        .interfaceNumber = 2,
        .serialNumber = "00A1B2C3",
        .manufacturer = "Silicon Labs",
        .product = "Enhanced COM Port",
        .hardwareId = "USB\\VID_10C4&PID_EA70&REV_0100&MI_02",
        .friendlyName = "Silicon Labs Dual CP2105 USB to UART Bridge: Enhanced COM Port (COM9)"}},
      {"composite function whose parent cannot be read: no serial",
       With(CompositeFunction(), [](PortDevice& d) { d.parentInstanceId.reset(); }),
       {.com = "COM9",
        .vid = "10c4",
        .pid = "ea70",
        .interfaceNumber = 2,
        .serialNumber = std::nullopt,
        .manufacturer = "Silicon Labs",
        .product = "Enhanced COM Port",
        .hardwareId = "USB\\VID_10C4&PID_EA70&REV_0100&MI_02",
        .friendlyName = "Silicon Labs Dual CP2105 USB to UART Bridge: Enhanced COM Port (COM9)"}},
      {"vendor bus enumerator: usb ids but no serial number",
       With(Ftdi(),
            [](PortDevice& d) {
              d.hardwareIds = std::vector<std::string>{"FTDIBUS\\COMPORT&VID_0403&PID_6001"};
              // The serial number can be seen inside this id, but the id doesn't start with
              // "USB\", so none is reported.
              d.instanceId = "FTDIBUS\\VID_0403+PID_6001+A9XYZ01A\\0000";
            }),
       {.com = "COM7",
        .vid = "0403",
        .pid = "6001",
        .interfaceNumber = std::nullopt,
        .serialNumber = std::nullopt,
        .manufacturer = "FTDI",
        .product = "FT232R USB UART",
        .hardwareId = "FTDIBUS\\COMPORT&VID_0403&PID_6001",
        .friendlyName = "USB Serial Port (COM7)"}},
      {"bluetooth port: no usb keys, first hardware id",
       Bluetooth(),
       {.com = "COM5",
        .vid = std::nullopt,
        .pid = std::nullopt,
        .interfaceNumber = std::nullopt,
        .serialNumber = std::nullopt,
        .manufacturer = "Microsoft",
        .product = std::nullopt,
        .hardwareId = "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002",
        .friendlyName = "Standard Serial over Bluetooth link (COM5)"}},
      {"usb ids on a later hardware id; a generated instance component is the serial",
       {.hardwareIds = std::vector<std::string>{"ACME\\SERIAL", "USB\\VID_1A86&PID_7523"},
        .friendlyName = "USB-SERIAL CH340 (COM4)",
        .manufacturer = "wch.cn",
        .busReportedDescription = "USB Serial",
        .portName = "COM4",
        .instanceId = "USB\\VID_1A86&PID_7523\\5&1f0e2d3c&0&2",
        .parentInstanceId = std::nullopt},
       {.com = "COM4",
        .vid = "1a86",
        .pid = "7523",
        .interfaceNumber = std::nullopt,
        .serialNumber = "5&1f0e2d3c&0&2",
        .manufacturer = "wch.cn",
        .product = "USB Serial",
        .hardwareId = "USB\\VID_1A86&PID_7523",
        .friendlyName = "USB-SERIAL CH340 (COM4)"}},
      {"lower-case name kept as stored; missing and empty names",
       {.hardwareIds = std::vector<std::string>{"ACPI\\PNP0501", "*PNP0501"},
        .friendlyName = std::nullopt,
        .manufacturer = "",
        .busReportedDescription = "",
        .portName = "com3",
        .instanceId = "ACPI\\PNP0501\\1",
        .parentInstanceId = "ACPI\\PNP0A08\\0"},
       {.com = "com3",
        .vid = std::nullopt,
        .pid = std::nullopt,
        .interfaceNumber = std::nullopt,
        .serialNumber = std::nullopt,
        .manufacturer = std::nullopt,
        .product = std::nullopt,
        .hardwareId = "ACPI\\PNP0501",
        .friendlyName = ""}},
#ifndef _WIN32
      {"linux device node",
       {.hardwareIds = std::vector<std::string>{"USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043"},
        .friendlyName = "USB Serial Device (/dev/ttyACM0)",
        .manufacturer = "Arduino (www.arduino.cc)",
        .busReportedDescription = std::nullopt,
        .portName = "/dev/ttyACM0",
        .instanceId = "USB\\VID_2341&PID_0043\\75735323",
        .parentInstanceId = std::nullopt},
       {.com = "/dev/ttyACM0",
        .vid = "2341",
        .pid = "0043",
        .interfaceNumber = std::nullopt,
        .serialNumber = "75735323",
        .manufacturer = "Arduino (www.arduino.cc)",
        .product = std::nullopt,
        .hardwareId = "USB\\VID_2341&PID_0043&REV_0001",
        .friendlyName = "USB Serial Device (/dev/ttyACM0)"}},
#endif
      {"empty hardware-id list: listed without ids",
       {.hardwareIds = std::vector<std::string>{},
        .friendlyName = "Port (COM12)",
        .manufacturer = std::nullopt,
        .busReportedDescription = std::nullopt,
        .portName = "COM12",
        .instanceId = std::nullopt,
        .parentInstanceId = std::nullopt},
       {.com = "COM12",
        .vid = std::nullopt,
        .pid = std::nullopt,
        .interfaceNumber = std::nullopt,
        .serialNumber = std::nullopt,
        .manufacturer = std::nullopt,
        .product = std::nullopt,
        .hardwareId = "",
        .friendlyName = "Port (COM12)"}},
  };
  for (const ListedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ComPortInfo> ports = Scan({c.device});
    // Must be an ASSERT, because the next lines index the first element. A failure here ends the
    // test, and later cases don't run.
    ASSERT_EQ(ports.size(), 1u);
    // Compared as JSON first because a mismatch then prints readable text; the comparison of the
    // structs follows.
    EXPECT_EQ(ComPortToJson(ports[0]), ComPortToJson(c.expected));
    EXPECT_TRUE(ports[0] == c.expected);
  }
}

// Each case changes one property of a device that would otherwise be listed, so that property
// alone explains why it is missing.
TEST(ScanComPorts, LeavesOutDevicesThatAreNotComPorts) {
  // "COM" and 61 digits make 64 characters, one more than is accepted.
  const std::string longName = "COM" + std::string(61, '1');  // 64 characters: too long for the registry buffer
  const std::vector<std::pair<const char*, PortDevice>> cases = {
      {"printer port", With(Ftdi(), [](PortDevice& d) { d.portName = "LPT1"; })},
      {"unreadable hardware ids", With(Ftdi(), [](PortDevice& d) { d.hardwareIds.reset(); })},
      {"no port name", With(Ftdi(), [](PortDevice& d) { d.portName.reset(); })},
      {"empty port name", With(Ftdi(), [](PortDevice& d) { d.portName = ""; })},
      {"two-letter name", With(Ftdi(), [](PortDevice& d) { d.portName = "CO"; })},
      {"name beyond 63 characters", With(Ftdi(), [longName](PortDevice& d) { d.portName = longName; })},
      {"controlling terminal", With(Ftdi(), [](PortDevice& d) { d.portName = "/dev/tty"; })},
      {"other device node", With(Ftdi(), [](PortDevice& d) { d.portName = "/dev/lp0"; })},
  };
  for (const auto& [name, device] : cases) {
    EXPECT_TRUE(Scan({device}).empty()) << name;
  }
  // The other side of the limit: the same name cut to 63 characters is listed.
  EXPECT_EQ(Scan({With(Ftdi(), [&](PortDevice& d) { d.portName = longName.substr(0, 63); })}).size(), 1u);
}

// The names are chosen so that sorting would show: by number, com1 would come first, and by text,
// COM2 would not stand between COM10 and com1 in upper case. LPT1 drops out without disturbing the
// rest.
TEST(ScanComPorts, KeepsEnumerationOrderAndSurvivesFailures) {
  const std::vector<PortDevice> devices = {
      With(Ftdi(), [](PortDevice& d) { d.portName = "COM10"; }),
      With(Ftdi(), [](PortDevice& d) { d.portName = "LPT1"; }),
      With(Ftdi(), [](PortDevice& d) { d.portName = "COM2"; }),
      With(Ftdi(), [](PortDevice& d) { d.portName = "com1"; }),
  };
  std::vector<std::string> names;
  for (const ComPortInfo& p : Scan(devices)) names.push_back(p.com);
  EXPECT_EQ(names, (std::vector<std::string>{"COM10", "COM2", "com1"}));

  EXPECT_TRUE(Scan({}).empty());
  // A failed enumeration gives an empty list, the same as a machine without ports; the caller gets
  // no error.
  FakePortSource failed(std::nullopt);
  EXPECT_TRUE(ScanComPorts(failed, "", "").empty());
  // Given real devices on purpose, so the empty result can only come from the exception, which
  // must not leave ScanComPorts.
  FakePortSource throwing(devices, /*throws=*/true);
  EXPECT_TRUE(ScanComPorts(throwing, "", "").empty());
}

// The product counts only together with a vendor. Matching ignores case, as "10C4" finds the
// stored "10c4". The Bluetooth port has no vendor id, so any vendor filter removes it.
TEST(ScanComPorts, FiltersByVendorThenProduct) {
  const std::vector<PortDevice> devices = {
      Ftdi(),
      With(Ftdi(),
           [](PortDevice& d) {
             // Same vendor but another product, so that "0403" alone finds two ports and "0403"
             // with "6001" just one.
             d.portName = "COM8";
             d.hardwareIds = std::vector<std::string>{"USB\\VID_0403&PID_6015&REV_1000"};
           }),
      CompositeFunction(),
      Bluetooth(),
  };
  struct FilterCase {
    std::string vid, pid;
    std::vector<std::string> ports;
  };
  const std::vector<FilterCase> cases = {
      {"", "", {"COM7", "COM8", "COM9", "COM5"}},
      {"0403", "6001", {"COM7"}},
      {"0403", "", {"COM7", "COM8"}},
      {"", "6001", {"COM7", "COM8", "COM9", "COM5"}},  // a product filter alone filters nothing
      {"10C4", "", {"COM9"}},
      {"10c4", "EA70", {"COM9"}},
      {"0403", "ea70", {}},
      {"ffff", "", {}},
  };
  for (const FilterCase& c : cases) {
    std::vector<std::string> got;
    for (const ComPortInfo& p : Scan(devices, c.vid, c.pid)) got.push_back(p.com);
    EXPECT_EQ(got, c.ports) << "filters '" << c.vid << "' '" << c.pid << "'";
  }
}

// Both ids are needed for success, while the interface number is optional. Ids are returned in
// lower case and are four characters long, so "PID_600" fails.
TEST(ParseUsbIds, ReadsVendorProductAndInterface) {
  struct Case {
    std::string id;
    bool ok;
    std::string vid, pid;
    std::optional<std::int32_t> interfaceNumber;
  };
  // The interface is two hexadecimal digits: MI_0A gives 10. The accented vendor id is four
  // characters in five bytes. Its literal is split because a hex escape would otherwise swallow
  // the digits that follow it.
  const std::vector<Case> cases = {
      {"USB\\VID_0403&PID_6001&REV_0600", true, "0403", "6001", std::nullopt},
      {"usb\\vid_10C4&pid_EA70&mi_01", true, "10c4", "ea70", 1},
      {"USB\\VID_1234&PID_ABCD&MI_0A", true, "1234", "abcd", 10},
      {"USB\\VID_1234&PID_ABCD&MI_zz", true, "1234", "abcd", 0},            // not hexadecimal
      {"USB\\VID_1234&PID_ABCD&MI_1", true, "1234", "abcd", std::nullopt},  // cut short
      {"USB\\VID_GHIJ&PID_KLMN", true, "ghij", "klmn", std::nullopt},       // not checked for hex
      {"X&MI_02&PID_6001&VID_0403", true, "0403", "6001", 2},               // any order
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", true, "0403", "6001", std::nullopt},
      {"USB\\VID_\xC3\xA9"
       "123&PID_6001",
       true,
       "\xC3\xA9"
       "123",
       "6001", std::nullopt},  // characters, not bytes
      {"USB\\VID_0403", false, "", "", std::nullopt},
      {"USB\\PID_6001&MI_00", false, "", "", std::nullopt},
      {"USB\\VID_0403&PID_600", false, "", "", std::nullopt},
      {"", false, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The outputs start with leftovers on purpose: a failed parse must reset them to "" and no
    // value, not just return false.
    std::string vid = "stale", pid = "stale";
    std::optional<std::int32_t> interfaceNumber = 99;
    EXPECT_EQ(ParseUsbIds(c.id, vid, pid, interfaceNumber), c.ok);
    EXPECT_EQ(vid, c.vid);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(interfaceNumber, c.interfaceNumber);
  }
}

TEST(UsbSerialFromInstanceId, TakesEverythingAfterTheSecondBackslashOfUsbIds) {
  // The prefix has to be "USB\" with its backslash, in either case, which rules out USBSTOR and
  // FTDIBUS. Further backslashes belong to the serial number, as in "A\B", and its case is kept.
  // An empty last part counts as no serial number, not as an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"USB\\VID_0403&PID_6001\\A9XYZ01", "A9XYZ01"},
      {"usb\\VID_0403&PID_6001\\a9xyz01", "a9xyz01"},
      {"USB\\VID_10C4&PID_EA70\\5&2c4dbe4d&0&2", "5&2c4dbe4d&0&2"},
      {"USB\\VID_0403&PID_6001\\A\\B", "A\\B"},
      {"USB\\VID_0403&PID_6001\\", std::nullopt},
      {"USB\\VID_0403&PID_6001", std::nullopt},
      {"FTDIBUS\\VID_0403+PID_6001+A9XYZ01A\\0000", std::nullopt},
      {"USBSTOR\\DISK\\123", std::nullopt},
      {"USB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, serial] : cases) EXPECT_EQ(UsbSerialFromInstanceId(id), serial) << id;
}

TEST(IsComPortName, AcceptsComNamesAndTtyNodes) {
  // The COM prefix is matched without regard to case and must stand at the start, but no digit has
  // to follow: "COM" passes. A device node needs something after "/dev/tty", since that name alone
  // is the controlling terminal.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"COM1", true},
      {"com3", true},
      {"Com10", true},
      {"COM", true},
      {"CO", false},
      {"", false},
      {"LPT1", false},
      {"XCOM1", false},
      {"/dev/ttyUSB0", kTtyNodesArePorts},
      {"/dev/ttyS0", kTtyNodesArePorts},
      {"/dev/tty", false},
      {"/dev/lp0", false},
      {"ttyUSB0", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(IsComPortName(name), expected) << name;
}

// nlohmann::json keeps object keys sorted, so the dumped text is the same each time and can be
// compared whole. The field `interfaceNumber` is written under the key "interface".
TEST(ComPortToJson, WritesAllNineKeysSortedWithNulls) {
  const ComPortInfo full{.com = "COM7",
                         .vid = "10c4",
                         .pid = "ea70",
                         .interfaceNumber = 1,
                         .serialNumber = "00A1B2C3",
                         .manufacturer = "Silicon Labs",
                         .product = "CP2105",
                         .hardwareId = "USB\\VID_10C4&PID_EA70&MI_01",
                         .friendlyName = "Bridge (COM7)"};
  const nlohmann::json json = ComPortToJson(full);
  // The `j` delimiter is needed because the text contains `)"` after COM7, which would end a plain
  // raw string. The double backslash is JSON's escape for the single one in the hardware id.
  const std::string fullText =
      R"j({"com":"COM7","friendlyName":"Bridge (COM7)","hardwareId":"USB\\VID_10C4&PID_EA70&MI_01",)j"
      R"j("interface":1,"manufacturer":"Silicon Labs","pid":"ea70","product":"CP2105",)j"
      R"j("serialNumber":"00A1B2C3","vid":"10c4"})j";
  EXPECT_EQ(json.dump(), fullText);
  EXPECT_TRUE(json["interface"].is_number_integer());

  // With nothing but the port name set, the optional fields still appear, as null, while the two
  // plain strings appear as "". A reader can therefore count on every key being there.
  ComPortInfo bare;
  bare.com = "COM1";
  const std::string bareText =
      R"j({"com":"COM1","friendlyName":"","hardwareId":"","interface":null,"manufacturer":null,)j"
      R"j("pid":null,"product":null,"serialNumber":null,"vid":null})j";
  EXPECT_EQ(ComPortToJson(bare).dump(), bareText);
}

// Uses the overload without a source, which reads the machine the test runs on. The result depends
// on that machine, so only the form of each entry is checked, and having no ports passes.
TEST(ScanComPorts, LiveSystemListsOnlyDeviceNodes) {
  for (const ComPortInfo& port : ScanComPorts("", "")) {
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix.
    EXPECT_EQ(port.com.rfind("/dev/tty", 0), 0u) << port.com;
    EXPECT_EQ(ComPortToJson(port).size(), 9u);
  }
}

}  // namespace
