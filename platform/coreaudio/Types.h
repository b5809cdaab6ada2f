#pragma once

#include <cstdint>
#include <string>

namespace platform::coreaudio {

enum class Direction { Render, Capture };
enum class ShareMode { Shared, Exclusive };
enum class Role { Console, Multimedia, Communications };

// Endpoint states as the platform numbers them.
constexpr std::uint32_t kDeviceStateActive = 0x1;
constexpr std::uint32_t kDeviceStateDisabled = 0x2;
constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

// Stream and buffer flags used by the backends.
constexpr std::uint32_t kStreamFlagEventCallback = 0x40000;
constexpr std::uint32_t kBufferFlagSilent = 0x2;
constexpr std::uint32_t kCaptureFlagDataDiscontinuity = 0x1;

// A property of an endpoint, named by its format id and property id.
struct PropertyKey {
  std::string formatId;
  std::uint32_t propertyId = 0;
};

// The friendly-name property of an endpoint.
inline PropertyKey FriendlyNameKey() { return {"{a45c254e-df1c-4efd-8020-67d146a850e0}", 14}; }

// Client properties for a raw stream request (the platform's AudioClientProperties).
struct ClientProperties {
  std::uint32_t size = 16;
  bool isOffload = false;
  std::uint32_t category = 11;  // media
  std::uint32_t options = 1;    // raw
};

}  // namespace platform::coreaudio
