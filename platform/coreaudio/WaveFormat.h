#pragma once

#include <cstdint>

#include "platform/coreaudio/Guid.h"

namespace platform::coreaudio {

constexpr std::uint16_t kFormatTagPcm = 1;
constexpr std::uint16_t kFormatTagIeeeFloat = 3;
constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;
constexpr std::uint16_t kExtensibleSize = 22;

constexpr std::uint32_t kChannelMaskFrontCenter = 0x4;
constexpr std::uint32_t kChannelMaskStereo = 0x3;

// Sample sub-format of an extensible format. Other keeps its identifier in
// WaveFormat::otherSubFormat, so a device's own sub-format goes back to it unchanged.
enum class SubFormat { None, Pcm, IeeeFloat, Other };

// A wave format with the extensible part folded in; the extension fields mean
// something only when extraSize >= 22.
struct WaveFormat {
  std::uint16_t formatTag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samplesPerSec = 0;
  std::uint32_t avgBytesPerSec = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t extraSize = 0;
  std::uint16_t validBitsPerSample = 0;
  std::uint32_t channelMask = 0;
  SubFormat subFormat = SubFormat::None;
  Guid otherSubFormat{};  // meaningful only when subFormat is Other
};

bool operator==(const WaveFormat& a, const WaveFormat& b);

// Builders for the common shapes.
WaveFormat MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);
WaveFormat MakeFloatFormat(std::uint32_t rate, std::uint16_t channels);  // plain IEEE float, 32-bit
WaveFormat MakeExtensibleFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t containerBits,
                                std::uint16_t validBits, bool isFloat);

// Interpretation shared by the platform and the backends.
bool IsFloatFormat(const WaveFormat& format);
// The sub-format identifier of an extensible format (all zero for SubFormat::None).
Guid SubFormatGuid(const WaveFormat& format);
// Sets subFormat (and otherSubFormat for an identifier it does not name) from an identifier.
void SetSubFormatGuid(WaveFormat& format, const Guid& guid);
std::uint16_t ValidBits(const WaveFormat& format);

}  // namespace platform::coreaudio
