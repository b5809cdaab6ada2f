#include <gtest/gtest.h>

#include "backends/wasapi/WasapiTimingDiagnostics.h"
#include "tests/backends/WasapiTestSupport.h"

namespace {

using wasapitest::LogCapture;

// Feeds intervals (in counter ticks at 1 MHz, so 1 tick = 1 us) to a diagnostics object
// for a 480-frame, 48 kHz stream (10 ms expected), with the tick count following along.
class Feeder {
 public:
  explicit Feeder(std::int64_t frequency = 1000000) : diagnostics(frequency) {}

  void Period(std::int64_t intervalUs, bool captureOpen = false, std::uint32_t rate = 48000) {
    counter += intervalUs;
    tickMs += static_cast<std::uint64_t>(intervalUs / 1000);
    diagnostics.OnRenderPeriod(counter, tickMs, 480, rate, "exclusive", captureOpen);
  }
  // The window starts at the current tick (call after the period that started it).
  void MarkStart() { startTick = tickMs; }
  // A period `intervalUs` after the last one, falling exactly at the end of the window.
  void CloseWindow(std::int64_t intervalUs, bool captureOpen = false) {
    counter += intervalUs;
    tickMs = startTick + 5000;
    diagnostics.OnRenderPeriod(counter, tickMs, 480, 48000, "exclusive", captureOpen);
  }

  WasapiTimingDiagnostics diagnostics;
  std::int64_t counter = 0;
  std::uint64_t tickMs = 1000000;
  std::uint64_t startTick = 0;
};

std::vector<std::string> Reports(const std::function<void(Feeder&)>& run, std::int64_t frequency = 1000000) {
  Feeder feeder(frequency);
  LogCapture capture;
  run(feeder);
  return capture.Take();
}

TEST(WasapiTimingReport, SustainedLatenessAdvisesSharedMode) {
  // 100 periods of which 10 long (worst 25 ms), none short.
  const auto lines = Reports([](Feeder& f) {
    f.Period(0);  // the first period only starts the window
    f.MarkStart();
    for (int i = 0; i < 90; ++i) f.Period(10000);
    for (int i = 0; i < 9; ++i) f.Period(20000);
    f.CloseWindow(25000);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN WasapiBackend[exclusive]: 10 of 100 render periods (10%) ran long in the last 5s -- expected "
            "~10ms, worst 25ms. Intervals are long without being short elsewhere, so this endpoint is genuinely not "
            "sustaining the period its driver advertised. Onboard codecs commonly do this in exclusive mode -- try a "
            "shared-mode backend for this device.");
}

TEST(WasapiTimingReport, BurstingNamesTheBurstAndHintsAtCaptureOnlyWhenNoneIsOpen) {
  for (bool captureOpen : {false, true}) {
    // 250 periods: 50 long, 100 short, 100 on time.
    const auto lines = Reports([&](Feeder& f) {
      f.Period(0, captureOpen);
      f.MarkStart();
      for (int i = 0; i < 100; ++i) f.Period(1000, captureOpen);
      for (int i = 0; i < 100; ++i) f.Period(10000, captureOpen);
      for (int i = 0; i < 49; ++i) f.Period(40000, captureOpen);
      f.CloseWindow(40000, captureOpen);
    });
    ASSERT_EQ(lines.size(), 1u);
    std::string expected =
        "WARN WasapiBackend[exclusive]: 50 of 250 render periods (20%) ran long in the last 5s -- expected ~10ms, "
        "worst 40ms. 40% of intervals were also far SHORTER than the period, i.e. this endpoint delivers in bursts "
        "of ~5 periods (~50ms of audio) rather than one per period. No audio is being lost and the buffer size is "
        "not the cause, so changing it will not help; what it costs is timing granularity, since nothing can be "
        "placed more precisely than one burst.";
    if (!captureOpen) {
      expected +=
          " On this class of codec, opening a capture stream on the same device removes the bursting "
          "entirely -- try opening one alongside playback.";
    }
    EXPECT_EQ(lines[0], expected) << "captureOpen=" << captureOpen;
  }
}

TEST(WasapiTimingReport, FewLongPeriodsRoundUpButGetNoAdvice) {
  // 3 long of 400: 0.75% prints as 1% and stays below the 2% advice threshold.
  const auto lines = Reports([](Feeder& f) {
    f.Period(0);
    f.MarkStart();
    for (int i = 0; i < 397; ++i) f.Period(10000);
    f.Period(16000);
    f.Period(16000);
    f.CloseWindow(16000);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN WasapiBackend[exclusive]: 3 of 400 render periods (1%) ran long in the last 5s -- expected ~10ms, "
            "worst 16ms.");
}

TEST(WasapiTimingReport, ThresholdsAreStrict) {
  // Exactly 1.5x and exactly 0.5x the period count as neither long nor short; one long
  // interval makes the report show what was counted.
  const auto lines = Reports([](Feeder& f) {
    f.Period(0);
    f.MarkStart();
    for (int i = 0; i < 49; ++i) f.Period(15000);
    for (int i = 0; i < 50; ++i) f.Period(5000);
    f.CloseWindow(15001);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN WasapiBackend[exclusive]: 1 of 100 render periods (1%) ran long in the last 5s -- expected ~10ms, "
            "worst 15.001ms.");
}

TEST(WasapiTimingReport, WindowWithoutLongPeriodsIsSilentAndStartsAfresh) {
  const auto lines = Reports([](Feeder& f) {
    f.Period(0);
    f.MarkStart();
    for (int i = 0; i < 300; ++i) f.Period(1000);  // bursts of short intervals only
    f.CloseWindow(10000);
    // The next window counts from zero: one long period among these.
    f.MarkStart();
    for (int i = 0; i < 9; ++i) f.Period(10000);
    f.CloseWindow(30000);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN WasapiBackend[exclusive]: 1 of 10 render periods (10%) ran long in the last 5s -- expected ~10ms, "
            "worst 30ms. Intervals are long without being short elsewhere, so this endpoint is genuinely not "
            "sustaining the period its driver advertised. Onboard codecs commonly do this in exclusive mode -- try a "
            "shared-mode backend for this device.");
}

TEST(WasapiTimingReport, ResetForgetsThePreviousStream) {
  const auto lines = Reports([](Feeder& f) {
    f.Period(0);
    f.Period(50000);  // long, but from the stream that is about to close
    f.diagnostics.Reset();
    f.Period(400000);  // first period after the open: measures nothing
    f.MarkStart();
    for (int i = 0; i < 9; ++i) f.Period(10000);
    f.CloseWindow(20000);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1 of 10 render periods (10%)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("worst 20ms."), std::string::npos) << lines[0];
}

TEST(WasapiTimingReport, ZeroFrequencyOrRateMeasuresNothing) {
  WasapiTimingDiagnostics noCounter(0);
  EXPECT_FALSE(noCounter.Measures(48000));
  WasapiTimingDiagnostics counter(1000000);
  EXPECT_FALSE(counter.Measures(0));
  EXPECT_TRUE(counter.Measures(48000));
  const auto lines = Reports(
      [](Feeder& f) {
        for (int i = 0; i < 700; ++i) f.Period(50000);
      },
      0);
  EXPECT_TRUE(lines.empty());
  const auto zeroRate = Reports([](Feeder& f) {
    for (int i = 0; i < 700; ++i) f.Period(50000, false, 0);
  });
  EXPECT_TRUE(zeroRate.empty());
}

}  // namespace
