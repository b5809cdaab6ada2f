/*
 * Compares, checks and describes stream formats and gives their frame size, which depends on
 * container bits and not on valid bits.
 */
#include "backends/DeviceFormat.h"

bool operator==(const DeviceFormat& a, const DeviceFormat& b) {
  return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
         a.isFloat == b.isFloat && a.validBitsPerSample == b.validBitsPerSample;
}

bool IsReadableFormat(const DeviceFormat& format) {
  // Float samples are read only in 32-bit containers, so f64 is refused.
  if (format.isFloat) return format.bitsPerSample == 32;
  return format.bitsPerSample == 16 || format.bitsPerSample == 24 || format.bitsPerSample == 32;
}

std::string DescribeFormat(const DeviceFormat& format) {
  std::string text = std::to_string(format.sampleRate) + "Hz/" + std::to_string(format.channels) + "ch/" +
                     (format.isFloat ? "f" : "s") + std::to_string(format.bitsPerSample);
  // An unset count or one equal to the container adds nothing: s32 with 32 valid bits gets no
  // suffix.
  if (format.validBitsPerSample != 0 && format.validBitsPerSample != format.bitsPerSample) {
    text += " (" + std::to_string(format.validBitsPerSample) + " valid bits)";
  }
  return text;
}

std::uint32_t BytesPerFrame(const DeviceFormat& format) {
  // Stereo packed s24 gives 2 x (24 / 8) = 6 bytes.
  return static_cast<std::uint32_t>(format.channels) * (format.bitsPerSample / 8u);
}
