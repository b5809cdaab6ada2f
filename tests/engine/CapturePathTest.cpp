// The capture side: conversion, channel mapping, mute, metering, resampling and
// forwarding into the capture ring, driven block by block through a scripted backend.

#include <cmath>
#include <numbers>

#include "EngineFixture.h"

namespace enginetest {
namespace {

// Feeds blocks to the scripted backend and reads back what the engine put in the capture ring.
// Tests that need another device format set world->captureFormat before the open, so that the open
// sees it.
class CaptureTest : public EngineTest {
 protected:
  // Opens playback on "spk" and capture on "mic" with the given stream channels.
  void OpenWithCapture(std::uint16_t captureChannels, std::uint32_t rate = 48000) {
    StartEngine();
    StreamRequest request = F32Request();
    request.sampleRate = rate;
    request.captureDeviceId = "mic";
    request.captureChannels = captureChannels;
    ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
  }

  // Drains the ring in chunks of up to 1024 floats and stops at the first empty read. That is the
  // end of the data because the tests call Capture and ReadAll in turn on one thread. A chunk that
  // is not a multiple of 4 bytes would split a float.
  std::vector<float> ReadAll() {
    std::vector<float> out;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      const std::size_t n = engine->ReadCaptureData(buffer.data(), buffer.size());
      if (n == 0) return out;
      EXPECT_EQ(n % 4, 0u);
      const std::vector<float> floats = BytesToFloats(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
      out.insert(out.end(), floats.begin(), floats.end());
    }
  }
};

TEST_F(CaptureTest, StereoDeviceCapturedAsMonoIsTheMeanOfBothChannels) {
  world->captureFormat = testsupport::FloatFormat(48000, 2);
  OpenWithCapture(1);
  engine->SetCaptureForwarding(true);
  // Each frame holds 0.2 and 0.4, so the mono sample is (0.2 + 0.4) / 2 = 0.3, and 480 frames give
  // 480 samples.
  std::vector<float> block;
  for (int i = 0; i < 480; ++i) {
    block.push_back(0.2f);
    block.push_back(0.4f);
  }
  ASSERT_TRUE(Backend().Capture(FloatBytes(block)));
  const std::vector<float> captured = ReadAll();
  ASSERT_EQ(captured.size(), 480u);
  for (float sample : captured) ASSERT_FLOAT_EQ(sample, 0.3f);
}

TEST_F(CaptureTest, SixteenBitMonoDeviceFeedsAStereoStream) {
  world->captureFormat = DeviceFormat{48000, 1, 16, false, 16};
  OpenWithCapture(2);
  engine->SetCaptureForwarding(true);
  std::vector<std::uint8_t> block;
  for (int i = 0; i < 100; ++i) {
    // -16384 / 32768 = -0.5. The low byte goes in first, 0x00 then 0xC0, and the 100 mono frames
    // become 200 samples because each feeds both stream channels.
    const std::int16_t value = -16384;
    block.push_back(static_cast<std::uint8_t>(value & 0xFF));
    block.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  ASSERT_TRUE(Backend().Capture(block));
  EXPECT_EQ(ReadAll(), std::vector<float>(200, -0.5f));
}

TEST_F(CaptureTest, MutedCaptureForwardsZerosAndMetersSilence) {
  OpenWithCapture(1);
  engine->SetCaptureForwarding(true);
  engine->SetMute(std::nullopt, true);
  ASSERT_TRUE(Backend().Capture(Constant(0.7f, 480, 1)));
  // Muting replaces the samples but keeps their number. The meter sees the muted signal, not the
  // 0.7 from the device, and reports its value for silence.
  EXPECT_EQ(ReadAll(), std::vector<float>(480, 0.0f));
  EXPECT_EQ(engine->GetLevels().at("tx"), (json{{{"level", -108.0}, {"peak", -108.0}}}));
}

TEST_F(CaptureTest, WithoutForwardingNothingIsQueuedButTheMeterRuns) {
  OpenWithCapture(1);
  engine->SetCaptureForwarding(false);
  std::vector<float> sine;
  // A period of 48 samples is 1000 Hz at 48000 Hz, so the 960 samples hold 20 whole cycles and no
  // partial one skews the level.
  for (int i = 0; i < 960; ++i) sine.push_back(0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 48.0)));
  ASSERT_TRUE(Backend().Capture(FloatBytes(sine)));
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(engine->ReadCaptureData(buffer.data(), buffer.size()), 0u);
  // The peak is 20 * log10(0.5) = -6.0. The level is the RMS, 0.5 / sqrt(2) = 0.354, which gives
  // -9.0.
  EXPECT_EQ(engine->GetLevels().at("tx"), (json{{{"level", -9.0}, {"peak", -6.0}}}));
  // Forwarding survives closes and opens; reads stop with the stream.
  engine->SetCaptureForwarding(true);
  ASSERT_TRUE(Backend().Capture(FloatBytes(sine)));
  EXPECT_EQ(engine->CloseAudio().value("status", ""), "ok");
  // Forwarding was on for the last block, yet the close makes it unreadable.
  EXPECT_EQ(engine->ReadCaptureData(buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(engine->GetLevels(), (json{{"rx", json::array()}, {"tx", json::array()}}));
}

TEST_F(CaptureTest, A44100HzDeviceYields48000FramesPerSecondOfStream) {
  world->captureFormat = testsupport::FloatFormat(44100, 1);
  OpenWithCapture(1);
  engine->SetCaptureForwarding(true);
  std::size_t frames = 0;
  std::vector<float> tail;
  for (int block = 0; block < 100; ++block) {
    std::vector<float> samples(441);
    for (int i = 0; i < 441; ++i) samples[i] = 0.25f;
    ASSERT_TRUE(Backend().Capture(FloatBytes(samples)));
    const std::vector<float> got = ReadAll();
    frames += got.size();
    tail = got;
  }
  // The 100 blocks of 441 samples are one second, and each should yield about 441 * 48000 / 44100
  // = 480 frames. The tolerance leaves room for samples the resampler holds back.
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 100.0);
  for (float sample : tail) ASSERT_NEAR(sample, 0.25f, 0.001f);
}

TEST_F(CaptureTest, AFullCaptureRingDropsWholeBlocks) {
  OpenWithCapture(1);
  engine->SetCaptureForwarding(true);
  // The ring holds 500 ms: 24000 mono frames. 26 blocks of 960 frames: the last two do not fit.
  for (int block = 0; block < 26; ++block) ASSERT_TRUE(Backend().Capture(Constant(0.1f, 960, 1)));
  // 25 * 960 = 24000 fills the ring exactly, and the 26th block is dropped whole. Capture still
  // returns true for it, so the drop shows only in this count.
  EXPECT_EQ(ReadAll().size(), 24000u);
}

}  // namespace
}  // namespace enginetest
