#pragma once

#include <array>
#include <cstdint>

namespace platform::coreaudio {

// A platform identifier (GUID) in its native field layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// Sample sub-formats of an extensible wave format.
constexpr Guid kSubFormatPcmGuid{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid kSubFormatIeeeFloatGuid{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

}  // namespace platform::coreaudio
