/*
 * Checks the PulseAudio buffer arithmetic without a server: a period in milliseconds becomes byte
 * sizes to request, and the granted attributes become a period in frames again.
 */
#include <gtest/gtest.h>

#include "backends/pulse/PulseBufferPlan.h"

namespace {

TEST(PulseBufferPlan, SizesBothDirectionsFromOnePeriod) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double periodMs;
    std::uint32_t frames;
  };
  // 44100 Hz for 3 ms is 132.3 frames and gives 132; 8000 Hz for 0.01 ms is 0.08 and still gives
  // one frame.
  const Case cases[] = {{48000, 2, 3.0, 144}, {44100, 2, 3.0, 132}, {44100, 1, 10.0, 441}, {8000, 6, 0.01, 1}};
  constexpr std::uint32_t kServerChooses = static_cast<std::uint32_t>(-1);
  for (const Case& c : cases) {
    const PulseBufferPlan plan = MakePulseBufferPlan(c.rate, c.channels, c.periodMs);
    // Four bytes per sample: 144 stereo frames make 1152 bytes, so tlength must be 4608 and the
    // record maxlength 18432.
    const std::uint32_t periodBytes = c.frames * c.channels * 4;
    EXPECT_EQ(plan.periodFrames, c.frames) << c.rate;
    EXPECT_EQ(plan.render.minreq, periodBytes) << c.rate;
    EXPECT_EQ(plan.render.tlength, 4 * periodBytes) << c.rate;
    EXPECT_EQ(plan.render.prebuf, kServerChooses);
    EXPECT_EQ(plan.render.maxlength, kServerChooses);
    EXPECT_EQ(plan.record.fragsize, periodBytes) << c.rate;
    EXPECT_EQ(plan.record.maxlength, 16 * periodBytes) << c.rate;
  }
}

TEST(PulseBufferPlan, GrantedPeriodIsTheWriteRequestInWholeFramesWithinBounds) {
  struct Case {
    std::uint32_t minreq;
    std::uint32_t frameBytes;
    std::uint32_t maxFrames;
    std::uint32_t expected;
  };
  // Plain division and capping would turn the last row into 4800 frames, so the all-ones value has
  // to be recognised before the upper bound applies.
  const Case cases[] = {
      {1152, 8, 4800, 144},                          // as asked
      {1156, 8, 4800, 144},                          // a part frame is not served
      {4, 8, 4800, 1},                               // less than a frame: one frame
      {80000, 8, 4410, 4410},                        // more than the engine prepared for
      {static_cast<std::uint32_t>(-1), 8, 4800, 1},  // no answer
  };
  for (const Case& c : cases) {
    pa_buffer_attr granted{};
    granted.minreq = c.minreq;
    EXPECT_EQ(GrantedPeriodFrames(granted, c.frameBytes, c.maxFrames), c.expected) << c.minreq;
  }
  // A zero frame size cannot be divided by; the result is 0, below the usual minimum of one frame.
  EXPECT_EQ(GrantedPeriodFrames(pa_buffer_attr{}, 0, 4800), 0u);
}

}  // namespace
