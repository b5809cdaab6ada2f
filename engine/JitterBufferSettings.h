#pragma once

#include <cstdint>

// The jitter buffer's limits and defaults, and its one rule, for every place that reads,
// checks or stores them (the command parser, the engine, the stored settings).

inline constexpr std::uint32_t kMaxJitterBufferMs = 500;
// jitterBufferMs of an open_audio that gives none.
inline constexpr std::uint32_t kOpenJitterBufferMsF32 = 10;
inline constexpr std::uint32_t kOpenJitterBufferMsOpus = 60;
// The engine's setting before anything was chosen (and the stored setting's default).
inline constexpr std::uint32_t kDefaultJitterBufferMs = 40;
// Adaptive bounds a request or the stored setting leaves out.
inline constexpr std::uint32_t kDefaultAdaptiveMinMs = 20;
inline constexpr std::uint32_t kDefaultAdaptiveMaxMs = kMaxJitterBufferMs;

// Only the Opus path has an adaptive jitter buffer (the decoder's, NetEq); f32 streams
// play from a fixed prefill.
constexpr bool AdaptiveJitterBufferNeedsOpus(bool adaptive, bool opus) { return adaptive && !opus; }
inline constexpr const char* kAdaptiveNeedsOpusMessage = "An adaptive jitter buffer needs the opus codec.";
