/*
 * Converts interleaved samples between device layouts and float, and maps frames from one channel
 * count to another. A DeviceFormat is first reduced to a SampleLayout, which then picks the byte
 * width and the conversion loop; the overloads taking a format do that lookup on each call. Output
 * is limited before scaling, while input is only scaled. The functions keep no state and allocate
 * nothing, and the caller sizes both buffers.
 */
#include "engine/SampleConversion.h"

#include <cmath>
#include <cstring>

namespace {

// Limit to -1 .. +1; NaN becomes 0 so it can neither reach the device nor be cast to an integer.
inline float Limit(float x) {
  if (std::isnan(x)) return 0.0f;
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  return x;
}

template <typename T>
inline void StoreLe(std::uint8_t* out, T value) {
  // Copying bytes lets the destination sit at any alignment, which a cast pointer would not.
  std::memcpy(out, &value, sizeof(T));  // x86/ARM targets are little-endian
}

template <typename T>
inline T LoadLe(const std::uint8_t* in) {
  T value;
  std::memcpy(&value, in, sizeof(T));
  return value;
}

}  // namespace

SampleLayout LayoutOf(bool isFloat, std::uint16_t bitsPerSample) {
  if (isFloat) return bitsPerSample == 32 ? SampleLayout::Float32 : SampleLayout::Unsupported;
  switch (bitsPerSample) {
    case 16:
      return SampleLayout::Int16;
    case 24:
      return SampleLayout::Int24;
    case 32:
      return SampleLayout::Int32;
    default:
      return SampleLayout::Unsupported;
  }
}

SampleLayout LayoutOf(const DeviceFormat& format) { return LayoutOf(format.isFloat, format.bitsPerSample); }

std::size_t BytesPerSample(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Int16:
      return 2;
    case SampleLayout::Int24:
      return 3;
    case SampleLayout::Float32:
    case SampleLayout::Int32:
      return 4;
    case SampleLayout::Unsupported:
      break;
  }
  // An unsupported layout has size 0, so a caller that divides by the result must check for it
  // first.
  return 0;
}

void ToDevice(SampleLayout layout, const float* source, void* destination, std::size_t sampleCount) {
  auto* out = static_cast<std::uint8_t*>(destination);
  // x is already within -1 .. +1, so the scaled values need no further limiting;
  // the product is taken in double so truncation sees the exact value.
  switch (layout) {
    case SampleLayout::Float32:
      for (std::size_t i = 0; i < sampleCount; ++i) StoreLe<float>(out + 4 * i, Limit(source[i]));
      break;
    case SampleLayout::Int16:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // Scaling by 32767 keeps +1 inside the 16-bit range; 32768 would not fit. The cast
        // truncates toward zero: 0.5 gives 16383.5, stored as 16383, and -1 gives -32767.
        StoreLe<std::int16_t>(out + 2 * i, static_cast<std::int16_t>(Limit(source[i]) * 32767.0));
      }
      break;
    case SampleLayout::Int24:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // Only the low three bytes are stored, lowest first. For -1 the value is -8388607, whose
        // low 24 bits are 0x800001, written as 01 00 80.
        const auto v = static_cast<std::int32_t>(Limit(source[i]) * 8388607.0);
        const auto u = static_cast<std::uint32_t>(v);
        out[3 * i] = static_cast<std::uint8_t>(u);
        out[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
      }
      break;
    case SampleLayout::Int32:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // The double literal matters here: as a float, 2147483647 rounds up to 2147483648, and
        // casting that for a full-scale sample would overflow.
        StoreLe<std::int32_t>(out + 4 * i, static_cast<std::int32_t>(Limit(source[i]) * 2147483647.0));
      }
      break;
    // Nothing is written for an unsupported layout, so the destination keeps whatever it held.
    case SampleLayout::Unsupported:
      break;
  }
}

void ToDevice(const DeviceFormat& format, const float* source, void* destination, std::size_t sampleCount) {
  ToDevice(LayoutOf(format), source, destination, sampleCount);
}

void FromDevice(SampleLayout layout, const void* source, float* destination, std::size_t sampleCount) {
  const auto* in = static_cast<const std::uint8_t*>(source);
  switch (layout) {
    case SampleLayout::Float32:
      // Float input is passed on unlimited, so values beyond -1 .. +1 and NaN reach the caller.
      for (std::size_t i = 0; i < sampleCount; ++i) destination[i] = LoadLe<float>(in + 4 * i);
      break;
    case SampleLayout::Int16:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // Dividing by 32768 maps the lowest value, -32768, to exactly -1, and 32767 to just under
        // +1. ToDevice scales by 32767, so a round trip is not bit-exact.
        destination[i] = static_cast<float>(LoadLe<std::int16_t>(in + 2 * i)) * (1.0f / 32768.0f);
      }
      break;
    case SampleLayout::Int24:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        const std::uint32_t u = static_cast<std::uint32_t>(in[3 * i]) |
                                (static_cast<std::uint32_t>(in[3 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(in[3 * i + 2]) << 16);
        // Shift bit 23 into the sign bit and back to sign-extend.
        const auto v = static_cast<std::int32_t>(u << 8) >> 8;
        // Bytes FF FF FF assemble to 0xFFFFFF, which sign-extends to -1 and becomes -1/8388608.
        destination[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    case SampleLayout::Int32:
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // A double holds each 32-bit integer exactly, so rounding happens once, in the final cast.
        // Values next to the positive limit round to 1.0.
        destination[i] =
            static_cast<float>(static_cast<double>(LoadLe<std::int32_t>(in + 4 * i)) * (1.0 / 2147483648.0));
      }
      break;
    case SampleLayout::Unsupported:
      std::memset(destination, 0, sampleCount * sizeof(float));
      break;
  }
}

void FromDevice(const DeviceFormat& format, const void* source, float* destination, std::size_t sampleCount) {
  FromDevice(LayoutOf(format), source, destination, sampleCount);
}

void MapChannels(const float* source, std::uint16_t sourceChannels, float* destination,
                 std::uint16_t destinationChannels, std::size_t frames) {
  // The zero counts are handled first: no destination channels means nothing to write, no source
  // channels means silence. That also keeps the average below from dividing by zero.
  if (destinationChannels == 0) return;
  if (sourceChannels == 0) {
    std::memset(destination, 0, frames * destinationChannels * sizeof(float));
    return;
  }
  if (sourceChannels == destinationChannels) {
    // memcpy requires that source and destination do not overlap.
    std::memcpy(destination, source, frames * sourceChannels * sizeof(float));
    return;
  }
  if (sourceChannels == 1) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint16_t c = 0; c < destinationChannels; ++c) destination[f * destinationChannels + c] = source[f];
    }
    return;
  }
  if (destinationChannels == 1) {
    // Averaging rather than summing keeps the result within the range of the inputs: 1.0 and 0.5
    // give 0.75. Channels of opposite sign cancel.
    const auto count = static_cast<float>(sourceChannels);
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = source + f * sourceChannels;
      float sum = 0.0f;
      for (std::uint16_t c = 0; c < sourceChannels; ++c) sum += frame[c];
      destination[f] = sum / count;
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = source + f * sourceChannels;
    float* out = destination + f * destinationChannels;
    // Channels are matched by index, without mixing. From 2 to 6, the last four are silent; from 6
    // to 2, the last four are dropped.
    for (std::uint16_t c = 0; c < destinationChannels; ++c) out[c] = c < sourceChannels ? in[c] : 0.0f;
  }
}
