/*
 * Drives a WasapiBackend through listing, opening, closing, enabling and disabling against a
 * simulated audio world, and checks the results, the exact log lines and what the world still
 * holds afterwards. Calls are answered by a backend thread and the caller waits only a limited
 * time, so without that thread a call returns defaults once the wait is over. The world's clock is
 * manual: no audio period passes until a test calls Advance, while caller time-outs and injected
 * delays run in real time. A LogCapture has to exist before the call whose lines it should
 * collect.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "tests/backends/WasapiTestSupport.h"

namespace {

using namespace wasapitest;

// The backend is destroyed in the inner scope while the capture is still alive, so the exact
// two-line match also requires that destroying an already stopped backend logs nothing.
TEST(WasapiLifecycle, EnableAndDisableLogTheirLinesPerMode) {
  auto world = SimWorld::Create(SimWorld::ClockMode::Manual);
  struct Case {
    ShareMode mode;
    bool lowLatency;
    const char* name;
  };
  const Case cases[] = {{ShareMode::Exclusive, false, "exclusive"},
                        {ShareMode::Shared, false, "shared"},
                        {ShareMode::Shared, true, "shared/low-latency"}};
  for (const auto& c : cases) {
    LogCapture capture;
    {
      WasapiBackend backend(c.mode, c.lowLatency, world->CoreAudio());
      EXPECT_STREQ(backend.ModeName(), c.name);
      backend.Enable();
      backend.Disable();
      backend.Disable();  // already stopped: silent
    }
    const std::string prefix = std::string("INFO WasapiBackend[") + c.name + "]: ";
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{prefix + "enabled (backend thread starting)",
                                                        prefix + "disabled (backend thread stopped)"}));
  }
}

TEST(WasapiLifecycle, NeverEnabledBackendIsSilentAndAnswersWithDefaults) {
  auto world = SimWorld::Create(SimWorld::ClockMode::Manual);
  LogCapture capture;
  // The last argument is how long a caller waits for the backend thread. Enable is never called,
  // so nothing answers and each call uses up its whole wait: 100 ms for the listing plus 100 ms
  // for the open gives the 200 ms lower bound below.
  WasapiBackend backend(ShareMode::Shared, false, world->CoreAudio(), milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend.ListRenderDevices().empty());
  const OpenAudioResult result = backend.Open(OpenRequest("spk"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_FALSE(result.ok);
  // The result carries neither an error name nor a message, so only the false ok tells the caller
  // that the open did not happen.
  EXPECT_TRUE(std::string(ErrorCodeName(result.errorCode)).empty());
  EXPECT_TRUE(result.errorMessage.empty());
  backend.Disable();
  EXPECT_TRUE(capture.Take().empty());
}

TEST(WasapiLifecycle, ListingOnANeverEnabledBackendWaitsTheFullFiveSeconds) {
  // No wait is passed here, so the default of five seconds applies. The upper bound of 7000 ms
  // leaves room for a slow machine but would still catch a listing that waited twice.
  WasapiBackend backend(ShareMode::Exclusive, false, SimWorld::Create(SimWorld::ClockMode::Manual)->CoreAudio());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend.ListCaptureDevices().empty());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(5000));
  EXPECT_LT(waited, milliseconds(7000));
}

class DeviceListTest : public WasapiFixture {};

TEST_F(DeviceListTest, ListsActiveEndpointsWithDefaultsAndWithoutHiddenOnes) {
  auto add = [&](const std::string& id, const std::string& name, const std::string& hardware) {
    SimEndpointConfig c = RenderEndpoint(id, name);
    c.hardwareId = hardware;
    world->AddEndpoint(c);
  };
  // The first two ids must be hidden and differ in letter case, so the match has to ignore case.
  // The next two are near misses that must stay visible: one has the same vendor with another
  // product number, the other breaks off inside the vendor number.
  add("hidden-upper", "Hidden A", "\\\\?\\USB#VID_F7B2&PID_0102&MI_00#7&1a2b#0000");
  add("hidden-lower", "Hidden B", "\\\\?\\usb#vid_f7b2&pid_0103#x");
  add("other-product", "Shown Other Product", "\\\\?\\USB#VID_F7B2&PID_0104#x");
  add("short-vendor", "Shown Short", "\\\\?\\USB#VID_F7B");
  add("no-topology", "", "");
  add("unplugged", "Gone", "");
  // An endpoint that is no longer active is left out of the list, and so is the one below whose id
  // cannot be read. That failure must cost only its own entry, not the rest of the listing.
  world->InvalidateEndpoint("unplugged");
  SimEndpointConfig unreadable = RenderEndpoint("unreadable-id", "Unreadable");
  world->AddEndpoint(unreadable);
  world->InjectFault("unreadable-id", SimOp::GetId, kFail, -1);
  world->SetDefaultEndpoint(Direction::Render, "other-product");

  Make(ShareMode::Shared);
  const auto render = backend->ListRenderDevices();
  // Order matters in this comparison: endpoints appear as they were added, with the hidden,
  // unplugged and unreadable ones dropped. The default flag has moved from the speakers to
  // other-product, and an empty name is shown as "Unknown".
  const std::vector<AudioDeviceInfo> expected = {
      {"spk", "Test Speakers", false, "render"},
      {"other-product", "Shown Other Product", true, "render"},
      {"short-vendor", "Shown Short", false, "render"},
      {"no-topology", "Unknown", false, "render"},
  };
  EXPECT_EQ(render, expected);
  const auto capture = backend->ListCaptureDevices();
  EXPECT_EQ(capture, (std::vector<AudioDeviceInfo>{{"mic", "Test Mic", true, "capture"}}));
}

TEST_F(DeviceListTest, NoDefaultMeansNoDefaultFlag) {
  world->InvalidateEndpoint("mic");
  world->AddEndpoint(CaptureEndpoint("mic2", "Second Mic"));
  // With the default cleared, the one microphone left must not be promoted to default just because
  // it is alone.
  world->SetDefaultEndpoint(Direction::Capture, "");
  Make(ShareMode::Shared);
  EXPECT_EQ(backend->ListCaptureDevices(), (std::vector<AudioDeviceInfo>{{"mic2", "Second Mic", false, "capture"}}));
}

TEST_F(DeviceListTest, CloseWithNothingOpenDoesNothing) {
  Make(ShareMode::Exclusive);
  LogCapture capture;
  backend->Close();
  EXPECT_TRUE(capture.Take().empty());
  EXPECT_EQ(calls->errorCalls, 0);
}

TEST_F(DeviceListTest, CloseLogsAndReleasesEverything) {
  Make(ShareMode::Shared);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk", "mic"), &lines).ok);
  EXPECT_EQ(world->WorkQueue().StartupCount(), 1);
  LogCapture capture;
  backend->Close();
  EXPECT_EQ(capture.Take(),
            std::vector<std::string>{"INFO WasapiBackend[shared]: closing device (reason=client_request, render=open, "
                                     "capture=open)"});
  // After Close the world must hold no stream, no work queue startup or lock and no waiting item;
  // a leftover here would mean that acquiring and releasing are out of balance.
  EXPECT_TRUE(world->Streams("spk").empty());
  EXPECT_TRUE(world->Streams("mic").empty());
  EXPECT_EQ(world->WorkQueue().StartupCount(), 0);
  EXPECT_EQ(world->WorkQueue().LockCount(), 0);
  EXPECT_EQ(world->WorkQueue().WaitingCount(), 0u);
  EXPECT_EQ(calls->errorCalls, 0);
  world->Advance(milliseconds(50));
  // The clock stood still between open and close, so zero calls also shows that opening does not
  // itself invoke the render callback.
  EXPECT_EQ(calls->renderCalls, 0);
}

TEST_F(DeviceListTest, DisableClosesWithShutdownReason) {
  Make(ShareMode::Exclusive);
  std::vector<std::string> lines;
  ASSERT_TRUE(OpenLogged(OpenRequest("spk", "mic"), &lines).ok);
  LogCapture capture;
  // Disable closes the open stream itself, and the closing line must come before the stopped line.
  backend->Disable();
  EXPECT_EQ(capture.Take(),
            (std::vector<std::string>{
                "INFO WasapiBackend[exclusive]: closing device (reason=shutdown, render=open, capture=open)",
                "INFO WasapiBackend[exclusive]: disabled (backend thread stopped)"}));
  EXPECT_EQ(calls->errorCalls, 0);
  EXPECT_TRUE(world->Streams("spk").empty());
  EXPECT_EQ(world->WorkQueue().StartupCount(), 0);
}

TEST_F(DeviceListTest, OpenThatFinishesAfterItsCallerGaveUpIsClosedAgain) {
  // Activation takes 400 ms while the caller waits only 100 ms, so Open returns first and the
  // backend thread ends up with a stream nobody asked to keep.
  world->InjectDelay("spk", SimOp::Activate, milliseconds(400));
  Make(ShareMode::Shared, false, milliseconds(100));
  LogCapture capture;
  const OpenAudioResult result = backend->Open(OpenRequest("spk"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(std::string(ErrorCodeName(result.errorCode)).empty()) << "a time-out gives the default result";
  // The list command queues behind the late open, so once it answers, the open has come
  // and gone.
  ASSERT_TRUE(WaitFor([&] { return backend->ListRenderDevices().size() == 1; }, milliseconds(3000)));
  const auto lines = capture.Take();
  EXPECT_TRUE(Contains(lines,
                       "WARN WasapiBackend: an open finished after its caller had timed out; closing that stream."));
  EXPECT_TRUE(Contains(lines,
                       "INFO WasapiBackend[shared]: closing device (reason=client_request, render=open, "
                       "capture=closed)"));
  EXPECT_TRUE(world->Streams("spk").empty());
  EXPECT_EQ(world->WorkQueue().StartupCount(), 0);
  // And a new open works.
  std::vector<std::string> more;
  // This open has the same 100 ms limit, so it succeeds only if the late one no longer occupies
  // the backend thread.
  EXPECT_TRUE(OpenLogged(OpenRequest("spk"), &more).ok);
}

}  // namespace
