/*
 * Drives AudioGraph streams on a simulated world whose clock moves only when a test advances it,
 * and compares what the engine's callbacks supplied or received with what the virtual endpoints
 * played or produced. A test builds a Rig, installs its callbacks before opening so that the first
 * quantum already finds them, may arm a fault, advances time and then inspects the results. The
 * Recorder is shared with the graph's thread, so its vectors are read under its mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "AudioGraphRig.h"
#include "platform/coreaudio/WaveFormat.h"
#include "platform/sim/SimSampleCodec.h"
#include "platform/sim/audiograph/SimAudioGraphFaults.h"

namespace audiograph_test {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimGraphOp;

// Opens on the manual-clock world with the recorder wired in.
OpenAudioResult OpenWithCallbacks(Rig& rig, const OpenAudioConfig& config) {
  // The callbacks keep a pointer to rig.recorder. That holds because ~Rig resets the backend
  // before the recorder member is destroyed.
  rig.backend->SetRenderCallback(rig.recorder.Render());
  // The recorder copies frames * channels floats from each buffer, so its channel count has to be
  // the one the stream is opened with.
  rig.backend->SetCaptureCallback(rig.recorder.Capture(config.captureChannels));
  // Text printed during Open is swallowed and dropped. GoogleTest allows one stdout capture at a
  // time, so this helper must not be called inside another.
  testing::internal::CaptureStdout();
  OpenAudioResult result = rig.backend->Open(config);
  testing::internal::GetCapturedStdout();
  return result;
}

// Returns what the endpoint has played so far as interleaved floats, whatever sample format the
// device uses: 144 stereo frames come back as 288 values.
std::vector<float> PlayedSamples(Rig& rig, const std::string& id) {
  const auto played = rig.world->PlayedAudio(id);
  const std::size_t blockAlign = played.format.blockAlign;
  // A zero blockAlign would divide by zero here; it counts as no frames and gives an empty result.
  const std::size_t frames = blockAlign == 0 ? 0 : played.bytes.size() / blockAlign;
  std::vector<float> samples(frames * played.format.channels);
  platform::sim::DecodeFrames(played.bytes.data(), frames, played.format, samples.data());
  return samples;
}

TEST(AudioGraphRender, EachQuantumAsksTheEngineForTheRequiredFramesAndPlaysThem) {
  Rig rig;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId)).ok);
  rig.world->Advance(30ms);
  {
    std::lock_guard<std::mutex> lock(rig.recorder.mutex);
    // At 48000 Hz a quantum of 144 frames lasts 3 ms, so 30 ms has room for ten; asking for five
    // leaves slack for start-up.
    ASSERT_GE(rig.recorder.renderFrames.size(), 5u);
    for (std::size_t i = 0; i < rig.recorder.renderFrames.size(); ++i) {
      EXPECT_EQ(rig.recorder.renderFrames[i], 144u);
      // 144 frames of 2 channels at 4 bytes per float make 1152 bytes.
      EXPECT_EQ(rig.recorder.renderBytes[i], 144u * 2 * 4);
    }
  }
  // What the engine wrote reached the virtual speakers (after the first, silent period).
  const std::vector<float> played = PlayedSamples(rig, kSpeakersId);
  ASSERT_GE(played.size(), 4u * 144 * 2);
  // The tail is the last two quanta, 576 samples. The size check above guarantees 1152, so the
  // iterator stays in range and the tail lies well after the silent start.
  const std::vector<float> tail(played.end() - 2 * 144 * 2, played.end());
  for (float v : tail) ASSERT_FLOAT_EQ(v, 0.25f);
}

TEST(AudioGraphRender, WithoutACallbackTheGraphPlaysSilence) {
  Rig rig;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rig.backend->Open(OpenRequest(kSpeakersId)).ok);
  testing::internal::GetCapturedStdout();
  rig.world->Advance(30ms);
  const std::vector<float> played = PlayedSamples(rig, kSpeakersId);
  // all_of is true for an empty range, so without this check a graph that played nothing would
  // pass as silent.
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float v) { return v == 0.0f; }));
  EXPECT_GT(rig.graphs->FramesCreated(), 0u);  // frames were still made, filled with zeros
}

TEST(AudioGraphRender, ZeroRequiredSamplesCreatesNoFrame) {
  Rig rig;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId)).ok);
  rig.world->Advance(9ms);
  auto graph = rig.graphs->LiveGraphs().at(0);
  // Baselines are taken after the stream has run for a while, so the differences below cover only
  // the quanta of the second Advance.
  const auto quantaBefore = graph->Stats().quanta;
  const auto framesBefore = rig.graphs->FramesCreated();
  const auto callsBefore = rig.recorder.RenderCalls();
  const auto addsBefore = graph->Stats().addFrameCalls;

  rig.graphs->Faults().ForceRequiredSamples(0, 2);
  rig.world->Advance(15ms);
  const auto quanta = graph->Stats().quanta - quantaBefore;
  // With just the two forced quanta, every expected difference would be 0 and a stalled graph
  // would pass. Five quanta, for example, must give three frames, three engine calls and three
  // added frames.
  ASSERT_GE(quanta, 4u);
  // Two quanta needed nothing: no frame, no engine call, nothing added for them.
  EXPECT_EQ(rig.graphs->FramesCreated() - framesBefore, quanta - 2);
  EXPECT_EQ(rig.recorder.RenderCalls() - callsBefore, quanta - 2);
  EXPECT_EQ(graph->Stats().addFrameCalls - addsBefore, quanta - 2);
}

TEST(AudioGraphRender, HandlerFailuresAreLoggedAndTheStreamStaysOpen) {
  Rig rig;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId)).ok);
  rig.graphs->Faults().Throw(SimGraphOp::CreateAudioFrame, static_cast<std::int32_t>(0x8007000Eu), "Not enough memory");
  // The exception is raised in the graph's quantum handler and does not reach this thread, so the
  // log line is what shows it happened.
  const auto lines = LogLines([&] { rig.world->Advance(9ms); });
  EXPECT_THAT(lines, testing::Contains("WARN  AudioGraphBackend: OnRenderQuantumStarted failed: Not enough memory"));
  const auto calls = rig.recorder.RenderCalls();
  rig.world->Advance(9ms);
  EXPECT_GT(rig.recorder.RenderCalls(), calls);  // later quanta render again
  EXPECT_TRUE(rig.RunningStreamOn(kSpeakersId));
}

TEST(AudioGraphRender, ReplacedCallbackTakesOverAtTheNextQuantum) {
  Rig rig;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId)).ok);
  rig.world->Advance(9ms);
  Recorder second;
  second.renderValue = -0.5f;
  rig.backend->SetRenderCallback(second.Render());
  // No quantum runs between the swap and this count because the clock is manual, so the first
  // recorder's count must stay exactly the same afterwards.
  const auto firstCalls = rig.recorder.RenderCalls();
  rig.world->Advance(9ms);
  EXPECT_EQ(rig.recorder.RenderCalls(), firstCalls);
  EXPECT_GT(second.RenderCalls(), 0u);
  rig.backend->SetRenderCallback(nullptr);  // the recorder goes away before the rig
}

TEST(AudioGraphCapture, TheMicrophoneReachesTheEngineAsFloatAtTheStreamFormat) {
  Rig rig;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId, std::string(kMicrophoneId), 48000, 2, 2)).ok);
  rig.world->Advance(100ms);
  // Declared after rig, so the lock is released before ~Rig stops the backend, whose callbacks
  // take the same mutex.
  std::lock_guard<std::mutex> lock(rig.recorder.mutex);
  ASSERT_FALSE(rig.recorder.captureFrames.empty());
  float peak = 0.0f;
  std::size_t total = 0;
  for (std::size_t i = 0; i < rig.recorder.captureBlocks.size(); ++i) {
    EXPECT_GT(rig.recorder.captureFrames[i], 0u);
    const auto& block = rig.recorder.captureBlocks[i];
    for (std::size_t f = 0; f < rig.recorder.captureFrames[i]; ++f) {
      EXPECT_EQ(block[2 * f], block[2 * f + 1]);  // the mono microphone on both channels
      peak = std::max(peak, std::fabs(block[2 * f]));
    }
    total += rig.recorder.captureFrames[i];
  }
  EXPECT_NEAR(peak, 0.1f, 0.01f);  // the 440 Hz sine at 0.1
  EXPECT_GE(total, 3000u);         // most of 100 ms at 48 kHz (the first period is still in the device)
}

TEST(AudioGraphCapture, OnlyWholeFramesArePassedOn) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::uint32_t frames;  // 0: no call at all
  };
  const std::vector<Case> cases = {
      {"two frames and three stray bytes", 2 * 8 + 3, 2},
      {"one whole frame", 8, 1},
      {"less than a frame", 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Speakers Loopback is silent while nothing plays, so the only audio is the injected buffer.
    ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId, std::string(kSpeakersLoopbackId), 48000, 2, 2)).ok);
    // The loopback would otherwise pick up the recorder's 0.25 from the speakers; with no callback
    // the graph plays zeros.
    rig.backend->SetRenderCallback(nullptr);
    std::vector<std::uint8_t> bytes(c.bytes);
    const float marks[] = {7.0f, -7.0f, 8.0f, -8.0f};
    // Of 19 bytes, 16 are filled and the 3 stray ones stay zero. With 7 bytes the first float is
    // still whole, so a wrongly forwarded partial frame would show its 7.0 mark.
    std::memcpy(bytes.data(), marks, std::min(bytes.size(), sizeof marks));
    rig.graphs->Faults().InjectCaptureBytes(bytes);
    rig.world->Advance(3ms);
    std::lock_guard<std::mutex> lock(rig.recorder.mutex);
    std::vector<std::vector<float>> marked;
    for (std::size_t i = 0; i < rig.recorder.captureBlocks.size(); ++i) {
      EXPECT_GT(rig.recorder.captureFrames[i], 0u);
      // Ordinary loopback blocks are recorded too; a first sample of 7.0 picks out the injected
      // one.
      if (!rig.recorder.captureBlocks[i].empty() && rig.recorder.captureBlocks[i][0] == 7.0f) {
        marked.push_back(rig.recorder.captureBlocks[i]);
      }
    }
    if (c.frames == 0) {
      EXPECT_TRUE(marked.empty());
    } else {
      ASSERT_EQ(marked.size(), 1u);
      // A stereo float frame is 8 bytes, so 19 bytes give 2 frames and the four marks, while 8
      // bytes give 1 frame and the first two.
      EXPECT_EQ(marked[0], std::vector<float>(marks, marks + 2 * c.frames));
    }
  }
}

TEST(AudioGraphStream, LoopbackHearsWhatTheGraphPlays) {
  // Playback at 44100 Hz on 48000 Hz speakers: the graph converts, the loopback hears it.
  Rig rig;
  // Set before opening, because the render callback reads this value without taking the recorder's
  // mutex.
  rig.recorder.renderValue = 0.5f;
  ASSERT_TRUE(OpenWithCallbacks(rig, OpenRequest(kSpeakersId, std::string(kSpeakersLoopbackId), 44100, 2, 2)).ok);
  rig.world->Advance(200ms);
  std::lock_guard<std::mutex> lock(rig.recorder.mutex);
  ASSERT_FALSE(rig.recorder.captureBlocks.empty());
  // Earlier blocks may hold start-up silence or the converter's ramp, so only the newest one is
  // compared, with a small tolerance for resampling.
  const auto& last = rig.recorder.captureBlocks.back();
  ASSERT_FALSE(last.empty());
  for (float v : last) ASSERT_NEAR(v, 0.5f, 1e-4f);
}

}  // namespace
}  // namespace audiograph_test
