/*
 * Converts single samples and runs of interleaved frames between a device format and float, where
 * full scale is -1.0 to 1.0. The frame functions step through tightly packed containers and call
 * the sample functions for each value, so the format is examined per sample and no state is kept.
 * Integer depths outside the supported set decode as 0.0 and encode to nothing, leaving the output
 * bytes untouched, so check IsCodecSupported first.
 */
#include "platform/sim/SimSampleCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::sim {

using coreaudio::IsFloatFormat;
using coreaudio::WaveFormat;

bool IsCodecSupported(const WaveFormat& format) {
  if (IsFloatFormat(format)) return format.bitsPerSample == 32 || format.bitsPerSample == 64;
  return format.bitsPerSample == 8 || format.bitsPerSample == 16 || format.bitsPerSample == 24 ||
         format.bitsPerSample == 32;
}

float DecodeSample(const std::uint8_t* p, const WaveFormat& format) {
  if (IsFloatFormat(format)) {
    if (format.bitsPerSample == 64) {
      double d;
      std::memcpy(&d, p, sizeof d);
      return static_cast<float>(d);
    }
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  switch (format.bitsPerSample) {
    case 8:
      // 8-bit samples are unsigned with 128 as the zero line: 0 gives -1.0 and 192 gives 0.5.
      return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v / 32768.0f;
    }
    case 24: {
      // Loading the three bytes into the top of the word puts their sign bit at bit 31, so no
      // separate sign extension is needed: bytes 00 00 C0 become 0xC0000000, which is -0.5.
      std::int32_t v =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                    static_cast<std::uint32_t>(p[2]) << 24);
      return static_cast<float>(v / 2147483648.0);
    }
    case 32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v / 2147483648.0);
    }
    default:
      return 0.0f;
  }
}

void EncodeSample(float value, std::uint8_t* p, const WaveFormat& format) {
  if (IsFloatFormat(format)) {
    if (format.bitsPerSample == 64) {
      const double d = value;
      std::memcpy(p, &d, sizeof d);
    } else {
      std::memcpy(p, &value, sizeof value);
    }
    return;
  }
  // Only integer formats are limited to full scale; float formats returned above keep values
  // beyond 1.0.
  const double v = std::clamp(static_cast<double>(value), -1.0, 1.0);
  switch (format.bitsPerSample) {
    case 8:
      p[0] = static_cast<std::uint8_t>(std::clamp(std::lround(v * 128.0) + 128, 0L, 255L));
      break;
    case 16: {
      // The positive side has one step less: 1.0 rounds to 32768 and must be held at 32767, or the
      // cast would wrap to -32768.
      const auto s = static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
      std::memcpy(p, &s, sizeof s);
      break;
    }
    case 24:
    case 32: {
      // Left-justified in the container; the bits below the valid width are zero.
      const std::uint16_t valid = std::min<std::uint16_t>(coreaudio::ValidBits(format), format.bitsPerSample);
      // With 24 valid bits in a 32-bit container the scale is 8388608: 0.5 becomes 4194304 and,
      // shifted left by 8, 0x40000000, while 1.0 is held at 8388607 and becomes 0x7FFFFF00.
      const double scale = std::ldexp(1.0, valid - 1);
      const long long top = static_cast<long long>(scale) - 1;
      const long long q = std::clamp(std::llround(v * scale), -static_cast<long long>(scale), top);
      const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) << (32 - valid));
      if (format.bitsPerSample == 32) {
        std::memcpy(p, &bits, sizeof bits);
      } else {
        p[0] = static_cast<std::uint8_t>(bits >> 8);
        p[1] = static_cast<std::uint8_t>(bits >> 16);
        p[2] = static_cast<std::uint8_t>(bits >> 24);
      }
      break;
    }
    default:
      break;
  }
}

void DecodeFrames(const std::uint8_t* data, std::size_t frames, const WaveFormat& format, float* out) {
  const std::size_t step = format.bitsPerSample / 8;
  const std::size_t samples = frames * format.channels;
  for (std::size_t i = 0; i < samples; ++i) out[i] = DecodeSample(data + i * step, format);
}

void EncodeFrames(const float* in, std::size_t frames, const WaveFormat& format, std::uint8_t* data) {
  const std::size_t step = format.bitsPerSample / 8;
  const std::size_t samples = frames * format.channels;
  for (std::size_t i = 0; i < samples; ++i) EncodeSample(in[i], data + i * step, format);
}

}  // namespace platform::sim
