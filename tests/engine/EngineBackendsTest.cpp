// Backend selection and device-change handling.

#include <atomic>
#include <future>

#include "EngineFixture.h"

namespace enginetest {
namespace {

// Compares whole entries, so "audiograph:Open" is not found inside a longer one.
std::size_t CountCalls(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

TEST_F(EngineTest, SelectBackendWithTheCurrentOrAnUnknownIdLeavesTheStreamOpen) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine->SelectBackend("audiograph"), (json{{"status", "ok"}, {"backend", "audiograph"}}));
  EXPECT_EQ(engine->SelectBackend("WASAPI_EXCLUSIVE"),
            (json{{"status", "error"}, {"code", "INVALID_ARGS"}, {"message", "Unknown backend id: WASAPI_EXCLUSIVE"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AudioEngine: backend 'audiograph' already active; select_backend is a no-op"), std::string::npos);
  EXPECT_EQ(out.find("closing audio stream"), std::string::npos);
  EXPECT_TRUE(Backend().IsOpen());
  EXPECT_EQ(CountCalls(Calls(), "audiograph:Close"), 0u);
  // OpenAndSettle leaves the recorder empty, so in the tests that open with it the recorded events
  // are those sent after the opening.
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(EngineTest, SelectBackendMovesAnOpenStreamToTheNewBackend) {
  StartEngine();
  StreamRequest request = F32Request("hp", 2, 30);
  request.captureDeviceId = "mic";
  ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");

  ASSERT_EQ(engine->SelectBackend("wasapi_shared"), (json{{"status", "ok"}, {"backend", "wasapi_shared"}}));
  EXPECT_EQ(dir.ReadState().at("lastBackendId"), "wasapi_shared");
  const auto calls = Calls();
  // Closed on the old backend before it was disabled, then reopened on the new one.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // A call that never happened gets the index calls.size(), so a missing Close, Disable or Enable
  // fails the comparison with its successor.
  EXPECT_LT(at("audiograph:Close"), at("audiograph:Disable"));
  EXPECT_LT(at("audiograph:Disable"), at("wasapi_shared:Enable"));
  EXPECT_LT(at("wasapi_shared:Enable"), at("wasapi_shared:Open"));
  {
    // The world is shared with the scripted backends, so its mutex is held while opens is read.
    std::lock_guard<std::mutex> lock(world->mutex);
    // The reopen uses the resolved devices: no playback selection resolves to the default.
    EXPECT_EQ(world->opens.back().renderDeviceId, "spk");
    EXPECT_EQ(world->opens.back().captureDeviceId, std::optional<std::string>("mic"));
  }
  // The new backend's devices are announced after the stream moved.
  ASSERT_TRUE(recorder.WaitForCount(4));
  EXPECT_EQ(recorder.Names(),
            (std::vector<std::string>{"state_changed", "buffering", "state_changed", "devices_changed"}));
  EXPECT_EQ(recorder.Events()[0].at("state").at("backend"), "wasapi_shared");
  EXPECT_EQ(recorder.Events()[3].at("backend"), "wasapi_shared");
  // The default given to value is the opposite of what is expected, so a missing "open" key fails
  // the check too.
  EXPECT_EQ(engine->GetPlaybackStats().value("open", false), true);
}

TEST_F(EngineTest, SelectBackendThatCannotBeBuiltReportsTheLostStream) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  // Without its entry in buildable this backend cannot be constructed. The engine stays on
  // "audiograph", but the stream was closed for the attempt and is not reopened, which is why
  // clients must be told.
  world->buildable.erase("wasapi_shared_lowlatency");
  EXPECT_EQ(engine->SelectBackend("wasapi_shared_lowlatency"),
            (json{{"status", "error"},
                  {"code", "INTERNAL_ERROR"},
                  {"message", "Failed to construct backend: wasapi_shared_lowlatency"}}));
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.Events()[0],
            (json{{"event", "audio_closed"}, {"reason", "reopen_failed"}, {"code", "INTERNAL_ERROR"}}));
  EXPECT_EQ(engine->ListAudioBackends().at("current"), "audiograph");
  EXPECT_EQ(engine->GetPlaybackStats(), (json{{"open", false}, {"status", "ok"}}));
  // The failed choice is not saved, whereas a successful switch writes this key.
  EXPECT_FALSE(dir.ReadState().contains("lastBackendId"));
}

// The reply says why the backend cannot be built and what to choose instead; the log agrees.
TEST_F(EngineTest, SelectBackendThatTheSystemLacksNamesTheReasonAndAnotherChoice) {
  StartEngine();
  world->buildable.erase("audiograph");
  world->buildable.erase("wasapi_shared");
  world->unavailableReasons = {{"audiograph", "AudioGraph is not available on this system"},
                               {"wasapi_shared", "no shared mode here"}};
  // Moves off "audiograph" first: selecting the current id is a no-op that answers ok, so the
  // first case below would not reach the construction at all.
  ASSERT_EQ(engine->SelectBackend("wasapi_exclusive").value("status", ""), "ok");
  // Both texts carry the reason from unavailableReasons. The reply adds a hint naming an id other
  // than the failed one, and the log line adds the backend that stays active.
  struct Case {
    const char* id;
    const char* message;
    const char* logLine;
  };
  const Case cases[] = {
      {"audiograph",
       "Failed to construct backend: audiograph (AudioGraph is not available on this system). Choose another "
       "backend, such as \"wasapi_shared\".",
       "WARN  AudioEngine: backend 'audiograph' could not be constructed (AudioGraph is not available on this "
       "system); staying on 'wasapi_exclusive'"},
      {"wasapi_shared",
       "Failed to construct backend: wasapi_shared (no shared mode here). Choose another backend, such as "
       "\"wasapi_exclusive\".",
       "WARN  AudioEngine: backend 'wasapi_shared' could not be constructed (no shared mode here); staying on "
       "'wasapi_exclusive'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::internal::CaptureStdout();
    const json reply = engine->SelectBackend(c.id);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, (json{{"status", "error"}, {"code", "INTERNAL_ERROR"}, {"message", c.message}}));
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
    // An unavailable backend is logged as a warning and not as an error, as the engine carries on
    // with the current one.
    EXPECT_EQ(out.find("] ERROR "), std::string::npos) << out;
  }
  EXPECT_EQ(engine->ListAudioBackends().at("current"), "wasapi_exclusive");
}

TEST_F(EngineTest, TenDeviceNoticesInABurstRunAtMostTwoPasses) {
  StartEngine();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> passes{0};
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    // Blocks the first pass in its render listing and lets later ones through. A pass lists the
    // render devices once, so counting this operation counts passes.
    world->gate = [&, released](const std::string& op) {
      if (op != "ListRender") return;
      if (++passes == 1) released.wait();  // the first pass is slow
    };
  }
  // Sent alone, after which the loop waits for passes to leave 0. The other nine notices therefore
  // arrive while the first pass is held.
  engine->NotifyDevicesChanged();
  while (passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 9; ++i) engine->NotifyDevicesChanged();
  // Must come before GetState, which queues behind the held pass and would otherwise not return.
  release.set_value();
  engine->GetState();  // every queued pass has run once this answers
  // The pass running during the burst, and one more queued during it.
  EXPECT_EQ(passes.load(), 2);
}

TEST_F(EngineTest, DevicePassWithUnchangedDevicesIsSilent) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  // The pass does run, but it finds the devices of the stream in place, so nothing is logged, sent
  // or reopened. GetState waits for the pass to end; without it the checks could succeed before
  // the pass had begun.
  engine->NotifyDevicesChanged();
  engine->GetState();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("AudioEngine:"), std::string::npos);
  EXPECT_TRUE(recorder.Events().empty());
  // The one Open is that of the stream opened at the start of the test.
  EXPECT_EQ(CountCalls(Calls(), "audiograph:Open"), 1u);
}

TEST_F(EngineTest, DefaultDeviceChangeReopensAStreamOnTheOldDefault) {
  StartEngine();
  StreamRequest request = F32Request("spk");
  request.captureDeviceId = "mic";
  ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    // Replacing the list removes "spk" and makes "hp" the default, so the stream loses its device
    // and has to move.
    world->renderDevices = {testsupport::Device("hp", "Headphones", true, "render")};
  }
  testing::internal::CaptureStdout();
  engine->NotifyDevicesChanged();
  engine->GetState();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AudioEngine: devices changed -- playback 'hp', capture 'mic'"), std::string::npos);
  EXPECT_NE(out.find("(reason=replaced)"), std::string::npos);
  ASSERT_TRUE(recorder.WaitForCount(4));
  EXPECT_EQ(recorder.Names(),
            (std::vector<std::string>{"state_changed", "buffering", "state_changed", "devices_changed"}));
  std::lock_guard<std::mutex> lock(world->mutex);
  EXPECT_EQ(world->opens.back().renderDeviceId, "hp");
  EXPECT_EQ(world->opens.back().captureDeviceId, std::optional<std::string>("mic"));
}

TEST_F(EngineTest, CaptureDeviceVanishingReopensWithoutCaptureAndAFailedReopenIsReported) {
  StartEngine();
  StreamRequest request = F32Request("spk");
  request.captureDeviceId = "mic";
  ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->captureDevices.clear();
    // Set after the first open, so it handles just the reopen. The check inside shows that the
    // vanished microphone was dropped from the request, and the failure then takes the playback
    // side down as well.
    world->openHandler = [](const OpenAudioConfig& config) {
      EXPECT_FALSE(config.captureDeviceId.has_value());
      return MakeOpenFailure(ErrorCode::DeviceInUse, "The audio device is already in use in exclusive mode elsewhere.");
    };
  }
  engine->NotifyDevicesChanged();
  engine->GetState();
  ASSERT_TRUE(recorder.WaitForCount(2));
  // The reason says that a reopen failed and the code says why: DEVICE_IN_USE is
  // ErrorCode::DeviceInUse in its wire form.
  EXPECT_EQ(recorder.Events()[1],
            (json{{"event", "audio_closed"}, {"reason", "reopen_failed"}, {"code", "DEVICE_IN_USE"}}));
  EXPECT_EQ(engine->GetPlaybackStats().value("open", true), false);
}

TEST_F(EngineTest, DeviceFailureClosesTheStreamAndTellsTheClients) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  // The failure comes from the backend and answers no request, so clients can learn of it only
  // through an event. That event has no code, unlike the one for a failed reopen.
  Backend().FailDevice("device_invalidated");
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.Events()[0], (json{{"event", "audio_closed"}, {"reason", "device_invalidated"}}));
  const std::vector<std::uint8_t> chunk = Constant(0.1f, 4, 2);
  // The refused push and the NOT_OPEN below show that the engine itself treats the stream as
  // closed, beyond having sent the event.
  EXPECT_FALSE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  EXPECT_EQ(engine->CloseAudio().value("code", ""), "NOT_OPEN");
  // The next open starts normally.
  EXPECT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
}

TEST_F(EngineTest, ADeviceFailureDuringTheOpenLeavesTheStreamClosed) {
  // The device fails after the backend opened it but before the engine marked the
  // stream open: the open answers, and the stream then closes as any failed one does.
  StartEngine();
  // The failure is reported before the handler returns its successful result, so the engine learns
  // of it while its own open is still under way and must not lose it. The 480 frames at 48000 Hz
  // match the period of 10 ms.
  world->openHandler = [this](const OpenAudioConfig&) {
    OpenAudioResult result;
    result.ok = true;
    result.renderFormat = testsupport::FloatFormat(48000, 2);
    result.bufferFrameCount = 480;
    result.devicePeriodMs = 10.0;
    Backend().FailDevice("device_invalidated");
    return result;
  };
  EXPECT_EQ(engine->OpenAudio(F32Request()).value("status", ""), "ok");
  ASSERT_TRUE(recorder.WaitFor("audio_closed"));
  // OpenAudio is called directly here, so the events of the opening are still in the recorder.
  // Their place before audio_closed shows that the open was finished first and the failure handled
  // after it.
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"buffering", "state_changed", "audio_closed"}));
  EXPECT_EQ(recorder.Events().back(), (json{{"event", "audio_closed"}, {"reason", "device_invalidated"}}));
  const std::vector<std::uint8_t> chunk = Constant(0.1f, 4, 2);
  EXPECT_FALSE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  EXPECT_EQ(engine->GetPlaybackStats().value("open", true), false);
  EXPECT_EQ(engine->CloseAudio().value("code", ""), "NOT_OPEN");
}

}  // namespace
}  // namespace enginetest
