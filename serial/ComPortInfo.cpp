/*
 * Turns a serial port's description into a JSON object with the same nine keys for every port,
 * writing null for optional details that are unknown instead of leaving their keys out.
 */
#include "serial/ComPortInfo.h"

namespace {

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
  // Both branches are wrapped because the conditional operator needs a common type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ComPortToJson(const ComPortInfo& port) {
  nlohmann::json out = nlohmann::json::object();
  out["com"] = port.com;
  out["vid"] = OrNull(port.vid);
  out["pid"] = OrNull(port.pid);
  out["interface"] = OrNull(port.interfaceNumber);
  out["serialNumber"] = OrNull(port.serialNumber);
  out["manufacturer"] = OrNull(port.manufacturer);
  out["product"] = OrNull(port.product);
  out["hardwareId"] = port.hardwareId;
  out["friendlyName"] = port.friendlyName;
  return out;
}
