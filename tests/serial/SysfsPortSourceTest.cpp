/*
 * Builds a fake sysfs tree in a temp directory, points a port source at its root and compares the
 * ports found, and the JSON entries made from them, with literal expectations. The Add helpers
 * nest by path: a device directory comes first, an interface below it whose path is returned, then
 * a tty that hangs off that path. BuildMachine combines them into the one machine that the first
 * two tests share, while the later tests lay out small trees for single edge cases. Each test owns
 * its tree, so no state passes between them.
 */
#include "platform/linux/SysfsPortSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "serial/ComPortScanner.h"
#include "serial/SysfsTree.h"
#include "server/Protocol.h"

namespace platform::serial {

// Sits in the namespace of PortDevice because GoogleTest finds PrintTo by argument-dependent
// lookup. The size assertion further down prints the whole device list through it.
void PrintTo(const PortDevice& d, std::ostream* os) {
  // Quotes mark a present value, so an empty string prints as "" and a missing one as none.
  const auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  *os << "{port " << opt(d.portName) << ", ids [";
  // An absent list and an empty list print alike, as ids [].
  if (d.hardwareIds) {
    for (const std::string& id : *d.hardwareIds) *os << id << " ";
  }
  *os << "], friendly " << opt(d.friendlyName) << ", mfg " << opt(d.manufacturer) << ", bus "
      << opt(d.busReportedDescription) << ", instance " << opt(d.instanceId) << ", parent " << opt(d.parentInstanceId)
      << "}";
}

}  // namespace platform::serial

namespace {

using platform::serial::PortDevice;
using platform::serial::SysfsPortSource;
using ::testing::MatchesRegex;
using ::testing::Optional;

// Attribute values as text. BuildMachine fills this by position, so reordering the fields would
// silently move values to other attributes, all of them being strings. The optional ones stand for
// attribute files that may not exist at all.
struct UsbSpec {
  std::string vid, pid, rev, deviceClass, numInterfaces;
  std::optional<std::string> serial, manufacturer, product;
};

// Paths are relative to the tree root. File creates the parent directories, so the device
// directory needs no separate step.
void AddUsbDevice(const SysfsTree& t, const std::string& rel, const UsbSpec& s) {
  t.File(rel + "/idVendor", s.vid);
  t.File(rel + "/idProduct", s.pid);
  t.File(rel + "/bcdDevice", s.rev);
  t.File(rel + "/bDeviceClass", s.deviceClass);
  t.File(rel + "/bNumInterfaces", s.numInterfaces);  // sysfs pads it: " 2"
  // An unset optional writes no file, which is a different case for the reader than a file holding
  // only a newline.
  if (s.serial) t.File(rel + "/serial", *s.serial);
  if (s.manufacturer) t.File(rel + "/manufacturer", *s.manufacturer);
  if (s.product) t.File(rel + "/product", *s.product);
  t.Bus(rel, "usb");
  t.Driver(rel, "usb", "usb");
}

// Returns the interface path for the tty helpers to build on. A caller that drops the result gets
// an interface without a port, as with 1-2:1.1 below.
std::string AddInterface(const SysfsTree& t, const std::string& deviceRel, const std::string& name,
                         const std::string& number, const std::string& driver,
                         const std::optional<std::string>& interfaceString = std::nullopt) {
  const std::string rel = deviceRel + "/" + name;
  t.File(rel + "/bInterfaceNumber", number);
  // The class is ff for every interface, those bound to cdc_acm included, so what sets them apart
  // here is the number, the driver and the optional string.
  t.File(rel + "/bInterfaceClass", "ff");
  if (interfaceString) t.File(rel + "/interface", *interfaceString);
  t.Bus(rel, "usb");
  t.Driver(rel, "usb", driver);
  return rel;
}

// usb-serial drivers put a port device between the interface and the tty.
void AddUsbSerialTty(const SysfsTree& t, const std::string& interfaceRel, const std::string& name,
                     const std::string& driver) {
  // The port directory takes the name of the tty, giving for example 1-1:1.0/ttyUSB0/tty/ttyUSB0.
  const std::string port = interfaceRel + "/" + name;
  t.File(port + "/port_number", "0");
  t.Bus(port, "usb-serial");
  t.Driver(port, "usb-serial", driver);
  // The device link ends at the port directory, which has no USB ids of its own. Those lie two
  // levels up, past the interface.
  t.Tty(name, port, port);
}

// cdc-acm hangs the tty directly off its control interface.
void AddAcmTty(const SysfsTree& t, const std::string& interfaceRel, const std::string& name) {
  // With no port directory between them, the link target is the interface itself:
  // 1-3:1.0/tty/ttyACM0 has its device link on 1-3:1.0.
  t.Tty(name, interfaceRel, interfaceRel);
}

// Kernels since 6.5 put a serial-base controller and port between the UART and its tty.
void AddSerialBaseTty(const SysfsTree& t, const std::string& hardwareRel, const std::string& ctrlName,
                      const std::string& portName, const std::string& name, const std::string& uartType) {
  // For the ACPI UART this gives devices/pnp0/00:05/00:05:0/00:05:0.0, so the hardware ids are two
  // levels above the target of the device link.
  const std::string ctrl = hardwareRel + "/" + ctrlName;
  const std::string port = ctrl + "/" + portName;
  t.Dir(port);
  t.Bus(ctrl, "serial-base");
  t.Driver(ctrl, "serial-base", "ctrl");
  t.Bus(port, "serial-base");
  t.Driver(port, "serial-base", "port");
  // The UART type becomes the type attribute of the tty. ttyS0 with 4 is expected as a port, ttyS1
  // with 0 is not.
  t.Tty(name, port, port, uartType);
}

// Each path extends the one before, so a device's parent is found by walking up directories: the
// hub is devices/pci0000:00/0000:00:14.0/usb1/1-4. Definition order matters, since the later
// strings are built from the earlier ones.
const std::string kXhci = "devices/pci0000:00/0000:00:14.0";
const std::string kRootHub = kXhci + "/usb1";
const std::string kHub = kRootHub + "/1-4";

// A PC with an FTDI adapter, a three-interface composite bridge, an Arduino-style
// CDC device, an IAD composite board and a serial-less CH340 behind a hub, one
// ACPI UART, one PCI UART, the serial8250 placeholders and virtual consoles.
void BuildMachine(const SysfsTree& t) {
  // The serial number of the root hub is the PCI address of its controller. It returns as the last
  // part of the expected parent id of devices plugged straight into it,
  // USB\VID_1D6B&PID_0002\0000:00:14.0.
  AddUsbDevice(t, kRootHub,
               {"1d6b", "0002", "0606", "09", " 1", "0000:00:14.0", "Linux xhci-hcd", "xHCI Host Controller"});

  // A single interface, so the expected ids carry no MI_ part and the serial number ends the
  // instance id.
  AddUsbDevice(t, kRootHub + "/1-1", {"0403", "6001", "0600", "00", " 1", "A9XYZ01", "FTDI", "FT232R USB UART"});
  AddUsbSerialTty(t, AddInterface(t, kRootHub + "/1-1", "1-1:1.0", "00", "ftdi_sio"), "ttyUSB0", "ftdi_sio");

  const std::string cp = kRootHub + "/1-2";
  AddUsbDevice(t, cp, {"10c4", "ea70", "0100", "00", " 3", "00A1B2C3", "Silicon Labs", "CP2105 Dual UART Bridge"});
  // This interface gets no tty, so three interfaces yield only two ports.
  AddInterface(t, cp, "1-2:1.1", "01", "usbfs");
  // ttyUSB1 sits on interface 02 and ttyUSB2 on 00, so the interface number cannot be derived from
  // the tty number. Only this one has an interface string, which is expected as its description;
  // ttyUSB2 falls back to the product string.
  AddUsbSerialTty(t, AddInterface(t, cp, "1-2:1.2", "02", "cp210x", "Enhanced COM Port"), "ttyUSB1", "cp210x");
  AddUsbSerialTty(t, AddInterface(t, cp, "1-2:1.0", "00", "cp210x"), "ttyUSB2", "cp210x");

  const std::string uno = kRootHub + "/1-3";
  // Class 02 with two interfaces is expected as one whole device, without MI_ in its ids. The
  // missing product string leads to the generic name "USB Serial Device" and no bus description.
  AddUsbDevice(t, uno, {"2341", "0043", "0001", "02", " 2", "75735323", "Arduino (www.arduino.cc)", std::nullopt});
  AddAcmTty(t, AddInterface(t, uno, "1-3:1.0", "00", "cdc_acm"), "ttyACM0");
  AddInterface(t, uno, "1-3:1.1", "01", "cdc_acm");

  // The hub has no serial number, so the parent id expected for the CH340 behind it is a generated
  // one ending in 4, the port number in 1-4.
  AddUsbDevice(t, kHub, {"05e3", "0608", "6060", "09", " 1", std::nullopt, std::nullopt, "USB2.0 Hub"});
  const std::string pico = kHub + "/1-4.1";
  // Class ef with two interfaces is split into functions, unlike the class 02 board above: the
  // port gets MI_00 and the board becomes its parent.
  AddUsbDevice(t, pico, {"2e8a", "000a", "0100", "ef", " 2", "E660583883724A32", "Raspberry Pi", "Board in FS mode"});
  AddAcmTty(t, AddInterface(t, pico, "1-4.1:1.0", "00", "cdc_acm", "Board CDC"), "ttyACM1");
  AddInterface(t, pico, "1-4.1:1.1", "01", "cdc_acm");

  const std::string ch = kHub + "/1-4.2";
  // Neither serial number nor manufacturer: the manufacturer stays unset and the instance id is
  // generated, ending in 2 for port 2 of the hub.
  AddUsbDevice(t, ch, {"1a86", "7523", "0264", "ff", " 1", std::nullopt, std::nullopt, "USB Serial"});
  AddUsbSerialTty(t, AddInterface(t, ch, "1-4.2:1.0", "00", "ch341"), "ttyUSB3", "ch341");

  const std::string acpi = "devices/pnp0/00:05";
  // One id gives two expected hardware ids, ACPI\PNP0501 and *PNP0501, and the directory name
  // 00:05 ends the instance id.
  t.File(acpi + "/id", "PNP0501");
  t.Bus(acpi, "pnp");
  t.Driver(acpi, "pnp", "serial");
  AddSerialBaseTty(t, acpi, "00:05:0", "00:05:0.0", "ttyS0", "4");

  const std::string placeholder = "devices/platform/serial8250";
  t.File(placeholder + "/modalias", "platform:serial8250");
  t.Bus(placeholder, "platform");
  t.Driver(placeholder, "platform", "serial8250");
  // Type 0 keeps ttyS1 out of the expected list although its links are complete.
  AddSerialBaseTty(t, placeholder, "serial8250:0", "serial8250:0.1", "ttyS1", "0");
  // Older kernels link the tty straight to the platform device.
  t.Tty("ttyS2", placeholder, placeholder);                    // no type attribute: not confirmed
  t.Tty("ttyS3", placeholder, placeholder, std::string("4"));  // a UART found by legacy probing

  const std::string lpss = "devices/pci0000:00/0000:00:1e.0";
  // The expected ids drop the 0x and use upper case. SUBSYS puts the subsystem device before the
  // vendor, so 0x2245 and 0x17aa become 224517AA.
  t.File(lpss + "/vendor", "0x8086");
  t.File(lpss + "/device", "0x9d27");
  t.File(lpss + "/subsystem_vendor", "0x17aa");
  t.File(lpss + "/subsystem_device", "0x2245");
  t.File(lpss + "/revision", "0x21");
  t.Bus(lpss, "pci");
  // Number 10 tests the sort order: plain string order would put ttyS10 before ttyS3, but it is
  // expected after it.
  AddSerialBaseTty(t, lpss, "0000:00:1e.0:0", "0000:00:1e.0:0.0", "ttyS10", "18");

  // No device link, as for virtual terminals, so none of these four may show up as a port.
  for (const char* name : {"console", "ptmx", "tty0", "tty1"}) t.Tty(name, "devices/virtual", std::nullopt);
}

// One row of the expected table. The port, ids and friendly name are not optional here, so a
// device lacking one of them fails the comparison.
struct ExpectedPort {
  std::string port;
  std::vector<std::string> hardwareIds;
  std::string friendlyName;
  std::optional<std::string> manufacturer;
  std::optional<std::string> busDescription;
  // A pattern, because generated ids contain a hash whose value is not fixed. It must match the
  // whole string, and four backslashes in the source match a single one in the id.
  std::string instanceIdRegex;
  // Unset means the device must have no parent id, not that the check is skipped.
  std::optional<std::string> parentRegex;
};

// The tree lists 15 ttys and 9 are expected: ttyS1, ttyS2 and the four virtual ones drop out.
TEST(SysfsPortSource, DescribesEachKindOfPortInNameOrder) {
  SysfsTree tree;
  BuildMachine(tree);
  SysfsPortSource source(tree.Root());
  const std::optional<std::vector<PortDevice>> devices = source.EnumeratePresentDevices();
  ASSERT_TRUE(devices.has_value());

  const std::vector<ExpectedPort> expected = {
      {"/dev/ttyACM0",
       {"USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043"},
       "USB Serial Device (/dev/ttyACM0)",
       "Arduino (www.arduino.cc)",
       std::nullopt,
       "USB\\\\VID_2341&PID_0043\\\\75735323",
       "USB\\\\VID_1D6B&PID_0002\\\\0000:00:14\\.0"},
      {"/dev/ttyACM1",
       {"USB\\VID_2E8A&PID_000A&REV_0100&MI_00", "USB\\VID_2E8A&PID_000A&MI_00"},
       "Board CDC (/dev/ttyACM1)",
       "Raspberry Pi",
       "Board CDC",
       "USB\\\\VID_2E8A&PID_000A&MI_00\\\\6&[0-9a-f]{8}&0&0000",
       "USB\\\\VID_2E8A&PID_000A\\\\E660583883724A32"},
      {"/dev/ttyS0",
       {"ACPI\\PNP0501", "*PNP0501"},
       "Communications Port (/dev/ttyS0)",
       std::nullopt,
       std::nullopt,
       "ACPI\\\\PNP0501\\\\00:05",
       std::nullopt},
      {"/dev/ttyS3",
       {"PLATFORM\\serial8250", "platform:serial8250"},
       "Communications Port (/dev/ttyS3)",
       std::nullopt,
       std::nullopt,
       "PLATFORM\\\\serial8250",
       std::nullopt},
      {"/dev/ttyS10",
       {"PCI\\VEN_8086&DEV_9D27&SUBSYS_224517AA&REV_21", "PCI\\VEN_8086&DEV_9D27&SUBSYS_224517AA",
        "PCI\\VEN_8086&DEV_9D27&REV_21", "PCI\\VEN_8086&DEV_9D27"},
       "Communications Port (/dev/ttyS10)",
       std::nullopt,
       std::nullopt,
       "PCI\\\\VEN_8086&DEV_9D27&SUBSYS_224517AA&REV_21\\\\0000:00:1e\\.0",
       std::nullopt},
      {"/dev/ttyUSB0",
       {"USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001"},
       "FT232R USB UART (/dev/ttyUSB0)",
       "FTDI",
       "FT232R USB UART",
       "USB\\\\VID_0403&PID_6001\\\\A9XYZ01",
       "USB\\\\VID_1D6B&PID_0002\\\\0000:00:14\\.0"},
      {"/dev/ttyUSB1",
       {"USB\\VID_10C4&PID_EA70&REV_0100&MI_02", "USB\\VID_10C4&PID_EA70&MI_02"},
       "Enhanced COM Port (/dev/ttyUSB1)",
       "Silicon Labs",
       "Enhanced COM Port",
       "USB\\\\VID_10C4&PID_EA70&MI_02\\\\6&[0-9a-f]{8}&0&0002",
       "USB\\\\VID_10C4&PID_EA70\\\\00A1B2C3"},
      {"/dev/ttyUSB2",
       {"USB\\VID_10C4&PID_EA70&REV_0100&MI_00", "USB\\VID_10C4&PID_EA70&MI_00"},
       "CP2105 Dual UART Bridge (/dev/ttyUSB2)",
       "Silicon Labs",
       "CP2105 Dual UART Bridge",
       "USB\\\\VID_10C4&PID_EA70&MI_00\\\\6&[0-9a-f]{8}&0&0000",
       "USB\\\\VID_10C4&PID_EA70\\\\00A1B2C3"},
      // No serial number: the instance component is generated, stable per physical port.
      {"/dev/ttyUSB3",
       {"USB\\VID_1A86&PID_7523&REV_0264", "USB\\VID_1A86&PID_7523"},
       "USB Serial (/dev/ttyUSB3)",
       std::nullopt,
       "USB Serial",
       "USB\\\\VID_1A86&PID_7523\\\\5&[0-9a-f]{8}&0&2",
       "USB\\\\VID_05E3&PID_0608\\\\5&[0-9a-f]{8}&0&4"},
  };

  // Stops the test on a mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(devices->size(), expected.size()) << ::testing::PrintToString(*devices);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PortDevice& d = (*devices)[i];
    const ExpectedPort& e = expected[i];
    SCOPED_TRACE(e.port);
    EXPECT_EQ(d.portName, e.port);
    // Compares order as well as content; the lists run from the most specific id to the most
    // general.
    EXPECT_EQ(d.hardwareIds, e.hardwareIds);
    EXPECT_EQ(d.friendlyName, e.friendlyName);
    EXPECT_EQ(d.manufacturer, e.manufacturer);
    EXPECT_EQ(d.busReportedDescription, e.busDescription);
    EXPECT_THAT(d.instanceId, Optional(MatchesRegex(e.instanceIdRegex)));
    if (e.parentRegex) {
      EXPECT_THAT(d.parentInstanceId, Optional(MatchesRegex(*e.parentRegex)));
    } else {
      EXPECT_EQ(d.parentInstanceId, std::nullopt);
    }
  }

  // Functions of one composite device carry the same generated hash.
  const std::string usb1 = *(*devices)[6].instanceId, usb2 = *(*devices)[7].instanceId;
  // Twelve characters cover the backslash, "6&", eight hash digits and the next "&", so the
  // comparison ends before the interface numbers 0002 and 0000, which differ.
  EXPECT_EQ(usb1.substr(usb1.find("\\6&"), 12), usb2.substr(usb2.find("\\6&"), 12));
}

TEST(SysfsPortSource, ScanOverTheTreeGivesTheWireEntriesAndFilters) {
  SysfsTree tree;
  BuildMachine(tree);
  SysfsPortSource source(tree.Root());

  const std::vector<ComPortInfo> all = ScanComPorts(source, "", "");
  ASSERT_EQ(all.size(), 9u);
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The doubled backslash is JSON escaping for one.
  const std::string ftdi = R"j({"com":"/dev/ttyUSB0","friendlyName":"FT232R USB UART (/dev/ttyUSB0)",)j"
                           R"j("hardwareId":"USB\\VID_0403&PID_6001&REV_0600","interface":null,"manufacturer":"FTDI",)j"
                           R"j("pid":"6001","product":"FT232R USB UART","serialNumber":"A9XYZ01","vid":"0403"})j";
  // The interface number 2 corresponds to MI_02, and the serial number is the one ending the
  // parent's id, as the function's own id ends in a generated part.
  const std::string composite =
      R"j({"com":"/dev/ttyUSB1","friendlyName":"Enhanced COM Port (/dev/ttyUSB1)",)j"
      R"j("hardwareId":"USB\\VID_10C4&PID_EA70&REV_0100&MI_02","interface":2,"manufacturer":"Silicon Labs",)j"
      R"j("pid":"ea70","product":"Enhanced COM Port","serialNumber":"00A1B2C3","vid":"10c4"})j";
  const std::string acpi =
      R"j({"com":"/dev/ttyS0","friendlyName":"Communications Port (/dev/ttyS0)","hardwareId":"ACPI\\PNP0501",)j"
      R"j("interface":null,"manufacturer":null,"pid":null,"product":null,"serialNumber":null,"vid":null})j";
  // Indexes follow the name order of the previous test: 5 is ttyUSB0, 6 is ttyUSB1 and 2 is ttyS0.
  EXPECT_EQ(ComPortToJson(all[5]).dump(), ftdi);
  EXPECT_EQ(ComPortToJson(all[6]).dump(), composite);
  EXPECT_EQ(ComPortToJson(all[2]).dump(), acpi);
  EXPECT_EQ(all[1].serialNumber, "E660583883724A32");  // IAD function: the board's serial
  EXPECT_EQ(all[0].serialNumber, "75735323");          // CDC-class device stays whole
  // Without a real serial number the generated last part of the instance id is reported in its
  // place.
  EXPECT_THAT(all[8].serialNumber, Optional(MatchesRegex("5&[0-9a-f]{8}&0&2")));

  struct FilterCase {
    std::string vid, pid;
    std::vector<std::string> ports;
  };
  // Matching ignores case, and both ids must match when both are given. An empty vendor id turns
  // filtering off even with a product id set, so the last row expects all nine ports.
  const std::vector<FilterCase> cases = {
      {"0403", "6001", {"/dev/ttyUSB0"}},
      {"10C4", "", {"/dev/ttyUSB1", "/dev/ttyUSB2"}},
      {"2e8a", "000A", {"/dev/ttyACM1"}},
      {"0403", "ffff", {}},
      {"",
       "6001",
       {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyS3", "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyUSB1",
        "/dev/ttyUSB2", "/dev/ttyUSB3"}},
  };
  for (const FilterCase& c : cases) {
    std::vector<std::string> got;
    for (const ComPortInfo& p : ScanComPorts(source, c.vid, c.pid)) got.push_back(p.com);
    EXPECT_EQ(got, c.ports) << "filters '" << c.vid << "' '" << c.pid << "'";
  }
}

TEST(SysfsPortSource, OddDeviceStringsStayUsable) {
  SysfsTree tree;
  // Here usb1 and the controller are bare directories without attributes, and the port must be
  // described all the same.
  const std::string dev = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
  // Bytes that are not UTF-8 and a serial number with a space, which Windows
  // would not take into the instance id either.
  AddUsbDevice(tree, dev, {"067b", "2303", "0300", "00", " 1", "AB 12", std::string("Prolific\xff"), "USB-Serial"});
  AddUsbSerialTty(tree, AddInterface(tree, dev, "1-1:1.0", "00", "pl2303"), "ttyUSB0", "pl2303");

  SysfsPortSource source(tree.Root());
  const auto devices = source.EnumeratePresentDevices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  // The stray byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ((*devices)[0].manufacturer, "Prolific\xEF\xBF\xBD");
  // The serial number "AB 12" is left out because of its space, and a generated part ending in
  // port number 1 takes its place.
  EXPECT_THAT((*devices)[0].instanceId, Optional(MatchesRegex("USB\\\\VID_067B&PID_2303\\\\5&[0-9a-f]{8}&0&1")));
  // The JSON library throws when dumping a string that is not valid UTF-8, so this holds only if
  // the bytes were replaced earlier. An empty scan would fail here too, through at(0).
  EXPECT_NO_THROW(ComPortToJson(ScanComPorts(source, "", "").at(0)).dump());
}

TEST(SysfsPortSource, WithoutTtyClassTheEnumerationFails) {
  SysfsTree tree;
  tree.Dir("devices");
  SysfsPortSource source(tree.Root());
  // No value means the enumeration failed, while an empty list means it worked and found nothing.
  // The scan below turns both into an empty result.
  EXPECT_EQ(source.EnumeratePresentDevices(), std::nullopt);
  EXPECT_TRUE(ScanComPorts(source, "", "").empty());

  // The same source object must notice the new directory, so a failed lookup may not be
  // remembered.
  tree.Dir("class/tty");  // a machine without any tty at all
  EXPECT_THAT(source.EnumeratePresentDevices(), Optional(::testing::IsEmpty()));
}

// Creating a symlink does not require its target to exist, which is how the tree helper can make
// the broken device link.
TEST(SysfsPortSource, DanglingDeviceLinkIsSkipped) {
  SysfsTree tree;
  // The device directory vanished mid-unplug while the tty entry is still listed.
  tree.Tty("ttyUSB9", "devices/virtual", std::string("devices/gone/1-9:1.0/ttyUSB9"));
  SysfsPortSource source(tree.Root());
  // An empty list rather than no value: one broken entry must not fail the whole enumeration.
  EXPECT_THAT(source.EnumeratePresentDevices(), Optional(::testing::IsEmpty()));
}

}  // namespace
