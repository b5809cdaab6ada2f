#pragma once

#include <array>
#include <cstdint>

// A platform interface identifier (GUID), compared field by field.
struct InterfaceId {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const InterfaceId&, const InterfaceId&) = default;
};

// {00000000-0000-0000-C000-000000000046}
constexpr InterfaceId kUnknownInterfaceId{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {7991EEC9-7E89-4D85-8390-6C703CEC60C0}
constexpr InterfaceId kNotificationClientInterfaceId{
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
