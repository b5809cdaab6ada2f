// The engine on the real WASAPI backend over a virtual device world with a manual
// clock: audio played through the engine comes back from the loopback endpoint.

#include <cmath>
#include <future>
#include <numbers>

#include "EngineFixture.h"
#include "backends/wasapi/WasapiBackend.h"
#include "platform/sim/DefaultWorld.h"

namespace enginetest {
namespace {

using platform::sim::kHeadphonesId;
using platform::sim::kMicrophoneId;
using platform::sim::kSpeakersId;
using platform::sim::kSpeakersLoopbackId;
using platform::sim::SimWorld;

// Fixture whose engine runs over a simulated set of devices with a hand-driven clock. A test calls
// StartEngine, opens a stream with Open, then moves device time with Run or world->Advance, so the
// amount of audio played or captured follows from the calls and not from the machine's speed.
class VirtualWorldTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT ends a test early. The null check covers a test that never
  // reached StartEngine.
  void TearDown() override {
    if (engine) engine->Stop();
  }

  // The backend id reaches the engine through state.json alone, so the file must be written before
  // the StateManager and the engine are built.
  void StartEngine(const std::string& backendId) {
    dir.WriteState(json{{"lastBackendId", backendId}});
    state = std::make_unique<StateManager>(dir.StatePath());
    auto system = world->CoreAudio();
    // The factory outlives this call inside the engine, so it holds its own copy of system. It
    // returns null for an id it doesn't build, such as "audiograph", which Registry() still lists.
    BackendFactory factory = [system](const std::string& id) -> std::unique_ptr<IAudioBackend> {
      using platform::coreaudio::ShareMode;
      if (id == "wasapi_exclusive") return std::make_unique<WasapiBackend>(ShareMode::Exclusive, false, system);
      if (id == "wasapi_shared") return std::make_unique<WasapiBackend>(ShareMode::Shared, false, system);
      if (id == "wasapi_shared_lowlatency") return std::make_unique<WasapiBackend>(ShareMode::Shared, true, system);
      return nullptr;
    };
    engine = std::make_unique<testsupport::WireEngine>(state.get(), factory, Registry());
    engine->SetEventSink(recorder.Sink());
    engine->Start();
  }

  json Open(const std::string& playback, std::uint16_t channels, std::uint32_t rate,
            std::optional<std::string> capture = std::nullopt, std::uint16_t captureChannels = 1) {
    // F32 samples with a jitter buffer of 0 ms, instead of the 10 ms that F32Request uses by
    // default.
    StreamRequest request = F32Request(playback, channels, 0);
    request.sampleRate = rate;
    request.captureDeviceId = std::move(capture);
    request.captureChannels = captureChannels;
    return engine->OpenAudio(request);
  }

  // Advances the device clock in 10 ms steps, collecting the capture stream as the sender would.
  std::vector<float> Run(int milliseconds) {
    std::vector<float> captured;
    std::vector<std::uint8_t> buffer(4096);
    // Time moves in whole steps, so a value that isn't a multiple of 10 rounds up: Run(25)
    // advances 30 ms.
    for (int t = 0; t < milliseconds; t += 10) {
      world->Advance(std::chrono::milliseconds(10));
      // Reads until nothing is left, so no capture data carries over into the next step. 10 ms of
      // 48000 Hz stereo floats is 480 * 2 * 4 = 3840 bytes, which fits the 4096-byte buffer in one
      // read.
      for (std::size_t n; (n = engine->ReadCaptureData(buffer.data(), buffer.size())) > 0;) {
        const auto floats = BytesToFloats(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
        captured.insert(captured.end(), floats.begin(), floats.end());
      }
    }
    return captured;
  }

  // Members are destroyed in reverse order, so the engine goes first, while the world, the
  // recorder behind its sink and the state it holds by raw pointer still exist.
  std::shared_ptr<SimWorld> world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  TempStateDir dir;
  EventRecorder recorder;
  std::unique_ptr<StateManager> state;
  std::unique_ptr<testsupport::WireEngine> engine;
};

// Deterministic noise-like stereo test signal.
std::vector<float> TestSignal(std::size_t frames) {
  std::vector<float> samples;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
    // platform.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float's mantissa and the divisor is a power of two, so the values,
    // from -0.5 up to just below 0.5, carry no rounding error and can be compared with ==.
    samples.push_back(static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  return samples;
}

// Returns the sample index (not the frame index) of the first frame equal to the needle's first
// frame, or haystack.size() if there is none. It steps by two to stay on left samples, and matches
// one frame only, so the caller must compare the rest. The needle needs at least two samples.
std::size_t FindStart(const std::vector<float>& haystack, const std::vector<float>& needle) {
  for (std::size_t i = 0; i + 1 < haystack.size(); i += 2) {
    if (haystack[i] == needle[0] && haystack[i + 1] == needle[1]) return i;
  }
  return haystack.size();
}

TEST_F(VirtualWorldTest, LoopbackReturnsThePlayedSignalSampleForSample) {
  StartEngine("wasapi_shared");
  ASSERT_EQ(Open(kSpeakersId, 2, 48000, kSpeakersLoopbackId, 2).value("status", ""), "ok");
  engine->SetCaptureForwarding(true);
  // Audio captured here is dropped; it lets the stream run for two steps before the signal is
  // pushed.
  Run(20);
  const std::vector<float> signal = TestSignal(4800);
  const std::vector<std::uint8_t> bytes = FloatBytes(signal);
  ASSERT_TRUE(engine->PushPlaybackData(bytes.data(), bytes.size()));
  // The signal lasts 100 ms (4800 frames), so 200 ms leaves another 100 ms for the delay through
  // the device and back.
  const std::vector<float> captured = Run(200);

  const std::size_t start = FindStart(captured, signal);
  ASSERT_LT(start, captured.size()) << "signal not found in " << captured.size() / 2 << " captured frames";
  // Guards the range built below: without this, begin() + start + signal.size() could lie past the
  // end.
  ASSERT_GE(captured.size() - start, signal.size());
  EXPECT_EQ(std::vector<float>(captured.begin() + start, captured.begin() + start + signal.size()), signal);
  // Only silence before it.
  for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(captured[i], 0.0f) << i;
}

TEST_F(VirtualWorldTest, LoopbackThroughTwoResamplersKeepsTheSignal) {
  // A 44100 Hz stream on a 48000 Hz device, in both directions.
  StartEngine("wasapi_shared");
  // Must come before Open, which prints the two format lines while it sets up the devices.
  testing::internal::CaptureStdout();
  ASSERT_EQ(Open(kSpeakersId, 1, 44100, kSpeakersLoopbackId, 1).value("status", ""), "ok");
  const std::string out = testing::internal::GetCapturedStdout();
  // The text stops before the buffer size, so the check doesn't depend on that number.
  EXPECT_NE(out.find("AudioEngine: playback device runs 48000Hz/2ch/f32 (resampling), bufferFrameCount="),
            std::string::npos);
  EXPECT_NE(out.find("AudioEngine: capture device runs 48000Hz/2ch/f32 (resampling)\n"), std::string::npos);
  engine->SetCaptureForwarding(true);
  Run(20);

  const double hz = 1000.0;
  std::vector<float> sine;
  for (int i = 0; i < 22050; ++i)
    sine.push_back(0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 44100.0)));
  const std::vector<std::uint8_t> bytes = FloatBytes(sine);
  ASSERT_TRUE(engine->PushPlaybackData(bytes.data(), bytes.size()));
  // 22050 mono samples at 44100 Hz last 500 ms; the extra 200 ms covers the delay and the tails of
  // both resamplers.
  const std::vector<float> captured = Run(700);
  // About as many frames came back as were sent, and the returned audio is the same
  // sine: find its delay, then compare the steady middle part sample by sample.
  ASSERT_GT(captured.size(), 22050u);
  std::size_t onset = 0;
  while (onset < captured.size() && std::fabs(captured[onset]) < 0.01f) ++onset;
  double bestError = 1e9;
  // Tries 100 whole-sample lags around the onset, which is only a rough guess from a 0.01
  // threshold. A 1 kHz cycle is 44.1 samples, so the range spans more than two cycles. The lower
  // bound is clamped because onset - 50 would wrap below zero.
  for (std::size_t lag = onset > 50 ? onset - 50 : 0; lag < onset + 50; ++lag) {
    double worst = 0;
    // Keeps the largest error for this lag, so a single click or gap in the middle part fails the
    // test. The first 2000 and last 2050 samples sent are left out because the filters ramp there.
    for (std::size_t i = 2000; i < 20000; ++i) worst = std::max(worst, std::fabs(double(captured[lag + i]) - sine[i]));
    bestError = std::min(bestError, worst);
  }
  EXPECT_LT(bestError, 0.005);
}

TEST_F(VirtualWorldTest, MicrophoneLevelsAndFormatComeFromTheDevice) {
  StartEngine("wasapi_exclusive");
  const json reply = Open(kSpeakersId, 2, 48000, kMicrophoneId, 1);
  ASSERT_EQ(reply.value("status", ""), "ok");
  EXPECT_EQ(reply.at("capture"),
            (json{{"channels", 1},
                  {"device", {{"sampleRate", 48000}, {"channels", 1}, {"sampleFormat", "s32"}, {"validBits", 24}}}}));
  Run(20);
  // The reading is thrown away, so the one checked below covers just the next 100 ms, in which the
  // 440 Hz tone completes 44 whole cycles.
  engine->GetLevels();
  Run(100);
  // A 440 Hz sine of amplitude 0.1: -23 dB RMS, -20 dB peak; playback carries silence.
  EXPECT_EQ(engine->GetLevels(),
            (json{{"rx", {{{"level", -108.0}, {"peak", -108.0}}, {{"level", -108.0}, {"peak", -108.0}}}},
                  {"tx", {{{"level", -23.0}, {"peak", -20.0}}}}}));
}

TEST_F(VirtualWorldTest, HeadphonesAt44100PlayAResampled48000Stream) {
  StartEngine("wasapi_shared");
  ASSERT_EQ(Open(kHeadphonesId, 2, 48000).value("status", ""), "ok");
  // 24000 frames last 500 ms, while the test runs 420 ms, so the queue still holds audio at the
  // end and the underrun count can stay 0.
  const std::vector<std::uint8_t> bytes = Constant(0.25f, 48000 / 2, 2);
  ASSERT_TRUE(engine->PushPlaybackData(bytes.data(), bytes.size()));
  Run(20);
  // Drops the first 20 ms, with the stream's start, so the sizes below count the 400 ms that
  // follow.
  world->ClearPlayedAudio(kHeadphonesId);
  Run(400);
  const auto played = world->PlayedAudio(kHeadphonesId);
  EXPECT_EQ(played.format.samplesPerSec, 44100u);
  const std::vector<float> samples = BytesToFloats(played.bytes);
  std::size_t loud = 0;
  for (float s : samples) loud += std::fabs(s - 0.25f) < 0.002f ? 1 : 0;
  // 400 ms of 44100 Hz stereo, all but the filter's edges at the stream's level.
  EXPECT_NEAR(static_cast<double>(samples.size()), 2 * 17640.0, 2 * 441.0);
  EXPECT_GT(loud, samples.size() * 9 / 10);
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 0);
}

TEST_F(VirtualWorldTest, CloseFadesTheDeviceOutputToSilence) {
  StartEngine("wasapi_shared");
  ASSERT_EQ(Open(kSpeakersId, 2, 48000).value("status", ""), "ok");
  const std::vector<std::uint8_t> bytes = Constant(0.5f, 9600, 2);
  ASSERT_TRUE(engine->PushPlaybackData(bytes.data(), bytes.size()));
  // 50 of the 200 ms are played, so the close begins with full-level audio still queued and the
  // fade has something to act on.
  Run(50);
  // Closing waits for the fade to play out, and device time moves only when this thread advances
  // it. A direct call would leave nobody to drive the clock.
  auto close = std::async(std::launch::async, [&] { return engine->CloseAudio(); });
  while (close.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
    world->Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(close.get(), (json{{"status", "ok"}}));

  const std::vector<float> played = BytesToFloats(world->PlayedAudio(kSpeakersId).bytes);
  std::size_t lastFull = 0;
  for (std::size_t frame = 0; frame < played.size() / 2; ++frame) {
    // Exact equality works because 0.5 passes unchanged at equal rates. The last match is the
    // frame just before the fade; 0 stands for no match, which the assertion below rejects.
    if (played[frame * 2] == 0.5f) lastFull = frame;
  }
  ASSERT_GT(lastFull, 0u);
  // The fade: 240 frames falling from full level, then only silence.
  for (std::size_t i = 1; i < 240; ++i) {
    // Each of the 239 steps must be strictly lower than the one before and still above zero, so a
    // plateau, a jump to silence or a rise fails. The 240 frames last 5 ms at 48000 Hz.
    const float s = played[(lastFull + i) * 2];
    EXPECT_LT(s, played[(lastFull + i - 1) * 2]) << i;
    EXPECT_GT(s, 0.0f) << i;
  }
  for (std::size_t frame = lastFull + 240; frame < played.size() / 2; ++frame)
    ASSERT_EQ(played[frame * 2], 0.0f) << frame;
}

// Amplitude of the `hz` component of `n` samples from `start` (a whole number of cycles).
double ToneAmplitude(const std::vector<float>& mono, std::size_t start, std::size_t n, double hz) {
  // Correlates with a sine and a cosine, so the phase of the tone doesn't matter once hypot joins
  // the two sums. A sine of amplitude 0.5 over whole cycles gives a length of 0.5 * n / 2, which
  // the factor 2 / n turns back into 0.5. With a partial cycle, other tones would leak into the
  // result.
  double s = 0, c = 0;
  for (std::size_t i = start; i < start + n; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
    s += mono[i] * std::sin(w);
    c += mono[i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(n);
}

// The keyed tone is one continuous sine on the device: on a stream that follows earlier
// sidetone use (the generator reset and mapped onto the new stream's clock), a 700 Hz
// tone keyed at 50 % over a 1 kHz program at 0.5 holds 0.5, and the ducked program
// 0.25, over every 0.3 s window after key-down.
TEST_F(VirtualWorldTest, SidetoneAfterEarlierUseHoldsItsLevelOverEveryWindow) {
  StartEngine("wasapi_shared");
  const auto closeWhileRunning = [&] {
    auto close = std::async(std::launch::async, [&] { return engine->CloseAudio(); });
    while (close.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      world->Advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(close.get(), (json{{"status", "ok"}}));
  };
  // Earlier use: keyed at full level, closed while still keyed.
  ASSERT_EQ(Open(kSpeakersId, 2, 48000).value("status", ""), "ok");
  engine->KeySidetone(true, 700, 100);
  Run(300);
  closeWhileRunning();

  ASSERT_EQ(Open(kSpeakersId, 2, 48000).value("status", ""), "ok");
  world->ClearPlayedAudio(kSpeakersId);
  std::size_t sent = 0;
  // Pushes the next frames of the 1 kHz program. The running count `sent` carries the phase from
  // one call to the next, so the pieces join without a step that would disturb the measured
  // amplitudes.
  const auto program = [&](std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t i = sent; i < sent + frames; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
      samples.push_back(v);
      samples.push_back(v);
    }
    sent += frames;
    const auto bytes = FloatBytes(samples);
    ASSERT_TRUE(engine->PushPlaybackData(bytes.data(), bytes.size()));
  };
  // A lead of 100 ms. The loop then pushes 10 ms for each 10 ms it runs, so the lead holds and no
  // underrun is expected.
  program(4800);
  for (int t = 0; t < 1800; t += 10) {
    if (t == 200) engine->KeySidetone(true, 700, 50);
    program(480);
    Run(10);
  }
  EXPECT_EQ(engine->GetPlaybackStats().at("underruns"), 0);

  const std::vector<float> played = BytesToFloats(world->PlayedAudio(kSpeakersId).bytes);
  std::vector<float> left;
  for (std::size_t i = 0; i < played.size(); i += 2) left.push_back(played[i]);
  // Key-down: the first 10 ms block where the tone is at least half there.
  std::size_t onset = 0;
  while (onset + 480 <= left.size() && ToneAmplitude(left, onset, 480, 700) < 0.25) onset += 480;
  // Demands more than a second of audio after key-down. That gives at least (48000 - 1440 - 14400)
  // / 240 + 1 = 135 windows, enough for the count checked at the end.
  ASSERT_LT(onset + 48000, left.size()) << "the tone came too late or not at all";
  constexpr std::size_t kWindow = 14400;  // 0.3 s: 210 cycles of 700 Hz, 300 of 1 kHz
  std::size_t windows = 0;
  // From 30 ms after key-down (the 3 ms envelope has settled), in 5 ms steps.
  for (std::size_t start = onset + 1440; start + kWindow <= left.size(); start += 240, ++windows) {
    // Dividing frames by 48 gives milliseconds at 48000 Hz.
    ASSERT_NEAR(ToneAmplitude(left, start, kWindow, 700), 0.5, 0.005) << "window at +" << (start - onset) / 48 << " ms";
    ASSERT_NEAR(ToneAmplitude(left, start, kWindow, 1000), 0.25, 0.005)
        << "window at +" << (start - onset) / 48 << " ms";
  }
  EXPECT_GT(windows, 100u);
}

TEST_F(VirtualWorldTest, UnpluggedSpeakersCloseTheStreamAndMoveTheDefault) {
  StartEngine("wasapi_shared");
  ASSERT_EQ(Open(kSpeakersId, 2, 48000).value("status", ""), "ok");
  // Opening sends "buffering" and "state_changed", possibly from other threads. Both must be in
  // before the clear, or the later wait for "state_changed" could be met by the old event.
  ASSERT_TRUE(recorder.WaitForCount(2));
  recorder.Clear();
  Run(20);
  world->InvalidateEndpoint(kSpeakersId);
  Run(20);
  ASSERT_TRUE(recorder.WaitFor("audio_closed"));
  EXPECT_EQ(recorder.Events().back(), (json{{"event", "audio_closed"}, {"reason", "device_invalidated"}}));
  // The default is true, so a reply without "open" fails here as well.
  EXPECT_EQ(engine->GetPlaybackStats().value("open", true), false);

  engine->NotifyDevicesChanged();
  EXPECT_EQ(engine->GetState().at("playback"), (json{{"deviceId", kHeadphonesId}}));
  ASSERT_TRUE(recorder.WaitFor("state_changed"));
}

TEST_F(VirtualWorldTest, BackendOpenErrorsReachTheClientUnchanged) {
  StartEngine("wasapi_exclusive");
  // Marks the endpoint as taken before the open. The next open uses an id that the world doesn't
  // have, and must report that instead of repeating the first error.
  world->UpdateEndpoint(kSpeakersId, [](auto& config) { config.inUse = true; });
  EXPECT_EQ(Open(kSpeakersId, 2, 48000),
            (json{{"status", "error"},
                  {"code", "DEVICE_IN_USE"},
                  {"message", "The audio device is already in use in exclusive mode elsewhere."}}));
  EXPECT_EQ(Open("{no-such-device}", 2, 48000), (json{{"status", "error"},
                                                      {"code", "DEVICE_NOT_FOUND"},
                                                      {"message", "No audio render device with that deviceId."}}));
}

}  // namespace
}  // namespace enginetest
