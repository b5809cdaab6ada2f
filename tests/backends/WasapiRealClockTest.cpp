/*
 * Runs the backend against simulated endpoints whose periods fire in real time, so callbacks,
 * device loss and closing truly overlap across threads. One test repeats per mode and checks
 * streaming, swapping a callback and silence after Close; the other unplugs both devices at once
 * and expects a single close. Timing varies from run to run, so the tests wait for minimum counts
 * instead of exact ones.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "tests/backends/WasapiTestSupport.h"

namespace {

using namespace wasapitest;

// The default world with its real-time clocks, as the Linux binary runs it.
class RealClockTest : public ::testing::TestWithParam<int> {
 protected:
  std::shared_ptr<SimWorld> world = CreateDefaultWorld(SimWorld::ClockMode::RealTime);
  std::shared_ptr<CallbackLog> calls = std::make_shared<CallbackLog>();
};

// The test parameter is an index into the table below, so the values given to
// INSTANTIATE_TEST_SUITE_P must match its length.
struct ModeCase {
  ShareMode mode;
  bool lowLatency;
};
const ModeCase kModes[] = {{ShareMode::Exclusive, false}, {ShareMode::Shared, false}, {ShareMode::Shared, true}};

TEST_P(RealClockTest, StreamsRunUntilClosed) {
  const ModeCase mode = kModes[GetParam()];
  calls->captureBytesPerFrame = 4;
  LogCapture quiet;
  WasapiBackend backend(mode.mode, mode.lowLatency, world->CoreAudio());
  InstallCallbacks(backend, calls);
  backend.Enable();
  const OpenAudioResult result = backend.Open(OpenRequest(kSpeakersId, kMicrophoneId));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  EXPECT_TRUE(WaitFor([&] { return calls->renderCalls >= 10 && calls->captureCalls >= 5; }));
  // Callbacks may be replaced while the periods run.
  std::atomic<int> replaced{0};
  // The lambda refers to a local that is declared after the backend and therefore destroyed before
  // it, so the periods must have ended through Close by then.
  backend.SetRenderCallback([&](std::uint8_t* buffer, std::uint32_t, std::size_t bytes) {
    std::memset(buffer, 0, bytes);
    ++replaced;
  });
  EXPECT_TRUE(WaitFor([&] { return replaced >= 5; }));
  backend.Close();
  // The count is read only after Close has returned. Any increase during the sleep would mean a
  // period outlived the close.
  const int after = replaced;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(replaced, after) << "no period runs after Close";
  EXPECT_EQ(calls->errorCalls, 0);
  backend.Disable();
}

INSTANTIATE_TEST_SUITE_P(AllModes, RealClockTest, ::testing::Values(0, 1, 2));

TEST(RealClockDeviceLoss, BothDirectionsFailingAtOnceCloseOnceWithoutDeadlock) {
  // Which work item notices the loss first depends on thread timing, so the race is tried five
  // times, each with a fresh world and backend.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto world = CreateDefaultWorld(SimWorld::ClockMode::RealTime);
    // Short periods on both sides so the two work items often fail at the same moment.
    auto calls = std::make_shared<CallbackLog>();
    calls->captureBytesPerFrame = 4;
    std::vector<std::string> lines;
    bool opened = false, streamed = false, reported = false;
    {
      // Assertions wait until the capture ends, so their messages are not swallowed.
      LogCapture capture;
      WasapiBackend backend(ShareMode::Exclusive, false, world->CoreAudio());
      InstallCallbacks(backend, calls);
      backend.Enable();
      opened = backend.Open(OpenRequest(kSpeakersId, kMicrophoneId)).ok;
      streamed = opened && WaitFor([&] { return calls->renderCalls >= 3 && calls->captureCalls >= 3; });
      // One endpoint is invalidated from a second thread while this one invalidates the other,
      // which lets both directions fail at nearly the same moment.
      std::thread unplugMic([&] { world->InvalidateEndpoint(kMicrophoneId); });
      world->InvalidateEndpoint(kSpeakersId);
      unplugMic.join();
      reported = WaitFor([&] { return calls->errorCalls >= 1; });
      backend.Close();  // nothing left to close: silent
      // Gives a wrongly repeated error report time to arrive before the counts are checked.
      std::this_thread::sleep_for(milliseconds(20));
      backend.Disable();
      lines = capture.Take();
    }
    ASSERT_TRUE(opened);
    ASSERT_TRUE(streamed) << "render " << calls->renderCalls << " capture " << calls->captureCalls;
    ASSERT_TRUE(reported) << ::testing::PrintToString(lines);
    EXPECT_EQ(calls->errorCalls, 1);
    EXPECT_EQ(CountContaining(lines, "closing device"), 1u);
    EXPECT_EQ(CountContaining(lines, "closing device (reason=device_invalidated, render=open, capture=open)"), 1u);
  }
}

}  // namespace
