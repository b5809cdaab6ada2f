#include "engine/SidetoneGenerator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 480;
constexpr std::int64_t kPeriodNs = 10'000'000;
constexpr std::int64_t kT0 = 7'000'000'000;  // an arbitrary monotonic start
constexpr double kTwoPi = 6.283185307179586476925286766559;

constexpr std::int64_t Us(std::int64_t us) { return us * 1000; }
constexpr std::int64_t Ms(std::int64_t ms) { return ms * 1'000'000; }
constexpr std::int64_t Period(std::int64_t n) { return kT0 + n * kPeriodNs; }

// What one period produced: the samples and the gate in effect at each frame.
struct Block {
  std::vector<SidetoneSample> samples;
  std::vector<bool> gates;
  bool idleAtStart = false;

  // First frame at which the gate is `value`, or -1.
  int FirstGate(bool value) const {
    auto it = std::find(gates.begin(), gates.end(), value);
    return it == gates.end() ? -1 : static_cast<int>(it - gates.begin());
  }
  bool AnyGate(bool value) const { return FirstGate(value) >= 0; }
  float MaxTone() const {
    float m = -2.0f;
    for (const auto& s : samples) m = std::max(m, s.tone);
    return m;
  }
  float MinTone() const {
    float m = 2.0f;
    for (const auto& s : samples) m = std::min(m, s.tone);
    return m;
  }
};

class SidetoneTest : public ::testing::Test {
 protected:
  void SetUp() override { gen.SetTone(700, 50); }

  // One period starting at nowNs; every frame is produced, idle or not, so
  // the frame at which a key change lands is visible.
  Block Render(std::int64_t nowNs, std::uint32_t frames = kFrames) {
    Block b;
    gen.BeginBlock(nowNs, frames, kRate);
    b.idleAtStart = gen.IsIdle();
    for (std::uint32_t i = 0; i < frames; ++i) {
      b.samples.push_back(gen.NextSample());
      b.gates.push_back(gen.Gate());
    }
    return b;
  }

  // Periods first..last on their regular 10 ms grid; returns the last one.
  Block RenderRegular(int first, int last) {
    Block b;
    for (int n = first; n <= last; ++n) b = Render(Period(n));
    return b;
  }

  // Period 1 is asked for right after period 0 (as when a device fills its
  // buffer at start), then the periods are regular again: the sample clock
  // led the wall clock by one period once, so the margin is 480 samples.
  void StartWithMargin480() {
    Render(Period(0));
    Render(Period(0));
  }

  SidetoneGenerator gen;
};

TEST(SidetoneKey, RepeatedStatesAddNoEntries) {
  struct Case {
    std::string name;
    std::vector<bool> gates;
    std::uint32_t written;
  };
  const std::vector<Case> cases = {
      {"down twice", {true, true}, 1},
      {"down up down", {true, false, true}, 3},
      {"up while up", {false}, 0},
      {"down up up down down", {true, false, false, true, true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidetoneGenerator gen;
    std::int64_t t = kT0;
    for (bool g : c.gates) gen.Key(g, t += Ms(1));
    EXPECT_EQ(gen.WrittenCount(), c.written);
  }
}

TEST(SidetoneKey, ResetForgetsTheLastKeyedGate) {
  SidetoneGenerator gen;
  gen.Key(true, kT0);
  gen.Reset();
  gen.Key(false, kT0 + Ms(1));  // up is the state after a reset: nothing new
  EXPECT_EQ(gen.WrittenCount(), 1u);
  gen.Key(true, kT0 + Ms(2));
  EXPECT_EQ(gen.WrittenCount(), 2u);
}

// Where a key change lands, with 480-frame periods at 48 kHz.

TEST_F(SidetoneTest, WithZeroMarginAKeyInsideAPeriodLandsOnFrameZeroOfTheNext) {
  RenderRegular(0, 3);
  gen.Key(true, Period(3) + Ms(2));
  Block b = Render(Period(4));
  EXPECT_EQ(b.FirstGate(true), 0);
  EXPECT_GT(b.samples[0].gain, 0.0f);
}

TEST_F(SidetoneTest, WithA480SampleMarginTheOffsetInsideThePeriodIsKept) {
  StartWithMargin480();
  RenderRegular(2, 5);
  gen.Key(true, Period(5) + Ms(2));
  gen.Key(false, Period(5) + Ms(7));
  Block b = Render(Period(6));
  EXPECT_EQ(b.FirstGate(true), 96);
  EXPECT_EQ(b.samples[95].gain, 0.0f);
  EXPECT_GT(b.samples[96].gain, 0.0f);
  // The key-up 5 ms later lands 240 frames later.
  ASSERT_TRUE(b.gates[335]);
  EXPECT_FALSE(b.gates[336]);
}

TEST_F(SidetoneTest, ALateKeyChangeLandsOnFrameZero) {
  StartWithMargin480();
  RenderRegular(2, 8);
  gen.Key(true, Period(8) - Ms(30));  // stamped three periods before it arrived
  Block b = Render(Period(9));
  EXPECT_EQ(b.FirstGate(true), 0);
}

TEST_F(SidetoneTest, SeveralChangesOnOneFrameApplyInOrderAndTheLastWins) {
  RenderRegular(0, 3);
  // Margin 0: both changes of this period fall on frame 0 of the next.
  gen.Key(true, Period(3) + Ms(2));
  gen.Key(false, Period(3) + Ms(7));
  Block b = Render(Period(4));
  EXPECT_FALSE(b.AnyGate(true));
  EXPECT_EQ(b.samples[0].gain, 0.0f);

  gen.Key(true, Period(4) + Ms(1));
  gen.Key(false, Period(4) + Ms(2));
  gen.Key(true, Period(4) + Ms(3));
  b = Render(Period(5));
  EXPECT_EQ(b.FirstGate(true), 0);
}

TEST_F(SidetoneTest, AChangeNeverLandsBeforeTheOneAheadOfIt) {
  StartWithMargin480();
  RenderRegular(2, 5);
  // Stamped out of order: the key-up's own place (frame 48) is before the
  // key-down's (frame 144), so it waits for it and both land on frame 144.
  gen.Key(true, Period(5) + Ms(3));
  gen.Key(false, Period(5) + Ms(1));
  Block b = Render(Period(6));
  EXPECT_FALSE(b.AnyGate(true));
  EXPECT_EQ(b.MaxTone(), 0.0f);
  Block next = Render(Period(7));
  EXPECT_TRUE(next.idleAtStart);
}

TEST_F(SidetoneTest, TheMarginFollowsOnlyTheLastTwoSeconds) {
  StartWithMargin480();
  // Window 1 ends at sample 48000 (period 100), window 2 at period 200: after
  // that the early period has left both windows.
  RenderRegular(2, 150);
  gen.Key(true, Period(150) + Ms(2));
  EXPECT_EQ(Render(Period(151)).FirstGate(true), 96);

  gen.Key(false, Period(151));
  RenderRegular(152, 210);
  gen.Key(true, Period(210) + Ms(2));
  EXPECT_EQ(Render(Period(211)).FirstGate(true), 0);
}

TEST_F(SidetoneTest, TheMarginIsCappedAtAQuarterSecond) {
  // Periods 0..30 all asked for at once (300 ms lead), regular from period 31.
  for (int n = 0; n <= 30; ++n) Render(kT0);
  RenderRegular(31, 40);
  gen.Key(true, Period(40) + Ms(2));
  // 12000 samples of margin (25 periods), not the 14400 the lead reached.
  for (int n = 41; n < 65; ++n) ASSERT_FALSE(Render(Period(n)).AnyGate(true)) << "period " << n;
  EXPECT_EQ(Render(Period(65)).FirstGate(true), 96);
}

TEST_F(SidetoneTest, AStallOfMoreThanHalfASecondReanchorsAndZeroesTheMargin) {
  StartWithMargin480();
  RenderRegular(2, 20);
  // The device stalls: the next period comes 600 ms late.
  const std::int64_t resumed = Period(21) + Ms(600);
  Render(resumed);
  gen.Key(true, resumed + Ms(2));
  // Anchored afresh at `resumed` with no margin: frame 0 of the next period
  // (the old mapping would put it 28800 samples later, the old margin at 96).
  EXPECT_EQ(Render(resumed + kPeriodNs).FirstGate(true), 0);
}

TEST_F(SidetoneTest, AfterAShorterDropoutKeyChangesComeBackOnTime) {
  RenderRegular(0, 19);
  // 400 ms lost: not enough to re-anchor, so the sample clock now trails the
  // mapping. After a whole window of late periods the mapping is moved back.
  const std::int64_t lost = Ms(400);
  for (int n = 20; n <= 205; ++n) Render(Period(n) + lost);
  gen.Key(true, Period(205) + lost + Ms(2));
  EXPECT_EQ(Render(Period(206) + lost).FirstGate(true), 0);
}

// Envelope, oscillator and level.

TEST_F(SidetoneTest, KeyDownReachesFullLevelWithinAbout14Ms) {
  gen.SetTone(700, 100);
  gen.Key(true, kT0 - Ms(1));
  std::vector<SidetoneSample> s;
  for (int n = 0; n < 3; ++n) {
    Block b = Render(Period(n));
    s.insert(s.end(), b.samples.begin(), b.samples.end());
  }
  auto reached = std::find_if(s.begin(), s.end(), [](const SidetoneSample& x) { return x.gain >= 0.99f; });
  ASSERT_NE(reached, s.end());
  const auto frames = reached - s.begin();
  EXPECT_GE(frames, 13 * 48);
  EXPECT_LE(frames, 14 * 48);
  for (std::size_t i = 1; i < s.size(); ++i) ASSERT_GE(s[i].gain, s[i - 1].gain) << i;
  EXPECT_LT(s.back().gain, 1.0f + 1e-6f);
}

TEST_F(SidetoneTest, KeyUpDiesAwayAndTheGeneratorGoesIdleAbout28MsLater) {
  gen.Key(true, kT0 - Ms(1));
  RenderRegular(0, 10);
  gen.Key(false, Period(10) + Ms(2));
  // Key-up lands on frame 0 of period 11; the envelope falls below 0.0001
  // after 1327 frames (27.6 ms), so periods 11..13 are still mixed and the
  // period starting 1440 frames after key-up is idle.
  std::vector<float> program(kFrames * 2, 0.25f);
  for (int n = 11; n <= 14; ++n) {
    gen.BeginBlock(Period(n), kFrames, kRate);
    std::vector<float> mixed = program;
    MixSidetoneBlock(gen, mixed.data(), kFrames, 2);
    if (n < 14) {
      EXPECT_NE(mixed, program) << "period " << n;
    } else {
      EXPECT_TRUE(gen.IsIdle());
      EXPECT_EQ(mixed, program);
    }
  }
}

TEST_F(SidetoneTest, PhaseStepsBy2PiOver48PerFrameAt1000Hz) {
  gen.SetTone(1000, 100);
  gen.Key(true, kT0 - Ms(1));
  Block b = Render(kT0);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const SidetoneSample& s = b.samples[i];
    ASSERT_GT(s.gain, 0.0f);
    // tone / gain is the oscillator's sine; frame i is step i + 1.
    ASSERT_NEAR(s.tone / s.gain, std::sin(kTwoPi * (i + 1) / 48.0), 2e-5) << "frame " << i;
  }
}

TEST_F(SidetoneTest, SettledTonePeaksAtTheLevel) {
  for (int level : {100, 50, 25, 0}) {
    SCOPED_TRACE(level);
    gen.Reset();
    gen.SetTone(1000, static_cast<std::uint8_t>(level));
    gen.Key(true, kT0 - Ms(1));
    Block b = RenderRegular(0, 10);  // 110 ms: the envelope has settled
    EXPECT_NEAR(b.MaxTone(), level / 100.0, 1e-5);
    EXPECT_NEAR(b.MinTone(), -level / 100.0, 1e-5);
    EXPECT_NEAR(b.samples.back().gain, level / 100.0, 1e-5);
  }
}

TEST(SidetoneMix, DucksTheProgramByTheGainAndAddsTheTone) {
  struct Case {
    float s, tone, gain, expected;
  };
  for (const Case& c : std::vector<Case>{
           {0.8f, 0.0f, 0.0f, 0.8f},    // silent tone: program untouched
           {0.8f, 0.3f, 1.0f, 0.3f},    // full level: program replaced
           {0.8f, 0.25f, 0.5f, 0.65f},  // half level: program halved
           {-0.6f, -0.5f, 0.5f, -0.8f},
       }) {
    EXPECT_FLOAT_EQ(MixSidetoneSample(c.s, SidetoneSample{c.tone, c.gain}), c.expected)
        << c.s << " " << c.tone << " " << c.gain;
  }
}

TEST_F(SidetoneTest, MixingAKeyedToneIntoProgramAudio) {
  struct Case {
    int level;
    float max, min;  // of the mixed output over a settled period, program at 0.8
  };
  for (const Case& c : std::vector<Case>{{100, 1.0f, -1.0f}, {50, 0.9f, -0.1f}, {0, 0.8f, 0.8f}}) {
    SCOPED_TRACE(c.level);
    gen.Reset();
    gen.SetTone(1000, static_cast<std::uint8_t>(c.level));
    gen.Key(true, kT0 - Ms(1));
    std::vector<float> out;
    for (int n = 0; n <= 10; ++n) {
      gen.BeginBlock(Period(n), kFrames, kRate);
      out.assign(kFrames * 2, 0.8f);
      MixSidetoneBlock(gen, out.data(), kFrames, 2);
    }
    for (std::uint32_t f = 0; f < kFrames; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]);
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), c.max, 1e-5);
    EXPECT_NEAR(*std::min_element(out.begin(), out.end()), c.min, 1e-5);
  }
}

TEST_F(SidetoneTest, ResetDropsPendingChangesAndTheMappingButKeepsTheTone) {
  gen.SetTone(1000, 50);
  StartWithMargin480();
  gen.Key(true, Period(1));
  ASSERT_GT(RenderRegular(2, 5).MaxTone(), 0.4f);  // sounding
  Render(Period(6), 333);                          // a short period: the oscillator stops mid-cycle
  gen.Key(false, Period(6) + Ms(1));
  gen.Key(true, Period(6) + Ms(2));  // both still pending
  gen.Reset();
  EXPECT_TRUE(gen.IsIdle());  // silent at once: no fade-out carried over
  EXPECT_FALSE(gen.Gate());

  // A new stream, its clock starting elsewhere: the dropped key-down does not
  // sound, and the margin learned before is gone.
  const std::int64_t t1 = kT0 + Ms(5000);
  Block first = Render(t1);
  EXPECT_TRUE(first.idleAtStart);
  EXPECT_FALSE(first.AnyGate(true));
  gen.SetTone(1000, 50);
  gen.Key(true, t1 + Ms(2));
  Block keyed = Render(t1 + kPeriodNs);
  EXPECT_EQ(keyed.FirstGate(true), 0);
  // The oscillator starts from phase 0 (counting the period just produced).
  EXPECT_NEAR(keyed.samples[0].tone / keyed.samples[0].gain, std::sin(kTwoPi * 481 / 48.0), 2e-5);
  Block settled;
  for (int n = 2; n <= 11; ++n) settled = Render(t1 + n * kPeriodNs);
  EXPECT_NEAR(settled.MaxTone(), 0.5, 1e-5);  // tone and level kept across Reset
}

TEST(SidetoneRate, ZeroRateProducesSilence) {
  SidetoneGenerator gen;
  gen.SetTone(700, 100);
  gen.Key(true, kT0);
  SidetoneSample s = gen.NextSample();  // no period yet
  EXPECT_EQ(s.gain, 0.0f);
  gen.BeginBlock(kT0, kFrames, 0);
  s = gen.NextSample();
  EXPECT_EQ(s.tone, 0.0f);
  EXPECT_EQ(s.gain, 0.0f);
}

// More key changes between two periods than the ring holds.

TEST_F(SidetoneTest, AfterOverflowTheLastWrittenGateIsApplied) {
  StartWithMargin480();
  RenderRegular(2, 4);
  gen.Key(true, Period(4));
  ASSERT_EQ(Render(Period(5)).FirstGate(true), 0);
  // 302 changes (up, down, ..., down) 30 us apart in period 5: only the newest
  // fit the ring, the older ones are skipped unread.
  for (int i = 0; i <= 301; ++i) gen.Key(i % 2 == 1, Period(5) + Us(30 * i));
  EXPECT_EQ(gen.WrittenCount(), 303u);
  Block b = Render(Period(6));
  // Skipped changes change nothing: the key stays down until the first kept
  // one (i = 175, frame 252). The kept ones land at their own places, the
  // last two on frames 432 (up) and 433 (down).
  EXPECT_TRUE(b.gates[0]);
  EXPECT_TRUE(b.gates[251]);
  EXPECT_TRUE(b.AnyGate(false));
  EXPECT_FALSE(b.gates[432]);
  EXPECT_TRUE(b.gates[433]);
  EXPECT_TRUE(b.gates.back());

  // Ending on a key-up, nothing is left pending and the generator goes idle.
  for (int i = 0; i <= 200; ++i) gen.Key(i % 2 == 1, Period(6) + Us(20 * i));
  Block up = Render(Period(7));
  EXPECT_FALSE(up.gates.back());
  RenderRegular(8, 10);
  EXPECT_TRUE(Render(Period(11)).idleAtStart);
}

TEST_F(SidetoneTest, WhenTheScheduleOverflowsTheOldestChangesApplyAtOnce) {
  // A 12000-sample margin keeps scheduled changes waiting for 25 periods.
  for (int n = 0; n <= 30; ++n) Render(kT0);
  RenderRegular(31, 40);
  // 101 changes in period 40, scheduled at the start of period 41.
  for (int i = 0; i <= 100; ++i) gen.Key(i % 2 == 0, Period(40) + Us(10 * i));
  EXPECT_FALSE(Render(Period(41)).AnyGate(true));
  // 100 more: 201 waiting, so the oldest 73 (entries 0..72, the last a
  // key-down) apply at the start of period 42; the rest keep their places.
  for (int i = 101; i <= 200; ++i) gen.Key(i % 2 == 0, Period(41) + Us(10 * (i - 101)));
  Block b = Render(Period(42));
  EXPECT_EQ(b.FirstGate(true), 0);
  EXPECT_TRUE(b.gates.back());
  // Entry 200 (key-down) lands in period 66, 25 periods after its own.
  for (int n = 43; n <= 66; ++n) b = Render(Period(n));
  EXPECT_TRUE(b.gates.back());
  gen.Key(false, Period(66));
  RenderRegular(67, 95);
  EXPECT_TRUE(Render(Period(96)).idleAtStart);
}

// Key on a network thread while the render thread runs periods.
TEST(SidetoneThreads, KeyingFromAnotherThreadWhileRendering) {
  SidetoneGenerator gen;
  gen.SetTone(700, 80);
  std::atomic<std::int64_t> clock{kT0};
  std::atomic<int> periodsDone{0};
  std::atomic<bool> keyerStarted{false};
  constexpr int kPeriods = 600;
  constexpr int kStopKeyingAt = 500;

  // The keyer reads the render side's counters relaxed, as a network thread
  // reading a clock would: nothing orders its ring writes after the render
  // thread's reads except what the generator itself provides.
  std::thread keyer([&] {
    keyerStarted.store(true);
    std::uint32_t i = 0;
    while (periodsDone.load(std::memory_order_relaxed) < kStopKeyingAt) {
      // Bursts of varying length, some longer than the ring.
      const std::uint32_t burst = (i % 7 == 0) ? 300 : (i % 5);
      for (std::uint32_t k = 0; k < burst; ++k) {
        gen.Key((i + k) % 2 == 0, clock.load(std::memory_order_relaxed));
      }
      gen.SetTone(static_cast<std::uint16_t>(500 + i % 500), static_cast<std::uint8_t>(i % 101));
      ++i;
      std::this_thread::yield();
    }
    gen.SetTone(700, 80);
    gen.Key(true, clock.load(std::memory_order_relaxed));
    gen.Key(false, clock.load(std::memory_order_relaxed) + Ms(1));
  });

  bool sane = true;
  std::vector<float> buffer(kFrames * 2);
  auto period = [&] {
    gen.BeginBlock(clock.load(), kFrames, kRate);
    std::fill(buffer.begin(), buffer.end(), 0.5f);
    MixSidetoneBlock(gen, buffer.data(), kFrames, 2);
    for (float x : buffer) sane = sane && std::isfinite(x) && std::fabs(x) <= 1.0f + 1e-6f;
    clock.fetch_add(kPeriodNs, std::memory_order_relaxed);
    periodsDone.fetch_add(1, std::memory_order_relaxed);
  };
  while (!keyerStarted.load(std::memory_order_relaxed)) std::this_thread::yield();
  for (int n = 0; n < kPeriods; ++n) period();
  keyer.join();
  for (int n = 0; n < 5; ++n) period();  // the last key-up, wherever it landed, dies away
  EXPECT_TRUE(sane);

  // Keying ended on a key-up: it is applied and nothing stays pending.
  gen.BeginBlock(clock.load(), kFrames, kRate);
  EXPECT_TRUE(gen.IsIdle());
  EXPECT_FALSE(gen.Gate());
}

}  // namespace

namespace {

// A page may send any number; pitch and level are cut to their ranges, fractions dropped.
TEST(SidetoneLimits, PitchAndLevelAreClampedAndTruncated) {
  const struct {
    double in;
    std::uint16_t toneHz;
    std::uint8_t levelPercent;
  } cases[] = {{-3.0, 0, 0},      {0.0, 0, 0},       {49.99, 49, 49},       {100.0, 100, 100},
               {150.5, 150, 100}, {700.9, 700, 100}, {65535.0, 65535, 100}, {1e20, 65535, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(SidetoneGenerator::ClampToneHz(c.in), c.toneHz) << c.in;
    EXPECT_EQ(SidetoneGenerator::ClampLevelPercent(c.in), c.levelPercent) << c.in;
  }
}

}  // namespace
