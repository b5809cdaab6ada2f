#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/WaveFormat.h"

namespace platform::coreaudio {

// The platform's in-memory wave format records, little-endian and packed: the 18-byte
// basic record and the 40-byte extensible one (22 bytes of extension). The real audio
// client hands these to and from the device; keeping the translation here lets it be
// checked on every platform.
constexpr std::size_t kWaveFormatBasicBytes = 18;
constexpr std::size_t kWaveFormatExtensibleBytes = 40;
using WaveFormatBytes = std::array<std::uint8_t, kWaveFormatExtensibleBytes>;

// Writes `format` into `out` and returns the length used: 40 for an extensible format
// with its extension, 18 otherwise. An extension longer than 22 bytes is not kept (the
// backends refuse such formats before they reach a device).
std::size_t WriteWaveFormatBytes(const WaveFormat& format, WaveFormatBytes& out);

// Reads a record of `size` bytes. The 16-byte record of old PCM formats (no size field)
// is accepted. False when the record is shorter than its size field says.
bool ReadWaveFormatBytes(const std::uint8_t* data, std::size_t size, WaveFormat* format);

}  // namespace platform::coreaudio
