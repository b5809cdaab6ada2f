#include "backends/pulse/PulseBufferPlan.h"

#include <algorithm>
#include <cmath>

PulseBufferPlan MakePulseBufferPlan(std::uint32_t rate, std::uint16_t channels, double periodMs) {
  PulseBufferPlan plan;
  const double frames = std::floor(static_cast<double>(rate) * periodMs / 1000.0 + 0.5);
  plan.periodFrames = static_cast<std::uint32_t>(std::max(1.0, frames));
  const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * 4u;
  const std::uint32_t periodBytes = plan.periodFrames * frameBytes;
  constexpr std::uint32_t kServerChooses = static_cast<std::uint32_t>(-1);

  plan.render.maxlength = kServerChooses;
  plan.render.tlength = kRenderPeriods * periodBytes;
  plan.render.prebuf = kServerChooses;
  plan.render.minreq = periodBytes;
  plan.render.fragsize = kServerChooses;

  // A live capture path drops what it cannot take rather than fall behind: the server
  // keeps at most this much for us, so a stalled reader costs a gap, not growing delay.
  plan.record.maxlength = kRecordBacklogPeriods * periodBytes;
  plan.record.tlength = kServerChooses;
  plan.record.prebuf = kServerChooses;
  plan.record.minreq = kServerChooses;
  plan.record.fragsize = periodBytes;
  return plan;
}

std::uint32_t GrantedPeriodFrames(const pa_buffer_attr& granted, std::uint32_t frameBytes, std::uint32_t maxFrames) {
  if (frameBytes == 0) return 0;
  const std::uint32_t frames = granted.minreq == static_cast<std::uint32_t>(-1) ? 0 : granted.minreq / frameBytes;
  return std::clamp<std::uint32_t>(frames, 1, std::max<std::uint32_t>(1, maxFrames));
}
