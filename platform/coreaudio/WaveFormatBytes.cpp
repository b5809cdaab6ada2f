/*
 * Converts wave formats to and from the packed little-endian records. Both directions place fields
 * at fixed offsets and move them byte by byte through small helpers, so the result depends on
 * neither the host's byte order nor its struct padding. The sub-format passes through its
 * identifier form on the way out and on the way in.
 */
#include "platform/coreaudio/WaveFormatBytes.h"

namespace platform::coreaudio {
namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
  // would shift into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::size_t WriteWaveFormatBytes(const WaveFormat& format, WaveFormatBytes& out) {
  out.fill(0);
  std::uint8_t* p = out.data();
  Put16(p + 0, format.formatTag);
  Put16(p + 2, format.channels);
  Put32(p + 4, format.samplesPerSec);
  Put32(p + 8, format.avgBytesPerSec);
  Put16(p + 12, format.blockAlign);
  Put16(p + 14, format.bitsPerSample);
  // An extensible tag with too short an extension is written as a basic record: the tag stays, but
  // the size field becomes 0.
  if (format.formatTag != kFormatTagExtensible || format.extraSize < kExtensibleSize) {
    Put16(p + 16, 0);
    return kWaveFormatBasicBytes;
  }
  // The fixed 22 is written rather than format.extraSize, so the size field matches the 40 bytes
  // the buffer holds.
  Put16(p + 16, kExtensibleSize);
  Put16(p + 18, format.validBitsPerSample);
  Put32(p + 20, format.channelMask);
  const Guid guid = SubFormatGuid(format);
  Put32(p + 24, guid.data1);
  Put16(p + 28, guid.data2);
  Put16(p + 30, guid.data3);
  for (std::size_t i = 0; i < guid.data4.size(); ++i) p[32 + i] = guid.data4[i];
  return kWaveFormatExtensibleBytes;
}

bool ReadWaveFormatBytes(const std::uint8_t* data, std::size_t size, WaveFormat* format) {
  if (data == nullptr || format == nullptr || size < 16) return false;
  WaveFormat f;
  f.formatTag = Get16(data + 0);
  f.channels = Get16(data + 2);
  f.samplesPerSec = Get32(data + 4);
  f.avgBytesPerSec = Get32(data + 8);
  f.blockAlign = Get16(data + 12);
  f.bitsPerSample = Get16(data + 14);
  if (size < kWaveFormatBasicBytes) {
    if (f.formatTag != kFormatTagPcm) return false;  // only the old PCM record has no size field
    *format = f;
    return true;
  }
  f.extraSize = Get16(data + 16);
  // This check covers the reads below: an extension of 22 bytes needs size 40, and the last byte
  // read is at offset 39.
  if (size < kWaveFormatBasicBytes + f.extraSize) return false;
  // Other tags keep their extraSize, but the content of their extension is not read.
  if (f.formatTag == kFormatTagExtensible && f.extraSize >= kExtensibleSize) {
    f.validBitsPerSample = Get16(data + 18);
    f.channelMask = Get32(data + 20);
    Guid guid;
    guid.data1 = Get32(data + 24);
    guid.data2 = Get16(data + 28);
    guid.data3 = Get16(data + 30);
    for (std::size_t i = 0; i < guid.data4.size(); ++i) guid.data4[i] = data[32 + i];
    SetSubFormatGuid(f, guid);
  }
  *format = f;
  return true;
}

}  // namespace platform::coreaudio
