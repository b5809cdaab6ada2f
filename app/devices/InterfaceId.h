#pragma once

#include "platform/coreaudio/Guid.h"

// A platform interface identifier: a GUID in the platform's own layout.
using InterfaceId = platform::coreaudio::Guid;

// {00000000-0000-0000-C000-000000000046}
constexpr InterfaceId kUnknownInterfaceId{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {7991EEC9-7E89-4D85-8390-6C703CEC60C0}
constexpr InterfaceId kNotificationClientInterfaceId{
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
