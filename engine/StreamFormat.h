#pragma once

#include <cstddef>
#include <cstdint>

// Sizes shared by the playback and capture paths.

// The page's streams are interleaved 32-bit float.
constexpr std::size_t kStreamBytesPerSample = sizeof(float);

// Frames a resampler call may produce beyond the exact rate ratio (the filter's rounding),
// allowed for in every buffer a resampler writes.
constexpr std::size_t kResamplerSlackFrames = 16;

// The playback and capture rings hold this much stream audio.
constexpr std::uint32_t kStreamRingMs = 500;
