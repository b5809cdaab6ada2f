// The playback side: chunk intake, the fixed jitter buffer and the render period,
// driven period by period through a scripted backend.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "EngineFixture.h"
#include "engine/EventQueue.h"
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"
#include "server/Protocol.h"
#include "support/OpusMessages.h"

namespace enginetest {
namespace {

std::vector<float> Frames(const std::vector<float>& interleaved, std::size_t channels, std::size_t channel) {
  std::vector<float> out;
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

TEST_F(EngineTest, PrefillUnderrunsAndResyncFollowTheRing) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 20)).value("status", ""), "ok");  // prefill: 960 frames

  // Buffering: the ring fills but is not read.
  const std::vector<std::uint8_t> first = Constant(0.25f, 900, 2);
  ASSERT_TRUE(engine->PushPlaybackData(first.data(), first.size()));
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  const std::vector<std::uint8_t> more = Constant(0.25f, 60, 2);
  ASSERT_TRUE(engine->PushPlaybackData(more.data(), more.size()));
  // The period that reaches the prefill level is still silent.
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.25f));
  // 480 frames left: one full period, then three short ones.
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.25f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  // Buffering again: silent until the prefill level is back.
  ASSERT_TRUE(engine->PushPlaybackData(first.data(), first.size()));
  RenderPeriod();
  ASSERT_TRUE(engine->PushPlaybackData(more.data(), more.size()));
  RenderPeriod();

  ASSERT_TRUE(recorder.WaitForCount(6));
  const auto events = recorder.Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], (json{{"event", "playing"}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[1 + i].at("event"), "underrun");
    EXPECT_EQ(events[1 + i].at("count"), i + 1);
    EXPECT_TRUE(events[1 + i].at("atMs").is_number_unsigned());
  }
  EXPECT_LE(events[1].at("atMs").get<std::uint64_t>(), events[3].at("atMs").get<std::uint64_t>());
  EXPECT_EQ(events[4], (json{{"event", "buffering"}, {"reason", "underrun_resync"}}));
  EXPECT_EQ(events[5], (json{{"event", "playing"}}));
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 3);
}

TEST_F(EngineTest, APeriodShortByOneFramePlaysWhatThereIsThenSilence) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  RenderPeriod();  // playing
  std::vector<float> ramp;
  for (int i = 0; i < 479; ++i) {
    ramp.push_back(i / 1000.0f);
    ramp.push_back(-i / 1000.0f);
  }
  const std::vector<std::uint8_t> chunk = FloatBytes(ramp);
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  std::vector<float> expected = ramp;
  expected.push_back(0.0f);
  expected.push_back(0.0f);
  EXPECT_EQ(RenderPeriod(), expected);
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Events()[1].at("count"), 1);
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 1);
}

TEST_F(EngineTest, MutedPlaybackStillDrainsTheRingAndMetersSilence) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  RenderPeriod();
  engine->SetMute(true, std::nullopt);
  const std::vector<std::uint8_t> chunk = Constant(0.8f, 960, 2);
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  engine->GetLevels();
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  EXPECT_EQ(engine->GetLevels().at("rx"),
            (json{{{"level", -108.0}, {"peak", -108.0}}, {{"level", -108.0}, {"peak", -108.0}}}));
  // Both periods took their audio: nothing is left and no underrun was counted.
  engine->SetMute(false, std::nullopt);
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 0);
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 1);
}

TEST_F(EngineTest, ChunksThatDoNotFitTheStreamAreDropped) {
  StartEngine();
  const std::vector<std::uint8_t> frame = Constant(0.1f, 1, 2);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine->PushPlaybackData(frame.data(), frame.size()));  // nothing open: silent drop
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine->PushPlaybackData(frame.data(), 7));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  AudioEngine: dropping misaligned or unexpected PCM chunk"), std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(engine->PushPlaybackData(frame.data(), 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Larger than the whole 500 ms ring: refused at once, without waiting.
  const std::vector<std::uint8_t> huge = Constant(0.1f, 24001, 2);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->PushPlaybackData(huge.data(), huge.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  AudioEngine: playback buffer stayed full; dropping chunk"), std::string::npos);
  RenderPeriod();
  EXPECT_EQ(RenderPeriod(), std::vector<float>(960, 0.0f));  // the ring kept nothing of it
}

TEST_F(EngineTest, AFullRingHoldsTheWriterForTwoSecondsUnlessTheStreamCloses) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 40)).value("status", ""), "ok");
  const std::vector<std::uint8_t> full = Constant(0.1f, 24000, 2);  // exactly 500 ms
  ASSERT_TRUE(engine->PushPlaybackData(full.data(), full.size()));
  const std::vector<std::uint8_t> chunk = Constant(0.1f, 480, 2);

  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  auto waited = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_NE(out.find("AudioEngine: playback buffer stayed full; dropping chunk"), std::string::npos);

  // A writer blocked on the full ring is released by the close.
  auto blocked = std::async(std::launch::async, [&] {
    const auto begin = std::chrono::steady_clock::now();
    engine->PushPlaybackData(chunk.data(), chunk.size());
    return std::chrono::steady_clock::now() - begin;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine->CloseAudio(), (json{{"status", "ok"}}));
  EXPECT_LT(blocked.get(), std::chrono::milliseconds(1500));
}

TEST_F(EngineTest, APushThatWouldWaitIsLeftUndoneForTheWaitingOne) {
  // The I/O thread's push: whatever needs no waiting is handled as the waiting push would
  // handle it; a chunk that has to wait for room is left alone for a worker's push.
  StartEngine();
  const std::vector<std::uint8_t> chunk = Constant(0.1f, 480, 2);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(engine->TryPushPlaybackData(chunk.data(), chunk.size()));  // nothing open: dropped
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(engine->TryPushPlaybackData(chunk.data(), 7));  // misaligned: dropped with its warning
  EXPECT_NE(
      testing::internal::GetCapturedStdout().find("WARN  AudioEngine: dropping misaligned or unexpected PCM chunk"),
      std::string::npos);

  const std::vector<std::uint8_t> full = Constant(0.2f, 24000, 2);  // exactly the 500 ms ring
  ASSERT_TRUE(engine->TryPushPlaybackData(full.data(), full.size()));
  testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine->TryPushPlaybackData(chunk.data(), chunk.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));  // did not wait
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");                                 // and dropped nothing

  // Played periods make room for a period's chunk; what comes out is the full 500 ms and
  // then that chunk, in order, and nothing of the refused attempt.
  std::vector<float> played;
  for (int i = 0; i < 3 && !engine->TryPushPlaybackData(chunk.data(), chunk.size()); ++i) {
    const std::vector<float> period = RenderPeriod();
    played.insert(played.end(), period.begin(), period.end());
  }
  for (int i = 0; i < 55; ++i) {
    const std::vector<float> period = RenderPeriod();
    played.insert(played.end(), period.begin(), period.end());
  }
  const auto first = std::find_if(played.begin(), played.end(), [](float x) { return x != 0.0f; });
  const std::size_t start = static_cast<std::size_t>(first - played.begin());
  ASSERT_GE(played.size(), start + 2 * (24000 + 480));
  EXPECT_EQ(std::count(played.begin() + start, played.begin() + start + 2 * 24000, 0.2f), 2 * 24000);
  EXPECT_EQ(std::count(played.begin() + start + 2 * 24000, played.begin() + start + 2 * 24480, 0.1f), 2 * 480);
  EXPECT_EQ(std::count(played.begin() + start + 2 * 24480, played.end(), 0.0f),
            static_cast<std::ptrdiff_t>(played.size() - start - 2 * 24480));
}

TEST_F(EngineTest, APrefillAsLongAsTheRingStillStartsWithSmallChunks) {
  // 500 ms of prefill is the whole ring, and 128-frame stereo chunks (1024 bytes) stop
  // 512 bytes short of it: the stream must start once the ring holds all the chunks it
  // can, not wait forever while the writer is held back.
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 500)).value("status", ""), "ok");
  const std::vector<std::uint8_t> chunk = Constant(0.2f, 128, 2);
  testing::internal::CaptureStdout();
  auto writer = std::async(std::launch::async, [&] {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) engine->PushPlaybackData(chunk.data(), chunk.size());
    return std::chrono::steady_clock::now() - begin;
  });
  // Render while the writer is held back by the full ring.
  bool played = false;
  for (int i = 0; i < 400 && !played; ++i) {
    const std::vector<float> period = RenderPeriod();
    played = !period.empty() && period.front() == 0.2f;
    if (!played) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Playing drains the ring, so the rest of the chunks go in.
  while (played && writer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) RenderPeriod();
  const auto took = writer.get();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(played) << "the stream never left buffering";
  EXPECT_TRUE(recorder.WaitFor("playing"));
  EXPECT_LT(took, std::chrono::milliseconds(1900)) << "the writer waited out its time-out";
  EXPECT_EQ(out.find("playback buffer stayed full"), std::string::npos) << out;
}

TEST_F(EngineTest, RenderResamplesMapsChannelsAndConvertsToTheDeviceFormat) {
  // A 44100 Hz mono stream on a 48000 Hz stereo 16-bit device.
  world->renderFormat = DeviceFormat{48000, 2, 16, false, 16};
  StartEngine();
  StreamRequest request = F32Request("spk", 1, 0);
  request.sampleRate = 44100;
  ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(Backend().Render(out, 480));                          // starts playing
  const std::vector<std::uint8_t> chunk = Constant(0.5f, 4410, 1);  // 100 ms
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  std::vector<std::int16_t> left, right;
  for (int period = 0; period < 9; ++period) {
    ASSERT_TRUE(Backend().Render(out, 480));
    ASSERT_EQ(out.size(), 480u * 4u);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      std::int16_t l, r;
      std::memcpy(&l, &out[i], 2);
      std::memcpy(&r, &out[i + 2], 2);
      left.push_back(l);
      right.push_back(r);
    }
  }
  EXPECT_EQ(left, right);  // mono fills both device channels
  // Past the filter's start-up the level is the stream's, as 16-bit: 0.5 * 32767.
  for (std::size_t i = 480; i < 4000; ++i) ASSERT_NEAR(left[i], 16383, 40) << i;
  // 100 ms at 44100 Hz became about 100 ms at 48000 Hz, with no underrun before it ran out.
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 0);
}

TEST_F(EngineTest, PlaybackLevelsMeasureTheStreamChannels) {
  StartEngine();
  EXPECT_EQ(engine->GetLevels(), (json{{"rx", json::array()}, {"tx", json::array()}}));
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  RenderPeriod();
  engine->GetLevels();

  // Left: a full-scale square wave; right: a 1 kHz sine of amplitude 0.5.
  std::vector<float> samples;
  for (int i = 0; i < 960; ++i) {
    samples.push_back((i / 24) % 2 == 0 ? 1.0f : -1.0f);
    samples.push_back(0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0)));
  }
  const std::vector<std::uint8_t> chunk = FloatBytes(samples);
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  RenderPeriod();
  RenderPeriod();
  EXPECT_EQ(engine->GetLevels().at("rx"), (json{{{"level", 0.0}, {"peak", 0.0}}, {{"level", -9.0}, {"peak", -6.0}}}));
  // Nothing since the last snapshot.
  EXPECT_EQ(engine->GetLevels().at("rx"),
            (json{{{"level", -108.0}, {"peak", -108.0}}, {{"level", -108.0}, {"peak", -108.0}}}));
}

TEST_F(EngineTest, KeyedSidetoneDucksTheProgramAndStopsTouchingItWhenIdle) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  const std::vector<std::uint8_t> chunk = Constant(0.8f, 24000, 2);  // the whole ring, more than is played
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  RenderPeriod();
  // Periods at the device's pace, so the tone's clock mapping sees real time. Paced against
  // one schedule rather than a sleep per period, so a coarse sleep (Windows) cannot add up.
  auto next = std::chrono::steady_clock::now();
  auto play = [&](int periods) {
    std::vector<float> out;
    for (int i = 0; i < periods; ++i) {
      const std::vector<float> period = RenderPeriod();
      out.insert(out.end(), period.begin(), period.end());
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    return out;
  };
  EXPECT_EQ(play(2), std::vector<float>(1920, 0.8f));

  engine->KeySidetone(true, 1000, 50);
  const std::vector<float> keyed = play(8);
  // Settled: the program at half level plus a tone of peak 0.5, the same on both channels.
  const std::vector<float> tail(keyed.end() - 960, keyed.end());
  const auto [low, high] = std::minmax_element(tail.begin(), tail.end());
  EXPECT_NEAR(*high, 0.4f + 0.5f, 0.01f);
  EXPECT_NEAR(*low, 0.4f - 0.5f, 0.01f);
  for (std::size_t i = 0; i < tail.size(); i += 2) ASSERT_EQ(tail[i], tail[i + 1]);

  engine->KeySidetone(false, 1000, 50);
  const std::vector<float> released = play(10);
  EXPECT_EQ(std::vector<float>(released.end() - 960, released.end()), std::vector<float>(960, 0.8f));
}

// The fade handshake, period by period, on the playback path itself.
TEST(PlaybackPathTest, CloseFadeIs5MsThenOnePeriodPlusTheDeviceBufferOfSilence) {
  StreamFlags flags;
  EventQueue events;
  PlaybackPath path(flags, events);
  path.Prepare(F32Request("spk", 2, 0), testsupport::FloatFormat(48000, 2), 480, 0);
  flags.playbackOpen = true;
  flags.bytesPerStreamFrame = 8;
  flags.playbackRunning = true;
  const std::vector<std::uint8_t> chunk = Constant(1.0f, 480 * 5, 2);
  ASSERT_TRUE(path.Push(chunk.data(), chunk.size()));

  std::vector<std::uint8_t> buffer(480 * 8);
  path.Render(buffer.data(), 480, buffer.size());  // starts playing
  path.Render(buffer.data(), 480, buffer.size());
  EXPECT_EQ(BytesToFloats(buffer), std::vector<float>(960, 1.0f));

  flags.closeFadeRequested = true;
  std::vector<float> left;
  for (int period = 0; period < 3; ++period) {
    EXPECT_FALSE(flags.closeFadeDone) << period;
    path.Render(buffer.data(), 480, buffer.size());
    const auto l = Frames(BytesToFloats(buffer), 2, 0);
    left.insert(left.end(), l.begin(), l.end());
  }
  EXPECT_TRUE(flags.closeFadeDone);
  for (std::size_t i = 0; i < 240; ++i) {
    const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (240 - i) / 240.0);
    ASSERT_NEAR(left[i], gain, 1e-6) << i;
  }
  // 960 frames of tail silence end inside the third period, which is silent to its end.
  EXPECT_EQ(std::vector<float>(left.begin() + 240, left.end()), std::vector<float>(1200, 0.0f));
  // Silent until the stream is marked closed, though audio is still queued.
  path.Render(buffer.data(), 480, buffer.size());
  EXPECT_EQ(BytesToFloats(buffer), std::vector<float>(960, 0.0f));
}

TEST(PlaybackPathTest, PrefillAndRingFollowTheStreamFormat) {
  StreamFlags flags;
  EventQueue events;
  PlaybackPath path(flags, events);
  path.Prepare(F32Request("spk", 2, 40), testsupport::FloatFormat(48000, 2), 480, 40);
  EXPECT_EQ(path.PrefillBytes(), 15360u);
  EXPECT_EQ(path.RingCapacity(), 192000u);
  path.SetPrefillMs(30);
  EXPECT_EQ(path.PrefillBytes(), 11520u);
  StreamRequest mono = F32Request("spk", 1, 0);
  mono.sampleRate = 44100;
  path.Prepare(mono, testsupport::FloatFormat(48000, 2), 480, 25);
  EXPECT_EQ(path.PrefillBytes(), 4410u);
  EXPECT_EQ(path.RingCapacity(), 88200u);
}

// A period the Opus decoder thread had not caught up with is padded with silence; the page
// must hear of that gap like any other: an "underrun" event and one more in the count.
TEST(PlaybackPathTest, AnOpusPeriodTheDecoderHadNotCaughtUpWithIsAnUnderrun) {
  StreamFlags flags;
  EventQueue events;
  std::mutex mutex;
  std::vector<std::string> names;
  events.SetSink([&](const EngineEvent& event) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(EventJson(event).at("event").get<std::string>());
  });
  events.Start();
  PlaybackPath path(flags, events);
  StreamRequest request = F32Request("spk", 2, 20);
  request.codec = Codec::Opus;
  path.Prepare(request, testsupport::FloatFormat(48000, 2), 480, 20);
  flags.playbackOpen = true;
  flags.playbackRunning = true;
  testsupport::OpusMessages source;
  for (int i = 0; i < 30; ++i) {
    const std::vector<std::uint8_t> message = source.Next();
    ASSERT_TRUE(path.Push(message.data(), message.size()));
  }
  std::vector<std::uint8_t> buffer(4800 * 8);
  // 10 ms periods, each after the decoder had ample time to refill its lead.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    path.Render(buffer.data(), 480, 480 * 8);
  }
  EXPECT_EQ(path.Underruns(), 0u);
  // A period ten times longer than any before: the decoded lead cannot cover it.
  path.Render(buffer.data(), 4800, buffer.size());
  EXPECT_EQ(path.Underruns(), 1u);
  path.StopDecoding();
  events.Stop();
  EXPECT_EQ(names, (std::vector<std::string>{"playing", "underrun"}));
}

// Audio the decoder thread has decoded ahead waits for the device as NetEq's buffer does:
// the current delay the statistics report includes it. No packets here, so NetEq holds
// nothing and what is reported is the lead: one period as long as the longest read so far
// plus one 10 ms block.
TEST(PlaybackPathTest, TheOpusCurrentDelayIncludesWhatWasDecodedAhead) {
  StreamFlags flags;
  EventQueue events;
  PlaybackPath path(flags, events);
  StreamRequest request = F32Request("spk", 2, 20);
  request.codec = Codec::Opus;
  path.Prepare(request, testsupport::FloatFormat(48000, 2), 480, 20);
  flags.playbackOpen = true;
  flags.playbackRunning = true;
  std::vector<std::uint8_t> buffer(4800 * 8);
  path.Render(buffer.data(), 4800, buffer.size());
  // 4800 frames plus the resampler's slack plus a block, in whole 10 ms blocks: 120 ms.
  int currentMs = 0;
  for (int i = 0; i < 400 && (currentMs = path.OpusDelays().currentMs) < 120; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(currentMs, 120);
  EXPECT_EQ(path.OpusStats().currentDelayMs, 120);
  path.StopDecoding();
}

TEST(PlaybackPathTest, RenderWithoutARunningStreamWritesSilence) {
  StreamFlags flags;
  EventQueue events;
  PlaybackPath path(flags, events);
  std::vector<std::uint8_t> buffer(100, 0xAB);
  path.Render(buffer.data(), 25, buffer.size());
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(100, 0));
}

}  // namespace
}  // namespace enginetest
