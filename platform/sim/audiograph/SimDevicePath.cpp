/*
 * Converts between endpoint ids and device interface paths of the form prefix, id, '#', interface
 * class, where the class tells render from capture.
 */
#include "platform/sim/audiograph/SimDevicePath.h"

#include <string_view>

namespace platform::sim {
namespace {
constexpr std::string_view kPrefix = "\\\\?\\SWD#MMDEVAPI#";
}

std::string MakeDeviceInterfacePath(const std::string& endpointId, coreaudio::Direction direction) {
  return std::string(kPrefix) + endpointId + "#" +
         (direction == coreaudio::Direction::Render ? kRenderInterfaceClass : kCaptureInterfaceClass);
}

// Splits at the last '#', so an id may itself contain one.
std::optional<ParsedDevicePath> ParseDeviceInterfacePath(const std::string& path) {
  const std::string_view text(path);
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto hash = text.rfind('#');
  // With nothing after the prefix, the last '#' is the prefix's own, at index 16 of its 17
  // characters, and the path is rejected.
  if (hash == std::string_view::npos || hash < kPrefix.size()) return std::nullopt;
  const std::string_view interfaceClass = text.substr(hash + 1);
  ParsedDevicePath parsed{std::string(text.substr(kPrefix.size(), hash - kPrefix.size())),
                          coreaudio::Direction::Render};
  if (interfaceClass == kRenderInterfaceClass) return parsed;
  if (interfaceClass == kCaptureInterfaceClass) {
    parsed.direction = coreaudio::Direction::Capture;
    return parsed;
  }
  return std::nullopt;
}

}  // namespace platform::sim
