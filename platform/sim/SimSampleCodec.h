#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/WaveFormat.h"

namespace platform::sim {

// Sample conversion between the device formats of the virtual world and float.
// Supports float32/float64 and integer 8/16/24/32-bit containers.
bool IsCodecSupported(const coreaudio::WaveFormat& format);
float DecodeSample(const std::uint8_t* sample, const coreaudio::WaveFormat& format);
void EncodeSample(float value, std::uint8_t* sample, const coreaudio::WaveFormat& format);

// Interleaved frames to float (frames x format.channels values).
void DecodeFrames(const std::uint8_t* data, std::size_t frames, const coreaudio::WaveFormat& format, float* out);
void EncodeFrames(const float* in, std::size_t frames, const coreaudio::WaveFormat& format, std::uint8_t* data);

}  // namespace platform::sim
