/*
 * Cuts the endpoint id out of a device interface path, so ids from different sources can be
 * compared as plain strings.
 */
#include "backends/NormalizeDeviceId.h"

#include <string_view>

std::string NormalizeDeviceId(const std::string& id) {
  constexpr std::string_view kPrefix = "\\\\?\\SWD#MMDEVAPI#";
  static_assert(kPrefix.size() == 17);
  if (id.size() <= kPrefix.size() || std::string_view(id).substr(0, kPrefix.size()) != kPrefix) return id;
  // With "{a}#{b}" after the prefix, the '#' is at 20 and substr(17, 3) yields "{a}".
  const auto end = id.find('#', kPrefix.size());
  if (end == std::string::npos) return id;
  return id.substr(kPrefix.size(), end - kPrefix.size());
}
