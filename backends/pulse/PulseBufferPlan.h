#pragma once

#include <cstdint>

#include <pulse/def.h>

// How the "pulse" backend sizes its streams' buffers from the period it wants. The
// server is asked for a short period with PA_STREAM_ADJUST_LATENCY; what it grants is
// read back from the stream and becomes the period the render callback is served in.
struct PulseBufferPlan {
  std::uint32_t periodFrames = 0;  // the requested period at the device rate (at least 1)
  pa_buffer_attr render{};         // minreq = one period, tlength = kRenderPeriods, the rest the server's
  pa_buffer_attr record{};         // fragsize = one period, maxlength kRecordBacklogPeriods, the rest the server's
};

// How many periods the server buffers for playback: one being played, one being written,
// and two against a late wake-up of the loop thread (3 ms alone runs dry on a busy machine).
inline constexpr std::uint32_t kRenderPeriods = 4;

// How many periods of captured audio the server may hold for a reader that falls behind.
inline constexpr std::uint32_t kRecordBacklogPeriods = 16;

// The period wanted from the server; it may grant more (see the README on latency).
inline constexpr double kPulseRequestedPeriodMs = 3.0;

// The plan for a float32 stream of `channels` channels at `rate` Hz and a period of `periodMs`.
PulseBufferPlan MakePulseBufferPlan(std::uint32_t rate, std::uint16_t channels, double periodMs);

// The frames the render callback is handed per call for a granted playback buffer:
// the server's write request size (minreq) in whole frames, at least one frame and at
// most `maxFrames` (the engine prepares its buffers for 200 ms of device frames).
std::uint32_t GrantedPeriodFrames(const pa_buffer_attr& granted, std::uint32_t frameBytes, std::uint32_t maxFrames);
