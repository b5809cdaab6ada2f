#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/DeviceFormat.h"

// Conversions between the engine's interleaved float samples (nominally -1.0 .. +1.0)
// and a device's own sample layout and channel count. They run on the real-time
// render and capture threads: one pass over the block, no allocation, no locks.

// The four device sample layouts the engine reads and writes, chosen by the
// format's isFloat and container bits (valid bits play no part: 24-in-32 is 32-bit).
enum class SampleLayout { Float32, Int16, Int24, Int32, Unsupported };

SampleLayout LayoutOf(bool isFloat, std::uint16_t bitsPerSample);
SampleLayout LayoutOf(const DeviceFormat& format);

// Bytes one sample occupies in the layout (0 for Unsupported).
std::size_t BytesPerSample(SampleLayout layout);

// Float -> device layout. sampleCount = frames x device channels. Each sample is
// limited to -1.0 .. +1.0 first; integers use the scale 2^(n-1) - 1 and truncate.
// NaN is written as silence. An unsupported layout writes nothing.
void ToDevice(SampleLayout layout, const float* source, void* destination, std::size_t sampleCount);
void ToDevice(const DeviceFormat& format, const float* source, void* destination, std::size_t sampleCount);

// Device layout -> float. Integers use the scale 2^-(n-1); floats are taken unchanged.
// An unsupported layout yields zeros.
void FromDevice(SampleLayout layout, const void* source, float* destination, std::size_t sampleCount);
void FromDevice(const DeviceFormat& format, const void* source, float* destination, std::size_t sampleCount);

// Per frame: equal counts copy; a mono source is copied to every destination channel;
// a mono destination takes the mean of all source channels; otherwise channel j takes
// source channel j, with 0.0 beyond the source's channels and extra source channels dropped.
// source and destination must not overlap.
void MapChannels(const float* source, std::uint16_t sourceChannels, float* destination,
                 std::uint16_t destinationChannels, std::size_t frames);
