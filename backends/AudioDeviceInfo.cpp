/*
 * Equality covers all four fields, so a changed default flag counts.
 */
#include "backends/AudioDeviceInfo.h"

bool operator==(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return a.deviceId == b.deviceId && a.name == b.name && a.isDefault == b.isDefault && a.direction == b.direction;
}
