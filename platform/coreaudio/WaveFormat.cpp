/*
 * Builds, compares and interprets wave formats held in memory. The builders share one helper that
 * derives the frame size and byte rate from the other fields, and the extensible builder then
 * fills in the extension. Sub-formats are translated between the enum and the platform's
 * identifier in both directions, and an identifier the enum does not name is carried along
 * unchanged.
 */
#include "platform/coreaudio/WaveFormat.h"

namespace platform::coreaudio {

bool operator==(const WaveFormat& a, const WaveFormat& b) {
  // The extension fields are compared whatever extraSize says; only otherSubFormat is skipped,
  // unless subFormat is Other.
  return a.formatTag == b.formatTag && a.channels == b.channels && a.samplesPerSec == b.samplesPerSec &&
         a.avgBytesPerSec == b.avgBytesPerSec && a.blockAlign == b.blockAlign && a.bitsPerSample == b.bitsPerSample &&
         a.extraSize == b.extraSize && a.validBitsPerSample == b.validBitsPerSample && a.channelMask == b.channelMask &&
         a.subFormat == b.subFormat && (a.subFormat != SubFormat::Other || a.otherSubFormat == b.otherSubFormat);
}

namespace {
WaveFormat MakeBasic(std::uint16_t tag, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  WaveFormat f;
  f.formatTag = tag;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  // Bytes per frame: 2 channels of 16 bits give 2 * 16 / 8 = 4, so 48000 Hz needs 192000 bytes per
  // second.
  f.blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = rate * f.blockAlign;
  return f;
}
}  // namespace

WaveFormat MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  return MakeBasic(kFormatTagPcm, rate, channels, bits);
}

WaveFormat MakeFloatFormat(std::uint32_t rate, std::uint16_t channels) {
  return MakeBasic(kFormatTagIeeeFloat, rate, channels, 32);
}

WaveFormat MakeExtensibleFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t containerBits,
                                std::uint16_t validBits, bool isFloat) {
  WaveFormat f = MakeBasic(kFormatTagExtensible, rate, channels, containerBits);
  f.extraSize = kExtensibleSize;
  f.validBitsPerSample = validBits;
  // Above two channels the mask stays 0, which assigns no speaker positions.
  f.channelMask = channels == 1 ? kChannelMaskFrontCenter : channels == 2 ? kChannelMaskStereo : 0;
  f.subFormat = isFloat ? SubFormat::IeeeFloat : SubFormat::Pcm;
  return f;
}

bool IsFloatFormat(const WaveFormat& format) {
  if (format.formatTag == kFormatTagIeeeFloat) return true;
  return format.formatTag == kFormatTagExtensible && format.extraSize >= kExtensibleSize &&
         format.subFormat == SubFormat::IeeeFloat;
}

Guid SubFormatGuid(const WaveFormat& format) {
  switch (format.subFormat) {
    case SubFormat::Pcm:
      return kSubFormatPcmGuid;
    case SubFormat::IeeeFloat:
      return kSubFormatIeeeFloatGuid;
    case SubFormat::Other:
      return format.otherSubFormat;
    case SubFormat::None:
      break;
  }
  return Guid{};
}

void SetSubFormatGuid(WaveFormat& format, const Guid& guid) {
  // Cleared first, so switching from an unnamed identifier to a known one leaves no stale value
  // behind.
  format.otherSubFormat = Guid{};
  if (guid == kSubFormatPcmGuid) {
    format.subFormat = SubFormat::Pcm;
  } else if (guid == kSubFormatIeeeFloatGuid) {
    format.subFormat = SubFormat::IeeeFloat;
  } else if (guid == Guid{}) {
    format.subFormat = SubFormat::None;
  } else {
    format.subFormat = SubFormat::Other;
    format.otherSubFormat = guid;
  }
}

std::uint16_t ValidBits(const WaveFormat& format) {
  // A 24-bit sample in a 32-bit container yields 24; a zero valid-bits field, or a format without
  // the extension, falls back to the container size.
  if (format.formatTag == kFormatTagExtensible && format.extraSize >= kExtensibleSize &&
      format.validBitsPerSample != 0) {
    return format.validBitsPerSample;
  }
  return format.bitsPerSample;
}

}  // namespace platform::coreaudio
