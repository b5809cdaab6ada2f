#pragma once

#include <string>

// One audio endpoint as a backend lists it. The field names double as the JSON keys.
struct AudioDeviceInfo {
  std::string deviceId;    // endpoint id, the same under every backend
  std::string name;        // friendly name, "Unknown" when the system gives none
  bool isDefault = false;  // the system default endpoint of its direction (console role)
  std::string direction;   // "render" or "capture"
};

bool operator==(const AudioDeviceInfo& a, const AudioDeviceInfo& b);
