#pragma once

#include <optional>
#include <string>

#include "platform/coreaudio/Types.h"

namespace platform::sim {

// Device interface paths of the virtual endpoints, as the runtime's device enumeration
// reports them: "\\?\SWD#MMDEVAPI#" + endpoint id + "#" + the direction's interface class.
inline constexpr const char* kRenderInterfaceClass = "{e6327cad-dcec-4949-ae8a-991e976a79d2}";
inline constexpr const char* kCaptureInterfaceClass = "{2eef81be-33fa-4800-9670-1cd474972c3f}";

std::string MakeDeviceInterfacePath(const std::string& endpointId, coreaudio::Direction direction);

// The endpoint id and direction of a path made by MakeDeviceInterfacePath; empty for
// anything else.
struct ParsedDevicePath {
  std::string endpointId;
  coreaudio::Direction direction;
};
std::optional<ParsedDevicePath> ParseDeviceInterfacePath(const std::string& path);

}  // namespace platform::sim
