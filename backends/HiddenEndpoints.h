#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/coreaudio/Endpoint.h"

// Endpoints whose connected hardware is one of these USB devices are left out of the
// device lists: the bridge's own companion hardware exposes audio endpoints that are
// not meant to be chosen as playback or capture devices. Placeholder ids in a range no
// vendor has been given; the product's real table replaces them.
inline constexpr std::uint16_t kHiddenUsbVendorId = 0xF7B2;
inline constexpr std::array<std::uint16_t, 3> kHiddenUsbProductIds = {0x0101, 0x0102, 0x0103};

// True when the hardware path (e.g. "\\?\USB#VID_F7B2&PID_0101#...") names a hidden
// device: the four hex digits after the first "vid_" and after the first "pid_"
// (case-insensitive) match the table.
bool IsHiddenHardwareId(std::string_view hardwareId);

// The hidden-endpoint test on an endpoint's connected hardware; any failure to read it
// leaves the endpoint shown.
bool IsHiddenEndpoint(platform::coreaudio::Endpoint& endpoint);
