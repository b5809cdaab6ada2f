#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

// A throw-away sysfs look-alike in a temp directory: attribute files and the
// relative symlinks the kernel uses (class/tty/X -> ../../devices/.../tty/X,
// X/device -> the device directory, subsystem and driver links).
class SysfsTree {
 public:
  SysfsTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvio-sysfs-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~SysfsTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  std::filesystem::path Dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }

  // Writes an attribute the way sysfs shows it: the value and a newline.
  void File(const std::string& rel, const std::string& value) const {
    Dir(std::filesystem::path(rel).parent_path().string());
    std::ofstream(root_ / rel, std::ios::binary) << value << '\n';
  }

  // A relative symlink at `linkRel` pointing to `targetRel` (both from the root).
  void Link(const std::string& linkRel, const std::string& targetRel) const {
    const std::filesystem::path link = root_ / linkRel;
    Dir(link.parent_path().lexically_relative(root_).string());
    std::filesystem::create_directory_symlink((root_ / targetRel).lexically_relative(link.parent_path()), link);
  }

  void Bus(const std::string& deviceRel, const std::string& bus) const {
    Dir("bus/" + bus);
    Link(deviceRel + "/subsystem", "bus/" + bus);
  }

  void Driver(const std::string& deviceRel, const std::string& bus, const std::string& driver) const {
    Dir("bus/" + bus + "/drivers/" + driver);
    Link(deviceRel + "/driver", "bus/" + bus + "/drivers/" + driver);
  }

  // A tty class device under `parentRel`/tty/<name>, listed in class/tty, whose
  // `device` link points at `deviceRel` (none for virtual ttys).
  void Tty(const std::string& name, const std::string& parentRel, const std::optional<std::string>& deviceRel,
           const std::optional<std::string>& uartType = std::nullopt) const {
    const std::string ttyRel = parentRel + "/tty/" + name;
    Dir(ttyRel);
    Dir("class/tty");
    Link("class/tty/" + name, ttyRel);
    if (deviceRel) Link(ttyRel + "/device", *deviceRel);
    if (uartType) File(ttyRel + "/type", *uartType);
    File(ttyRel + "/dev", "188:0");
  }

 private:
  std::filesystem::path root_;
};
