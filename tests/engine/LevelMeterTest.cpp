/*
 * Checks a meter that turns interleaved float audio into a level (RMS) and a peak in dB for each
 * metered channel. Reset sets the channel count and clears the window, Add accumulates blocks into
 * it, and Snapshot returns the pairs and starts a new window. The tests feed signals whose values
 * can be worked out by hand, then cover silence, channel limits, NaN input and use from two
 * threads. Readings have a floor of -108 dB, and 0 dB is full scale.
 */
#include "engine/LevelMeter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Interleaved block where channel c of frame f is gen(f, c).
template <typename F>
std::vector<float> Block(std::size_t frames, std::uint16_t channels, F gen) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) v[f * channels + c] = gen(f, c);
  }
  return v;
}

// 24 frames at +1, then 24 at -1. Every sample has magnitude 1, so RMS and peak are both 0 dB
// whatever the block length.
float Square(std::size_t f, std::uint16_t) { return (f / 24) % 2 ? -1.0f : 1.0f; }

// One cycle takes 48 frames and frame 12 falls on the crest, so the sampled peak really is 0.5.
float Sine(std::size_t f, std::uint16_t) {
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0));
}

TEST(LevelMeterTest, KnownSignalsGiveTheirLevels) {
  LevelMeter meter;
  meter.Reset(2);
  // Left: full-scale square wave; right: sine of amplitude 0.5 (whole periods).
  const auto block = Block(2400, 2, [](std::size_t f, std::uint16_t c) { return c == 0 ? Square(f, c) : Sine(f, c); });
  meter.Add(block.data(), 2400, 2);
  const auto levels = meter.Snapshot();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_FLOAT_EQ(levels[0].first, 0.0f);
  EXPECT_FLOAT_EQ(levels[0].second, 0.0f);
  EXPECT_NEAR(levels[1].first, -9.03, 0.01);   // 20 log10(0.5 / sqrt 2)
  EXPECT_NEAR(levels[1].second, -6.02, 0.01);  // 20 log10(0.5)
}

TEST(LevelMeterTest, SilenceAndEmptyWindowsReadTheFloor) {
  LevelMeter meter;
  meter.Reset(2);
  const std::vector<std::pair<float, float>> floor = {{-108.0f, -108.0f}, {-108.0f, -108.0f}};
  EXPECT_EQ(meter.Snapshot(), floor);  // nothing added yet
  const std::vector<float> silence(960, 0.0f);
  meter.Add(silence.data(), 480, 2);
  EXPECT_EQ(meter.Snapshot(), floor);
  // Very quiet audio is limited to the floor, too.
  const auto whisper = Block(480, 2, [](std::size_t, std::uint16_t) { return 1e-7f; });
  // 1e-7 is -140 dB, well under the floor.
  meter.Add(whisper.data(), 480, 2);
  EXPECT_EQ(meter.Snapshot(), floor);
}

TEST(LevelMeterTest, SnapshotDrainsTheWindow) {
  LevelMeter meter;
  meter.Reset(1);
  const auto loud = Block(480, 1, Square);
  meter.Add(loud.data(), 480, 1);
  EXPECT_FLOAT_EQ(meter.Snapshot()[0].second, 0.0f);
  const auto second = meter.Snapshot();
  // Draining removes the audio but not the channel, which still gets an entry.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::make_pair(-108.0f, -108.0f));
}

TEST(LevelMeterTest, WindowAccumulatesAcrossBlocks) {
  LevelMeter meter;
  meter.Reset(1);
  const auto loud = Block(480, 1, Square);
  const auto quiet = Block(480, 1, [](std::size_t, std::uint16_t) { return 0.25f; });
  meter.Add(quiet.data(), 480, 1);
  // The loud block sits in the middle, so a peak that merely followed the latest block would fail.
  // The mean square is 0.375, or -4.26 dB; averaging the three blocks' dB values would give about
  // -8.03 instead.
  meter.Add(loud.data(), 480, 1);
  meter.Add(quiet.data(), 480, 1);
  const auto levels = meter.Snapshot();
  // Mean square (1/16 + 1 + 1/16) / 3; the peak is the loud block's.
  EXPECT_NEAR(levels[0].first, 10.0 * std::log10((1.0 / 16 + 1.0 + 1.0 / 16) / 3.0), 1e-4);
  EXPECT_FLOAT_EQ(levels[0].second, 0.0f);
}

TEST(LevelMeterTest, ChannelCountsAndLimits) {
  LevelMeter meter;
  meter.Reset(0);
  // Each channel has its own constant value, so a wrong stride would show up as a wrong level. For
  // a constant, RMS equals peak: channel 0 reads -40 dB and channel 7 (0.08) about -21.94 dB.
  const auto block = Block(100, 10, [](std::size_t, std::uint16_t c) { return 0.01f * static_cast<float>(c + 1); });
  meter.Add(block.data(), 100, 10);
  EXPECT_TRUE(meter.Snapshot().empty());

  meter.Reset(12);  // at most eight channels are metered
  EXPECT_EQ(meter.Channels(), 8);
  meter.Add(block.data(), 100, 10);  // the block's stride is 10 channels
  auto levels = meter.Snapshot();
  ASSERT_EQ(levels.size(), 8u);
  for (std::size_t c = 0; c < 8; ++c) {
    const float expected = static_cast<float>(20.0 * std::log10(0.01 * static_cast<double>(c + 1)));
    EXPECT_NEAR(levels[c].first, expected, 1e-3) << "channel " << c;
    EXPECT_NEAR(levels[c].second, expected, 1e-3) << "channel " << c;
  }

  // A block with fewer channels than metered leaves the others silent.
  meter.Reset(2);
  const auto mono = Block(100, 1, Square);
  meter.Add(mono.data(), 100, 1);
  levels = meter.Snapshot();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_FLOAT_EQ(levels[0].first, 0.0f);
  EXPECT_EQ(levels[1], std::make_pair(-108.0f, -108.0f));
}

TEST(LevelMeterTest, ResetDiscardsAccumulatedAudio) {
  LevelMeter meter;
  meter.Reset(1);
  const auto loud = Block(480, 1, Square);
  meter.Add(loud.data(), 480, 1);
  // The channel count stays the same, so this shows that Reset clears the window even then.
  meter.Reset(1);
  EXPECT_EQ(meter.Snapshot()[0], std::make_pair(-108.0f, -108.0f));
}

TEST(LevelMeterTest, NaNSamplesDoNotPoisonTheWindow) {
  LevelMeter meter;
  meter.Reset(1);
  auto block = Block(480, 1, [](std::size_t, std::uint16_t) { return 0.5f; });
  block[10] = std::numeric_limits<float>::quiet_NaN();
  meter.Add(block.data(), 480, 1);
  const auto levels = meter.Snapshot();
  // The NaN frame adds no energy but still counts in the length, so the mean square is 0.25 * 479
  // / 480. That lowers the level by about 0.009 dB, which the 1e-4 tolerance can tell apart.
  EXPECT_NEAR(levels[0].first, 20.0 * std::log10(0.5 * std::sqrt(479.0 / 480.0)), 1e-4);
  EXPECT_NEAR(levels[0].second, -6.02, 0.01);
}

// A real-time thread adding while another thread drains: no reading is ever out of
// range and the constant signal's peak shows in every non-empty window.
TEST(LevelMeterTest, ConcurrentAddAndSnapshot) {
  LevelMeter meter;
  meter.Reset(2);
  const auto block = Block(48, 2, [](std::size_t, std::uint16_t) { return -0.5f; });
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) meter.Add(block.data(), 48, 2);
  });
  int windowsWithAudio = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs at least 2000 rounds and goes on until 200 readings held audio, since the producer may
  // start late. The deadline ends the loop on a slow machine.
  for (int i = 0; (i < 2000 || windowsWithAudio < 200) && std::chrono::steady_clock::now() < deadline; ++i) {
    for (const auto& [level, peak] : meter.Snapshot()) {
      ASSERT_GE(level, -108.0f);
      ASSERT_LE(level, 0.0f);
      // A window drained before the producer added to it reads the floor and is skipped. Both
      // channels count, so one snapshot can add two.
      if (peak > -108.0f) {
        ++windowsWithAudio;
        ASSERT_NEAR(peak, -6.0206f, 1e-3);
      }
    }
    // Resets once while the producer is still adding, so that overlap is exercised too.
    if (i == 1000) meter.Reset(2);
  }
  stop = true;
  // The producer uses meter, block and stop by reference, so it has to end before they go out of
  // scope.
  producer.join();
  EXPECT_GE(windowsWithAudio, 200);
}

}  // namespace
