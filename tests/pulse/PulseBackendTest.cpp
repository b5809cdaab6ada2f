// The "pulse" backend against a real, private PulseAudio server: device lists, opening
// with the server's grant, sound through a null sink and back through its monitor, and
// the server taking devices (or itself) away mid-stream.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pulse/PulseBackend.h"
#include "support/OpenRequest.h"
#include "support/WaitFor.h"
#include "support/pulse/PrivatePulseServer.h"

namespace {

using namespace std::chrono_literals;

// What the backend's callbacks saw, from the loop and backend threads.
struct Observed {
  // Guards the fields below. The callbacks take it before recording, so a test must hold it as
  // well, or read through WaitFor.
  std::mutex mutex;
  // Grows with every capture callback, so a test that wants steady sound clears it after the start
  // and then waits for a known amount.
  std::vector<float> captured;  // interleaved as captured
  std::uint32_t maxRenderFrames = 0;
  std::uint32_t renderCalls = 0;
  // Sticky: one call with a wrong byte count leaves it false, however many good calls follow.
  bool renderBytesMatch = true;
  std::string renderThread;
  // Kept as a list, not just the latest, so that a second report for the same loss shows up in the
  // comparisons.
  std::vector<std::string> errors;
  int deviceChanges = 0;

  // Waits until `pred` holds, asked under the mutex.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The lock covers one evaluation of `pred`, which lets callbacks add data between evaluations.
    // `pred` must read the fields directly: locking the mutex again inside it would hang, as
    // std::mutex is not recursive.
    return testsupport::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return pred();
        },
        timeout);
  }
};

// Peak and frequency (median distance of rising zero crossings) of channel 0.
std::pair<float, double> PeakAndFrequency(const std::vector<float>& samples, std::size_t channels, double rate) {
  float peak = 0.0f;
  std::vector<std::size_t> rising;
  // Starts at the second frame because each sample is compared with the one a frame earlier.
  // Dividing by `channels` turns the sample index into a frame index.
  for (std::size_t i = channels; i < samples.size(); i += channels) {
    peak = std::max(peak, std::fabs(samples[i]));
    if (samples[i - channels] < 0.0f && samples[i] >= 0.0f) rising.push_back(i / channels);
  }
  // At 44100 Hz a 1 kHz tone crosses every 44 or 45 frames, which gives 1002.3 or 980 Hz, both
  // inside the tests' tolerance of 25 Hz. The median is used because a dropout spoils a few gaps
  // but would shift a mean.
  std::vector<std::size_t> gaps;
  for (std::size_t i = 1; i < rising.size(); ++i) gaps.push_back(rising[i] - rising[i - 1]);
  // Silence, or a single crossing, leaves no gap to measure; returning here also keeps the median
  // from indexing an empty vector.
  if (gaps.empty()) return {peak, 0.0};
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return {peak, rate / static_cast<double>(gaps[gaps.size() / 2])};
}

class PulseBackendTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so whatever a test loads into it or changes on it stays for
  // the next test unless undone.
  static void SetUpTestSuite() {
    server_ = new testsupport::PrivatePulseServer();
    // libpulse picks its server from this variable, so the backend connects to the private one.
    // The last argument replaces a value inherited from the environment.
    if (server_->Running()) setenv("PULSE_SERVER", server_->Address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Starts the server again if an earlier test left it stopped. A machine where it can't run
    // skips the test instead of failing it.
    if (!server_->Running() && !server_->Start()) GTEST_SKIP() << "no private PulseAudio server: " << server_->Why();
    setenv("PULSE_SERVER", server_->Address().c_str(), 1);
    // The lambda holds its own reference to the Observed, so a late callback still has something
    // valid to write to.
    backend_ = std::make_unique<PulseBackend>([o = observed_] {
      std::lock_guard<std::mutex> lock(o->mutex);
      ++o->deviceChanges;
    });
    // The callbacks are in place before Enable, so there is no moment when the running backend
    // lacks them.
    Wire(*backend_, 1000.0, 0.5f);
    backend_->Enable();
  }

  void TearDown() override {
    // A skipped SetUp leaves `backend_` null, and TearDown runs all the same.
    if (backend_) backend_->Disable();
  }

  // A sine of `hz` at `amplitude` on every channel, phase kept across periods.
  void Wire(PulseBackend& backend, double hz, float amplitude) {
    auto o = observed_;
    auto format = format_;
    // `phase` lives in the closure, hence `mutable`; starting each period from zero would put a
    // click at every period boundary. The format is read through the shared pointer and stays at
    // 44100 Hz stereo, so the tone has the right pitch only if the server grants that.
    backend.SetRenderCallback([o, format, hz, amplitude, phase = 0.0](std::uint8_t* buffer, std::uint32_t frames,
                                                                      std::size_t bytes) mutable {
      const std::uint16_t channels = format->channels;
      const double rate = format->sampleRate;
      auto* out = reinterpret_cast<float*>(buffer);
      for (std::uint32_t f = 0; f < frames; ++f) {
        const float v = amplitude * static_cast<float>(std::sin(phase));
        // For 1000 Hz at 44100 Hz the step is about 0.1425 radians, or 44.1 frames a cycle. The
        // fallback rate avoids a division by zero.
        phase += 2.0 * M_PI * hz / (rate > 0 ? rate : 48000.0);
        for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
      }
      char name[16] = {};
      // Linux limits thread names to 15 characters and a terminating zero, so 16 bytes hold any
      // name.
      pthread_getname_np(pthread_self(), name, sizeof name);
      // Taken after the buffer is filled, so the lock covers just the bookkeeping.
      std::lock_guard<std::mutex> lock(o->mutex);
      // Samples are 32-bit floats, 4 bytes each: 132 stereo frames must come with 1056 bytes.
      o->renderBytesMatch = o->renderBytesMatch && bytes == static_cast<std::size_t>(frames) * channels * 4;
      o->maxRenderFrames = std::max(o->maxRenderFrames, frames);
      ++o->renderCalls;
      o->renderThread = name;
    });
    auto capture = captureFormat_;
    // `frames` counts frames, not samples: 132 stereo frames append 264 floats.
    backend.SetCaptureCallback([o, capture](const std::uint8_t* data, std::uint32_t frames) {
      const auto* samples = reinterpret_cast<const float*>(data);
      std::lock_guard<std::mutex> lock(o->mutex);
      o->captured.insert(o->captured.end(), samples, samples + static_cast<std::size_t>(frames) * capture->channels);
    });
    backend.SetErrorCallback([o](const std::string& reason) {
      std::lock_guard<std::mutex> lock(o->mutex);
      o->errors.push_back(reason);
    });
  }

  // Asks for 48000 Hz although the sink runs at 44100, so a good open has to report the server's
  // format instead of echoing the request. Without a source the two capture channels are still
  // passed, and the open is expected to succeed.
  OpenAudioResult OpenNullSink(const std::string& sink = "nullsink",
                               std::optional<std::string> source = std::string("nullsink.monitor")) {
    return backend_->Open(testsupport::OpenRequest(sink, std::move(source), 48000, 2, 2));
  }

  // The null sink runs at 44.1 kHz stereo (the test callbacks assume it).
  void ExpectNullSinkFormats(const OpenAudioResult& r) {
    EXPECT_EQ(r.renderFormat, (DeviceFormat{44100, 2, 32, true, 32}));
    if (r.captureOpen) {
      EXPECT_EQ(r.captureFormat, (DeviceFormat{44100, 2, 32, true, 32}));
    }
  }

  // Counts playback streams as the server sees them, independently of the backend's own state. The
  // text is taken to have no final newline: two lines hold one newline and count as 2, and empty
  // text counts as 0.
  std::size_t SinkInputs() const {
    const std::string list = server_->Pactl("list short sink-inputs");
    return list.empty() ? 0 : static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n') + 1);
  }

  static testsupport::PrivatePulseServer* server_;
  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  // What the render callback believes about the stream. Open doesn't update it, which is why
  // ExpectNullSinkFormats checks the granted format against the same values.
  std::shared_ptr<DeviceFormat> format_ = std::make_shared<DeviceFormat>(DeviceFormat{44100, 2, 32, true, 32});
  std::shared_ptr<DeviceFormat> captureFormat_ = std::make_shared<DeviceFormat>(DeviceFormat{44100, 2, 32, true, 32});
  std::unique_ptr<PulseBackend> backend_;
};

testsupport::PrivatePulseServer* PulseBackendTest::server_ = nullptr;

TEST_F(PulseBackendTest, ListsSinksAndSourcesWithMonitorsAndTheServerDefaults) {
  const auto render = backend_->ListRenderDevices();
  // The exact count relies on tests that load another sink unloading it again.
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(render[0].deviceId, "nullsink");
  EXPECT_EQ(render[0].name, "NullSink");
  EXPECT_TRUE(render[0].isDefault);
  EXPECT_EQ(render[0].direction, "render");

  auto capture = backend_->ListCaptureDevices();
  // Sorted so that the checks don't depend on the server's order; "nullsink.monitor" comes before
  // "nullsrc" because 'i' sorts before 'r'.
  std::sort(capture.begin(), capture.end(), [](auto& a, auto& b) { return a.deviceId < b.deviceId; });
  ASSERT_EQ(capture.size(), 2u);
  EXPECT_EQ(capture[0].deviceId, "nullsink.monitor");
  EXPECT_EQ(capture[0].name, "Monitor of NullSink");
  EXPECT_FALSE(capture[0].isDefault);
  EXPECT_EQ(capture[1].deviceId, "nullsrc");
  EXPECT_TRUE(capture[1].isDefault);
  EXPECT_EQ(capture[1].direction, "capture");
}

// Each refusal must give its code and leave no stream behind. The closing open also shows that no
// refusal left the backend believing it is open, which would be answered with ALREADY_OPEN.
TEST_F(PulseBackendTest, RefusedOpensLeaveNothingOnTheServer) {
  struct Case {
    const char* what;
    OpenAudioConfig config;
    const char* code;
  };
  using testsupport::OpenRequest;
  const Case cases[] = {
      {"rate 0", OpenRequest("nullsink", std::nullopt, 0, 2, 0), "INVALID_ARGS"},
      {"no playback channels", OpenRequest("nullsink", std::nullopt, 48000, 0, 0), "INVALID_ARGS"},
      {"capture without channels", OpenRequest("nullsink", "nullsrc", 48000, 2, 0), "INVALID_ARGS"},
      {"unknown sink", OpenRequest("nosuchsink", std::nullopt, 48000, 2, 0), "DEVICE_NOT_FOUND"},
      {"a source given as the sink", OpenRequest("nullsrc", std::nullopt, 48000, 2, 0), "DEVICE_NOT_FOUND"},
      {"unknown source after a good sink", OpenRequest("nullsink", "nosuchsource", 48000, 2, 1), "DEVICE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    const OpenAudioResult r = backend_->Open(c.config);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(std::string(ErrorCodeName(r.errorCode)), c.code) << c.what;
    EXPECT_EQ(r.bufferFrameCount, 0u) << c.what;
    // Matters most for the last case, where the sink is valid and the open fails on the source: no
    // playback stream may survive that.
    EXPECT_EQ(SinkInputs(), 0u) << c.what;
  }
  // captureChannels 0 without a capture device is fine.
  EXPECT_TRUE(backend_->Open(OpenRequest("nullsink", std::nullopt, 48000, 2, 0)).ok);
}

TEST_F(PulseBackendTest, ToneComesBackThroughTheMonitorAtTheGrantedPeriod) {
  const OpenAudioResult r = OpenNullSink();
  ASSERT_TRUE(r.ok) << r.errorMessage;
  ExpectNullSinkFormats(r);
  ASSERT_TRUE(r.captureOpen);
  EXPECT_GT(r.bufferFrameCount, 0u);
  // The period follows from the granted frames at the sink's rate, not the requested one: 132
  // frames would be 2.993 ms.
  EXPECT_DOUBLE_EQ(r.devicePeriodMs, r.bufferFrameCount * 1000.0 / 44100);
  EXPECT_EQ(SinkInputs(), 1u);

  // The second open is refused without disturbing the first stream, whose sound the rest of the
  // test measures.
  const OpenAudioResult again = OpenNullSink();
  EXPECT_EQ(std::string(ErrorCodeName(again.errorCode)), "ALREADY_OPEN");

  std::this_thread::sleep_for(300ms);  // past the start
  {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    observed_->captured.clear();
  }
  // 44100 floats are 22050 stereo frames.
  ASSERT_TRUE(observed_->WaitFor([&] { return observed_->captured.size() >= 44100 * 2 / 2; }));  // 0.5 s
  // Held to the end of the body, so the callbacks can't change the data under the checks. It is
  // released before TearDown disables the backend.
  std::lock_guard<std::mutex> lock(observed_->mutex);
  const auto [peak, hz] = PeakAndFrequency(observed_->captured, 2, 44100);
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  EXPECT_NEAR(hz, 1000.0, 25.0);
  EXPECT_EQ(observed_->captured.size() % 2, 0u);
  // Sample to sample, a 1 kHz sine of 0.5 at 44.1 kHz moves at most 0.072; a larger step is
  // a gap (the server dropped or lost audio under load) and must stay rare, never garbage.
  std::size_t jumps = 0;
  for (std::size_t i = 2; i < observed_->captured.size(); i += 2) {
    jumps += std::fabs(observed_->captured[i] - observed_->captured[i - 2]) > 0.1f ? 1 : 0;
  }
  // Fewer than one frame in a hundred may jump: with exactly 22050 frames captured, the count must
  // stay below 220.
  EXPECT_LT(jumps, observed_->captured.size() / 2 / 100) << jumps << " jumps";
  // Periods never exceed the grant, the byte count matches, all on the named loop thread.
  EXPECT_GT(observed_->renderCalls, 20u);
  EXPECT_LE(observed_->maxRenderFrames, r.bufferFrameCount);
  EXPECT_TRUE(observed_->renderBytesMatch);
  EXPECT_EQ(observed_->renderThread, "pulse-loop");
}

TEST_F(PulseBackendTest, CloseEndsTheStreamsWithoutAnErrorAndAllowsAnotherOpen) {
  ASSERT_TRUE(OpenNullSink().ok);
  std::this_thread::sleep_for(200ms);
  backend_->Close();
  EXPECT_EQ(SinkInputs(), 0u);
  // The next stream plays and captures as the first did.
  ASSERT_TRUE(OpenNullSink().ok);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    observed_->captured.clear();
  }
  // 22050 floats, a quarter of a second of stereo.
  ASSERT_TRUE(observed_->WaitFor([&] { return observed_->captured.size() >= 44100 * 2 / 4; }));
  {
    // Scoped so that the mutex is free again before Close, as the callbacks need it too.
    std::lock_guard<std::mutex> lock(observed_->mutex);
    const auto [peak, hz] = PeakAndFrequency(observed_->captured, 2, 44100);
    EXPECT_NEAR(peak, 0.5f, 0.02f);
    EXPECT_NEAR(hz, 1000.0, 25.0);
  }
  backend_->Close();
  ASSERT_TRUE(OpenNullSink("nullsink", std::nullopt).ok);
  EXPECT_EQ(SinkInputs(), 1u);
  backend_->Disable();  // closes the open stream ("shutdown")
  EXPECT_EQ(SinkInputs(), 0u);
  std::lock_guard<std::mutex> lock(observed_->mutex);
  // Covers both Close calls and the Disable: an end the caller asked for is not reported as an
  // error.
  EXPECT_TRUE(observed_->errors.empty());
}

TEST_F(PulseBackendTest, UnloadingTheDeviceMidStreamClosesItAsInvalidated) {
  backend_->ListRenderDevices();  // connected and subscribed before the new sink comes
  // pactl prints the index of the loaded module, which the unload below needs.
  const std::string module =
      server_->Pactl("load-module module-null-sink sink_name=gone sink_properties=device.description=Gone");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(observed_->WaitFor([&] { return observed_->deviceChanges > 0; })) << "no notice of the new sink";
  ASSERT_TRUE(OpenNullSink("gone", std::string("gone.monitor")).ok);
  std::this_thread::sleep_for(200ms);
  const int changesBefore = observed_->deviceChanges;
  // Takes away the sink and its monitor together, so playback and capture both lose their device.
  server_->Pactl("unload-module " + module);
  ASSERT_TRUE(observed_->WaitFor([&] { return !observed_->errors.empty(); }));
  // Leaves time for a second report to arrive. Two streams are lost, yet exactly one error is
  // expected.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    EXPECT_EQ(observed_->errors, std::vector<std::string>{"device_invalidated"});
    EXPECT_GT(observed_->deviceChanges, changesBefore);
  }
  backend_->Close();  // nothing left to close: no second error
  EXPECT_TRUE(OpenNullSink().ok);
  std::lock_guard<std::mutex> lock(observed_->mutex);
  EXPECT_EQ(observed_->errors.size(), 1u);
}

TEST_F(PulseBackendTest, DefaultSinkChangesAreAnnounced) {
  const std::string module = server_->Pactl("load-module module-null-sink sink_name=other");
  ASSERT_FALSE(module.empty());
  backend_->ListRenderDevices();  // connected and subscribed before the change
  // The pause lets notices about loading the module arrive first; otherwise one of them could pass
  // for the change of default.
  const int before = [&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(observed_->mutex);
    return observed_->deviceChanges;
  }();
  server_->Pactl("set-default-sink other");
  EXPECT_TRUE(observed_->WaitFor([&] { return observed_->deviceChanges > before; }));
  const auto render = backend_->ListRenderDevices();
  for (const auto& device : render) EXPECT_EQ(device.isDefault, device.deviceId == "other") << device.deviceId;
  // Puts back the state other tests expect: "nullsink" as the default and as the sole sink.
  server_->Pactl("set-default-sink nullsink");
  server_->Pactl("unload-module " + module);
}

// Last: it stops the suite's server and starts it again.
TEST_F(PulseBackendTest, ALostServerIsReportedAndFoundAgainWithoutBeingAsked) {
  ASSERT_TRUE(OpenNullSink().ok);
  EXPECT_TRUE(backend_->ServiceAvailable());
  // Taken before the stop, so a notice that arrives together with the error still counts as new.
  const int changesBefore = [&] {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    return observed_->deviceChanges;
  }();
  server_->Stop();
  ASSERT_TRUE(observed_->WaitFor([&] { return !observed_->errors.empty(); }));
  {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    EXPECT_EQ(observed_->errors, std::vector<std::string>{"server_disconnected"});
  }
  // The loss itself is a device change: every device went with the server.
  ASSERT_TRUE(observed_->WaitFor([&] { return observed_->deviceChanges > changesBefore; }));
  EXPECT_FALSE(backend_->ServiceAvailable());
  const OpenAudioResult down = OpenNullSink();
  EXPECT_EQ(std::string(ErrorCodeName(down.errorCode)), "AUDIO_SERVICE_UNAVAILABLE");
  EXPECT_EQ(down.errorMessage, "The sound server is not running.");
  EXPECT_TRUE(backend_->ListRenderDevices().empty());

  // Nobody asks: the backend finds the server on its own and says its devices changed.
  const int changesWhileDown = [&] {
    std::lock_guard<std::mutex> lock(observed_->mutex);
    return observed_->deviceChanges;
  }();
  ASSERT_TRUE(server_->Start()) << server_->Why();
  EXPECT_TRUE(observed_->WaitFor([&] { return observed_->deviceChanges > changesWhileDown; }))
      << "no notice of the server's return";
  EXPECT_TRUE(backend_->ServiceAvailable());
  // Opens on the same backend object, without another Enable or new callbacks.
  const OpenAudioResult back = OpenNullSink();
  ASSERT_TRUE(back.ok) << back.errorMessage;
  EXPECT_EQ(SinkInputs(), 1u);
}

}  // namespace
