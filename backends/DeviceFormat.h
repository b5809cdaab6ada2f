#pragma once

#include <cstdint>
#include <string>

// The format a device stream was actually opened with.
struct DeviceFormat {
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t channels = 0;
  std::uint16_t bitsPerSample = 0;       // container bits per sample
  bool isFloat = false;                  // IEEE float samples
  std::uint16_t validBitsPerSample = 0;  // meaningful bits inside the container
};

bool operator==(const DeviceFormat& a, const DeviceFormat& b);

// True for the four layouts the engine's converters read: f32, s16, s24 (packed) and s32.
bool IsReadableFormat(const DeviceFormat& format);

// Log text such as "48000Hz/2ch/f32" or "48000Hz/2ch/s32 (24 valid bits)".
std::string DescribeFormat(const DeviceFormat& format);

// channels x container bytes; 0 for an empty format.
std::uint32_t BytesPerFrame(const DeviceFormat& format);
