/*
 * Runs the backend's streaming against simulated endpoints on a manual clock, so the number of
 * periods follows from the milliseconds a test advances. A test first shapes the endpoints or the
 * counter, then calls Make, which builds the backend and installs the recording callbacks, then
 * opens a stream and advances the world. The results are read from two sides: the shared callback
 * record shows what the backend asked for or delivered, and the world shows what the device
 * played, which streams exist and what is still queued. Device-loss and timing tests also compare
 * log lines, which include the records posted by audio threads only after a drain.
 */
#include <cmath>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "tests/backends/WasapiTestSupport.h"

namespace {

using namespace wasapitest;

class RenderStreamingTest : public WasapiFixture {};

// At 48 kHz a 3 ms period is 144 frames, and at 8 bytes a frame that is 1152 bytes. The render
// callback writes a running byte counter, so a lost, repeated or swapped period would show in the
// byte comparison.
TEST_F(RenderStreamingTest, ExclusivePeriodsHandTheCallbacksBytesToTheDevice) {
  Make(ShareMode::Exclusive);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk"), &lines).ok);
  world->Advance(milliseconds(30));  // ten 3 ms periods
  // Fatal on a mismatch, because the loop below indexes ten recorded entries.
  ASSERT_EQ(calls->renderCalls, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(calls->renderFrames[i], 144u);
    EXPECT_EQ(calls->renderBytes[i], 144u * 8u);
  }
  // The device played the silent pre-roll, then each callback's buffer one period later.
  const SimPlayedAudio played = world->PlayedAudio("spk");
  ASSERT_EQ(played.bytes.size(), 10u * 1152u);
  std::vector<std::uint8_t> expected(1152, 0);
  // Only nine of the ten callback buffers are expected: the first period played was the pre-roll,
  // so the tenth buffer is still waiting when the clock stops at 30 ms.
  expected.insert(expected.end(), calls->rendered.begin(), calls->rendered.begin() + 9 * 1152);
  EXPECT_EQ(played.bytes, expected);
  EXPECT_EQ(world->Streams("spk")[0].underrunFrames, 0u);
}

TEST_F(RenderStreamingTest, WithoutACallbackThePeriodIsSilence) {
  Make(ShareMode::Shared);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk"), &lines).ok);
  world->Advance(milliseconds(30));
  ASSERT_EQ(calls->renderCalls, 3);
  backend->SetRenderCallback(nullptr);
  // Dropping the first 30 ms makes offset 0 of the next reading the first period after the
  // callback was removed. A shared period is 480 frames of 8 bytes, so 40 ms gives four blocks of
  // 3840 bytes.
  world->ClearPlayedAudio("spk");
  world->Advance(milliseconds(40));
  const SimPlayedAudio played = world->PlayedAudio("spk");
  ASSERT_EQ(played.bytes.size(), 4u * 480u * 8u);
  // The first of these periods still plays the last callback buffer; the rest are zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(played.bytes.begin(), played.bytes.begin() + 3840),
            std::vector<std::uint8_t>(calls->rendered.end() - 3840, calls->rendered.end()));
  // Stops at the first non-zero byte, since one stale buffer would otherwise report thousands of
  // failures.
  for (std::size_t i = 3840; i < played.bytes.size(); ++i) ASSERT_EQ(played.bytes[i], 0) << i;
  EXPECT_EQ(calls->renderCalls, 3);

  std::atomic<int> replaced{0};
  // A callback installed while the stream runs takes effect without reopening: the next 20 ms hold
  // two 10 ms periods, hence two calls.
  backend->SetRenderCallback([&](std::uint8_t* buffer, std::uint32_t, std::size_t bytes) {
    std::memset(buffer, 0xAB, bytes);
    ++replaced;
  });
  world->Advance(milliseconds(20));
  EXPECT_EQ(replaced, 2);
}

TEST_F(RenderStreamingTest, SharedPeriodWithAFullBufferWritesNothingAndRearms) {
  Make(ShareMode::Shared);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk"), &lines).ok);
  world->Advance(milliseconds(10));
  ASSERT_EQ(calls->renderCalls, 1);
  world->FireExtraEvent("spk");  // woken with the buffer still full
  EXPECT_EQ(calls->renderCalls, 1);
  // One event came from the period at 10 ms and one from the extra firing, which proves that the
  // wake-up happened and that the unchanged call count is not just a missing event.
  EXPECT_EQ(world->Streams("spk")[0].eventsSignalled, 2u);
  world->Advance(milliseconds(20));
  EXPECT_EQ(calls->renderCalls, 3) << "the item re-armed and the stream goes on";
  // Had the extra wake-up asked for a partial or empty block, a frame count other than 480 would
  // appear here.
  for (auto frames : calls->renderFrames) EXPECT_EQ(frames, 480u);
  EXPECT_EQ(world->Streams("spk")[0].underrunFrames, 0u);
}

// The device side of the latency: what waits in the endpoint buffer (some while playing,
// never more than the buffer) plus the stream's own latency past it, which the world
// models as the stream's period and the endpoint's device latency. A slower device
// reports more; a stream that cannot tell leaves the buffered audio alone; a closed
// stream reports nothing.
TEST_F(RenderStreamingTest, LatencyIsTheBufferedAudioPlusTheStreamsOwnLatency) {
  struct Case {
    const char* what;
    ShareMode mode;
    // 10000 units are 1 ms and 400000 are 40 ms. With the 10 ms shared period the lower bounds
    // become 11 ms and 50 ms; with the 3 ms exclusive period the slow device gives 43 ms.
    std::int64_t deviceLatency;  // 100-ns units
    bool streamLatencyFails;
  };
  const Case cases[] = {
      {"shared", ShareMode::Shared, 10000, false},
      {"shared on a slow device", ShareMode::Shared, 400000, false},
      {"exclusive on a slow device", ShareMode::Exclusive, 400000, false},
      {"shared, the stream cannot tell its latency", ShareMode::Shared, 400000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* id : {"spk", "mic"}) {
      // Set before Make and Open in each round, because the world outlives the round and would
      // otherwise keep the latency of the previous case.
      world->UpdateEndpoint(id, [&](SimEndpointConfig& e) { e.deviceLatency = c.deviceLatency; });
      if (c.streamLatencyFails) world->InjectFault(id, SimOp::GetStreamLatency, kFail);
    }
    Make(c.mode);
    std::vector<std::string> lines;
    ASSERT_TRUE(OpenLogged(OpenRequest("spk", "mic"), &lines).ok);
    world->Advance(milliseconds(30));
    const DeviceLatency latency = backend->Latency();
    for (const auto& [id, reported] : {std::pair{"spk", latency.renderMs}, std::pair{"mic", latency.captureMs}}) {
      SCOPED_TRACE(id);
      const SimStreamInfo stream = world->Streams(id)[0];
      const double bufferMs = stream.bufferFrames * 1000.0 / 48000.0;
      // When the stream's own latency cannot be read its share is zero, so the reported value must
      // lie between zero and one full buffer instead of being absent.
      const double streamMs =
          c.streamLatencyFails ? 0.0 : stream.periodFrames * 1000.0 / 48000.0 + c.deviceLatency / 10000.0;
      ASSERT_TRUE(reported.has_value());
      EXPECT_GE(*reported, streamMs);
      EXPECT_LE(*reported, streamMs + bufferMs);
      // Shared playback must exceed the lower bound strictly. Capture and exclusive playback are
      // held only to the inclusive range.
      if (c.mode == ShareMode::Shared && std::string(id) == "spk") {
        EXPECT_GT(*reported, streamMs) << "audio waits in the buffer while playing";
      }
    }
    // Closing ends the round's streams, so that index 0 is the new stream in the next round, and
    // it must also turn both latencies from a number into no value.
    backend->Close();
    EXPECT_FALSE(backend->Latency().renderMs.has_value());
    EXPECT_FALSE(backend->Latency().captureMs.has_value());
    world->ClearFaults();
  }
}

// Four events arrive together every 12 ms, so 120 ms bring 10 x 4 = 40 wake-ups. Each one must
// fill its own period; treating a burst as a single wake-up would give 10 calls and underruns.
TEST_F(RenderStreamingTest, BurstingDeviceStillGetsEveryPeriodFilled) {
  world->UpdateEndpoint("spk", [](SimEndpointConfig& c) { c.eventTiming.eventBurst = 4; });
  Make(ShareMode::Exclusive);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk"), &lines).ok);
  world->Advance(milliseconds(120));  // ten bursts of four 3 ms periods
  EXPECT_EQ(calls->renderCalls, 40);
  EXPECT_EQ(calls->errorCalls, 0);
  EXPECT_EQ(world->Streams("spk")[0].underrunFrames, 0u);
}

class CaptureStreamingTest : public WasapiFixture {};

TEST_F(CaptureStreamingTest, SharedCaptureBlocksReachTheCallback) {
  // The capture callback gets frames but no byte count, so the recorder multiplies by this value.
  // Left at its default of zero it would count calls yet store no samples.
  calls->captureBytesPerFrame = 4;
  Make(ShareMode::Shared);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk", "mic"), &lines).ok);
  world->Advance(milliseconds(100));
  ASSERT_EQ(calls->captureCalls, 10);
  for (auto frames : calls->captureFrames) EXPECT_EQ(frames, 480u);
  std::vector<float> samples(calls->captured.size() / 4);
  std::memcpy(samples.data(), calls->captured.data(), calls->captured.size());
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.001f);
  // A 1 kHz tone at 48 kHz has 48 samples per cycle, so sample 12 sits a quarter cycle in, where
  // the sine is 1 and the value 0.5. This fixes the phase too: capture must start with the first
  // sample of the tone, which the peak alone would not show.
  EXPECT_NEAR(samples[12], 0.5f * std::sin(2.0 * 3.14159265358979 * 1000.0 * 12 / 48000.0), 1e-5);
}

TEST_F(CaptureStreamingTest, ExclusiveCaptureDeliversOnePacketPerEvent) {
  calls->captureBytesPerFrame = 4;
  Make(ShareMode::Exclusive);
  std::vector<std::string> lines;
  const OpenAudioResult result = OpenLogged(OpenRequest("spk", "mic"), &lines);
  ASSERT_TRUE(result.ok) << result.errorMessage;
  world->Advance(milliseconds(30));
  EXPECT_EQ(calls->captureCalls, 10);
  for (auto frames : calls->captureFrames) EXPECT_EQ(frames, 144u);
}

// The locals are declared in the order their lifetimes need: the callbacks refer to the mutex and
// the vector, and the log capture has to outlast the backend to catch what its destruction logs.
TEST(LoopbackThroughTheBackend, WhatIsRenderedComesBackOnTheLoopbackEndpoint) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  std::mutex mutex;
  std::vector<float> heard;
  LogCapture quiet;
  {
    WasapiBackend backend(ShareMode::Shared, false, world->CoreAudio());
    backend.SetRenderCallback([](std::uint8_t* buffer, std::uint32_t frames, std::size_t) {
      auto* out = reinterpret_cast<float*>(buffer);
      for (std::size_t i = 0; i < frames * 2u; ++i) out[i] = 0.25f;
    });
    backend.SetCaptureCallback([&](const std::uint8_t* data, std::uint32_t frames) {
      std::lock_guard<std::mutex> lock(mutex);
      const auto* in = reinterpret_cast<const float*>(data);
      heard.insert(heard.end(), in, in + frames * 2u);
    });
    backend.Enable();
    ASSERT_TRUE(backend.Open(OpenRequest(kSpeakersId, kSpeakersLoopbackId, 48000, 2, 2)).ok);
    world->Advance(milliseconds(100));
    backend.Close();
  }
  // The backend is gone by now, so no callback can still append and the vector is read without the
  // lock. 100 ms are ten blocks of 480 stereo frames, 9600 samples.
  ASSERT_EQ(heard.size(), 10u * 480u * 2u);
  // The first four blocks, 3840 samples, are left unchecked, which allows for silence at the
  // start; from there on the rendered value must arrive unbroken.
  for (std::size_t i = 4u * 960u; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.25f) << i;
}

class DeviceLossTest : public WasapiFixture {
 protected:
  // Opens render+capture, lets `periods` run, unplugs `endpoints`, runs one more period and
  // waits for the backend thread to report. Returns the log lines of all that.
  // The lines logged from the unplugging on; `writtenByThen`, when given, gets those written
  // before the audio threads' records were drained.
  std::vector<std::string> StreamThenUnplug(ShareMode mode, const std::vector<std::string>& endpoints,
                                            const std::function<void()>& before = {},
                                            std::vector<std::string>* writtenByThen = nullptr) {
    Make(mode);
    std::vector<std::string> lines;
    EXPECT_TRUE(OpenLogged(OpenRequest("spk", "mic"), &lines).ok);
    // Created after the open, so the lines of opening are not part of the result.
    LogCapture capture;
    world->Advance(milliseconds(30));
    // Runs while both streams are live, so a fault injected here hits the next period. With no
    // endpoints to unplug, that fault alone has to bring about the loss.
    if (before) before();
    for (const auto& id : endpoints) world->InvalidateEndpoint(id);
    world->Advance(milliseconds(10));
    // The report comes from the backend's own thread, which the manual clock does not drive, so
    // this waits in real time.
    EXPECT_TRUE(WaitFor([&] { return calls->errorCalls > 0 && world->WorkQueue().StartupCount() == 0; }));
    backend->ListRenderDevices();  // the backend thread has finished whatever it was doing
    // Has to come before Take, which drains the posted records and would make the two results
    // alike.
    if (writtenByThen) *writtenByThen = capture.Written();
    return capture.Take();
  }

  // Expects a stream that was open in both directions, as StreamThenUnplug leaves it. The reason
  // is the same for an unplugged device, a failed buffer call and a refused work item, so all of
  // these callers can share it.
  void ExpectClosedOnce(const std::vector<std::string>& lines, const std::string& mode) {
    EXPECT_EQ(CountContaining(lines, "closing device"), 1u);
    EXPECT_TRUE(Contains(lines, "INFO WasapiBackend[" + mode +
                                    "]: closing device (reason=device_invalidated, render=open, capture=open)"));
    EXPECT_EQ(calls->errorCalls, 1);
    EXPECT_EQ(calls->errors, std::vector<std::string>{"device_invalidated"});
    EXPECT_EQ(world->WorkQueue().WaitingCount(), 0u) << "nothing re-armed";
    EXPECT_TRUE(world->Streams("mic").empty());
    const int render = calls->renderCalls;
    const int capture = calls->captureCalls;
    // Ten more shared periods, or 33 exclusive ones, would fit in this time; a direction that
    // survived the close would raise its count.
    world->Advance(milliseconds(100));
    EXPECT_EQ(calls->renderCalls, render);
    EXPECT_EQ(calls->captureCalls, capture);
  }
};

TEST_F(DeviceLossTest, UnpluggingPlaybackInSharedModeClosesOnceAndReportsOnce) {
  const auto lines = StreamThenUnplug(ShareMode::Shared, {"spk"});
  ExpectClosedOnce(lines, "shared");
  EXPECT_EQ(CountContaining(lines, "ERROR"), 0u) << "an invalidated device is not a buffer error";
}

TEST_F(DeviceLossTest, UnpluggingPlaybackInExclusiveModeClosesOnceAndReportsOnce) {
  const auto lines = StreamThenUnplug(ShareMode::Exclusive, {"spk"});
  ExpectClosedOnce(lines, "exclusive");
  EXPECT_EQ(CountContaining(lines, "ERROR"), 0u);
}

TEST_F(DeviceLossTest, UnpluggingTheMicrophoneClosesBothDirections) {
  const auto lines = StreamThenUnplug(ShareMode::Shared, {"mic"});
  ExpectClosedOnce(lines, "shared");
  EXPECT_TRUE(world->Streams("spk").empty());
}

TEST_F(DeviceLossTest, BothDevicesFailingTogetherStillCloseOnce) {
  // Each direction can find its own failure in the same period, yet the second one must not lead
  // to another close or another error callback.
  const auto lines = StreamThenUnplug(ShareMode::Exclusive, {"spk", "mic"});
  ExpectClosedOnce(lines, "exclusive");
}

// The work item that finds the failure only posts its error line (an audio thread formats
// no line and never takes the log's lock), so nothing of it is written before the drain.
TEST_F(DeviceLossTest, OtherBufferFailureIsLoggedAndTreatedAsDeviceLoss) {
  std::vector<std::string> written;
  const auto lines = StreamThenUnplug(
      ShareMode::Exclusive, {}, [&] { world->InjectFault("spk", SimOp::GetBuffer, kFail, -1); }, &written);
  ExpectClosedOnce(lines, "exclusive");
  EXPECT_EQ(CountContaining(lines, "ERROR WasapiBackend: IAudioRenderClient::GetBuffer failed, closing stream"), 1u);
  EXPECT_EQ(CountContaining(written, "ERROR"), 0u) << "written from the work item";
}

TEST_F(DeviceLossTest, AWorkQueueThatRefusesTheNextPeriodIsLoggedAndClosesOnce) {
  std::vector<std::string> written;
  const auto lines = StreamThenUnplug(
      ShareMode::Shared, {}, [&] { world->InjectFault("", SimOp::PutWaitingWorkItem, kFail, -1); }, &written);
  ExpectClosedOnce(lines, "shared");
  EXPECT_EQ(CountContaining(written, "ERROR"), 0u) << "written from the work item";
  // Both work items may find the queue refusing before the close lands; each says so once.
  const std::size_t refused = CountContaining(lines, "ERROR WasapiBackend: RtwqPutWaitingWorkItem failed for ");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 2u);
  // Compares against the number of refusals rather than a fixed count, so each of the one or two
  // lines must carry the status code.
  EXPECT_EQ(CountContaining(lines, "(hr=0x" + StatusHex(kFail) + "), closing stream"), refused);
}

TEST_F(DeviceLossTest, BackendOpensAgainAfterTheDeviceReturns) {
  StreamThenUnplug(ShareMode::Shared, {"spk"});
  world->RestoreEndpoint("spk");
  // The same backend is reused without another Make. The call record still holds the periods from
  // before the loss, so the check is relative: 20 ms add two calls.
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk"), &lines).ok);
  const int before = calls->renderCalls;
  world->Advance(milliseconds(20));
  EXPECT_EQ(calls->renderCalls, before + 2);
}

// The render-timing report as the backend writes it for a misbehaving endpoint.
class TimingReportTest : public WasapiFixture {
 protected:
  // The length is in milliseconds. Callers change the endpoint or the counter first, since the
  // backend is built and opened in here. Only warnings with the exclusive prefix are returned, so
  // other log lines do not disturb the count.
  std::vector<std::string> RunSeconds(const OpenAudioConfig& config, int ms) {
    Make(ShareMode::Exclusive);
    std::vector<std::string> lines;
    EXPECT_TRUE(OpenLogged(config, &lines).ok);
    LogCapture capture;
    world->Advance(milliseconds(ms));
    auto out = capture.Take();
    std::vector<std::string> reports;
    for (auto& l : out) {
      if (l.rfind("WARN WasapiBackend[exclusive]: ", 0) == 0) reports.push_back(l);
    }
    return reports;
  }
};

const char* kBurstText =
    " 80% of intervals were also far SHORTER than the period, i.e. this endpoint delivers in bursts of ~5 periods "
    "(~15ms of audio) rather than one per period. No audio is being lost and the buffer size is not the cause, so "
    "changing it will not help; what it costs is timing granularity, since nothing can be placed more precisely "
    "than one burst.";
const char* kCaptureHint =
    " On this class of codec, opening a capture stream on the same device removes the bursting entirely -- try "
    "opening one alongside playback.";

// Five events every 15 ms give one long interval and four short ones. The first event only starts
// the window, leaving 4 intervals of its burst, then 333 whole bursts, then the event that ends
// the window 5010 ms later: 4 + 1665 + 1 = 1670, of which 334 are long. The remaining 1336 are the
// 80% in the text.
TEST_F(TimingReportTest, BurstingEndpointGetsTheBurstAdviceWithTheCaptureHint) {
  world->UpdateEndpoint("spk", [](SimEndpointConfig& c) { c.eventTiming.eventBurst = 5; });
  const auto reports = RunSeconds(OpenRequest("spk"), 5100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::string("WARN WasapiBackend[exclusive]: 334 of 1670 render periods (20%) ran long in the "
                                    "last 5s -- expected ~3ms, worst 15ms.") +
                            kBurstText + kCaptureHint);
}

// The capture stream here is on the separate microphone endpoint, and that is already enough to
// drop the hint; the counts stay the same.
TEST_F(TimingReportTest, WithCaptureOpenTheHintIsLeftOut) {
  world->UpdateEndpoint("spk", [](SimEndpointConfig& c) { c.eventTiming.eventBurst = 5; });
  const auto reports = RunSeconds(OpenRequest("spk", "mic"), 5100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::string("WARN WasapiBackend[exclusive]: 334 of 1670 render periods (20%) ran long in the "
                                    "last 5s -- expected ~3ms, worst 15ms.") +
                            kBurstText);
}

// Doubling the interval gives 6 ms, above the 4.5 ms limit of 1.5 periods, so every interval is
// long and none is short. The window ends at the first event past 5 s: 833 x 6 = 4998 is too
// early, 834 x 6 = 5004 closes it.
TEST_F(TimingReportTest, LateEndpointGetsTheSharedModeAdvice) {
  world->UpdateEndpoint("spk", [](SimEndpointConfig& c) { c.eventTiming.eventIntervalScale = 2.0; });
  const auto reports = RunSeconds(OpenRequest("spk"), 5100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "WARN WasapiBackend[exclusive]: 834 of 834 render periods (100%) ran long in the last 5s -- expected ~3ms, "
            "worst 6ms. Intervals are long without being short elsewhere, so this endpoint is genuinely not "
            "sustaining the period its driver advertised. Onboard codecs commonly do this in exclusive mode -- try "
            "a shared-mode backend for this device.");
}

// Long enough for two whole 5 s windows, so the silence also covers the one that follows the
// first.
TEST_F(TimingReportTest, PunctualEndpointReportsNothing) { EXPECT_TRUE(RunSeconds(OpenRequest("spk"), 10100).empty()); }

TEST_F(TimingReportTest, NoCounterMeansNoMeasurement) {
  world->UpdateEndpoint("spk", [](SimEndpointConfig& c) { c.eventTiming.eventBurst = 5; });
  // Uses the bursting endpoint that does produce a report with a working counter, so the empty
  // result comes from the zero frequency.
  world->SetCounterFrequency(0);
  EXPECT_TRUE(RunSeconds(OpenRequest("spk"), 5100).empty());
}

}  // namespace
