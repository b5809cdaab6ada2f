// Opening and closing streams, device selection, jitter-buffer changes, mute.

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "EngineFixture.h"

namespace enginetest {
namespace {

// Playback runs at 44100 Hz under a 48000 Hz stream while capture matches the stream, so a single
// open shows both a resampled and an unresampled side. The formats have to be scripted before the
// open, because the reply and the log repeat what the backend granted.
TEST_F(EngineTest, OpenRepliesWithTheStreamAndDeviceFormatsAndPersistsItsSettings) {
  world->renderFormat = DeviceFormat{44100, 2, 32, false, 24};
  world->bufferFrameCount = 441;
  world->captureFormat = DeviceFormat{48000, 2, 16, false, 16};
  StartEngine();
  // The request asks for 800 ms. The reply, the state event and the stored settings all say 500,
  // so the value is clamped before it is used, and the clamped one is persisted.
  StreamRequest request = F32Request("spk", 1, 800);
  request.captureDeviceId = "mic";
  request.captureChannels = 2;
  request.sampleRate = 48000;

  testing::internal::CaptureStdout();
  const json reply = engine->OpenAudio(request);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply,
            (json{{"status", "ok"},
                  {"sampleRate", 48000},
                  {"jitterBufferMs", 500},
                  {"adaptiveJitterBuffer", nullptr},
                  {"playback",
                   {{"channels", 1},
                    {"codec", "f32"},
                    {"device", {{"sampleRate", 44100}, {"channels", 2}, {"sampleFormat", "s32"}, {"validBits", 24}}},
                    {"bufferFrameCount", 441},
                    {"devicePeriodMs", 10.0}}},
                  {"capture",
                   {{"channels", 2}, {"device", {{"sampleRate", 48000}, {"channels", 2}, {"sampleFormat", "s16"}}}}}}));
  // The comparison above can't tell 10 from 10.0, because json compares numbers by value across
  // integer and float. The type needs a check of its own.
  EXPECT_TRUE(reply.at("playback").at("devicePeriodMs").is_number_float());
  EXPECT_NE(out.find("AudioEngine: open_audio on backend 'audiograph' -- stream 48000Hz, playback 'spk' 1ch f32, "
                     "capture 'mic' 2ch\n"),
            std::string::npos);
  EXPECT_NE(out.find("AudioEngine: playback device runs 44100Hz/2ch/s32 (resampling), bufferFrameCount=441, "
                     "devicePeriodMs=10.000000\n"),
            std::string::npos);
  // The line break right after s16 matters: it proves that no "(resampling)" note follows when the
  // device rate equals the stream rate.
  EXPECT_NE(out.find("AudioEngine: capture device runs 48000Hz/2ch/s16\n"), std::string::npos);

  ASSERT_TRUE(recorder.WaitForCount(2));
  const auto events = recorder.Events();
  EXPECT_EQ(events[0], (json{{"event", "buffering"}, {"reason", "prefill"}}));
  EXPECT_EQ(events[1].at("event"), "state_changed");
  EXPECT_EQ(events[1].at("state").at("jitterBufferMs"), 500);

  const json stored = dir.ReadState();
  EXPECT_EQ(stored,
            (json{{"lastSampleRate", 48000}, {"lastJitterBufferMs", 500}, {"lastAdaptiveJitterBuffer", nullptr}}));
  // An open never changes the selected devices.
  EXPECT_EQ(engine->GetState().at("playback"), (json{{"deviceId", "spk"}}));
}

// Each step removes the cause of the previous error, so the next check in line becomes visible.
// The first request is wrong in two ways, no backend and an adaptive buffer with f32, and the
// missing backend is reported first.
TEST_F(EngineTest, OpenErrorsComeInOrderAndLeaveEverythingAsItWas) {
  world->buildable = {};
  StartEngine();
  StreamRequest adaptive = F32Request();
  adaptive.adaptiveJitterBuffer = {20, 200, true};
  EXPECT_EQ(engine->OpenAudio(adaptive),
            (json{{"status", "error"}, {"code", "INTERNAL_ERROR"}, {"message", "No audio backend selected."}}));

  world->buildable = {"audiograph"};
  ASSERT_EQ(engine->SelectBackend("audiograph").value("status", ""), "ok");
  EXPECT_EQ(engine->OpenAudio(adaptive), (json{{"status", "error"},
                                               {"code", "INVALID_ARGS"},
                                               {"message", "An adaptive jitter buffer needs the opus codec."}}));

  // From here the request itself is acceptable and the failure comes from the backend, whose code
  // and message reach the reply unchanged.
  world->openHandler = [](const OpenAudioConfig&) {
    return MakeOpenFailure(ErrorCode::DeviceNotFound, "No audio render device with that deviceId.");
  };
  EXPECT_EQ(engine->OpenAudio(F32Request("nope")), (json{{"status", "error"},
                                                         {"code", "DEVICE_NOT_FOUND"},
                                                         {"message", "No audio render device with that deviceId."}}));

  // An 8-bit playback format, or a 64-bit float capture format, is closed again at once.
  for (bool badCapture : {false, true}) {
    // Just one side is bad per pass: 8-bit playback with good float capture, then good float
    // playback with 64-bit float capture. Each side's check must therefore reject the open without
    // help from the other.
    world->openHandler = [badCapture](const OpenAudioConfig&) {
      OpenAudioResult result;
      result.ok = true;
      result.renderFormat = badCapture ? testsupport::FloatFormat(48000, 2) : DeviceFormat{48000, 2, 8, false, 8};
      result.bufferFrameCount = 480;
      result.devicePeriodMs = 10.0;
      result.captureOpen = true;
      result.captureFormat = badCapture ? DeviceFormat{48000, 1, 64, true, 64} : testsupport::FloatFormat(48000, 1);
      return result;
    };
    StreamRequest request = F32Request();
    request.captureDeviceId = "mic";
    EXPECT_EQ(engine->OpenAudio(request),
              (json{{"status", "error"},
                    {"code", "FORMAT_NOT_SUPPORTED"},
                    {"message", "The backend opened a sample format the bridge cannot convert."}}));
    // The backend did open successfully here, so the engine has to close it itself before it
    // answers with the error. Otherwise the device would stay held with no stream on it.
    EXPECT_EQ(Calls().back(), "audiograph:Close");
  }
  EXPECT_EQ(engine->GetPlaybackStats(), (json{{"open", false}, {"status", "ok"}}));
  // A failed open must not persist its settings. The jitter buffer also still reads 40, the value
  // from before the attempts.
  EXPECT_FALSE(dir.ReadState().contains("lastSampleRate"));
  EXPECT_EQ(engine->GetState().at("jitterBufferMs"), 40);
}

// A close is reported in different places depending on its cause: a replaced stream in the log, a
// lost client as an event, and a requested close just in its reply. With nothing open, CloseAudio
// is an error and a disconnect raises no event.
TEST_F(EngineTest, ClosesCarryTheirReasons) {
  StartEngine();
  EXPECT_EQ(engine->CloseAudio(),
            (json{{"status", "error"}, {"code", "NOT_OPEN"}, {"message", "No audio stream is open."}}));
  engine->ClientDisconnected();
  engine->GetState();
  EXPECT_TRUE(recorder.Events().empty());

  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  // Opening over an open stream succeeds and closes the old one first. The recorder is empty again
  // after OpenAndSettle, which is why the disconnect below can expect its event at index 0.
  ASSERT_EQ(OpenAndSettle(F32Request("hp")).value("status", ""), "ok");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AudioEngine: closing audio stream on backend 'audiograph' (reason=replaced)"), std::string::npos);

  engine->ClientDisconnected();
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.Events()[0], (json{{"event", "audio_closed"}, {"reason", "client_disconnected"}}));

  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  // The caller already learns of this close from the reply, so no audio_closed event may follow.
  EXPECT_EQ(engine->CloseAudio(), (json{{"status", "ok"}}));
  EXPECT_TRUE(recorder.Events().empty());
}

// No period is rendered in this test, so nothing ever plays the fade that CloseAudio waits for.
// The lower bound proves that it did wait, and the wide upper bound leaves room for a slow machine
// while still catching a hang.
TEST_F(EngineTest, CloseWithAStalledDeviceGivesUpOnTheFadeAfter100Ms) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->CloseAudio(), (json{{"status", "ok"}}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST_F(EngineTest, CloseFadesOutBeforeTheDeviceStops) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  // This is 40 periods of 480 stereo frames. The test renders at most 33 periods in all, so
  // silence in the output comes from the fade and not from a queue that ran dry.
  const std::vector<std::uint8_t> chunk = Constant(0.5f, 480 * 40, 2);
  ASSERT_TRUE(engine->PushPlaybackData(chunk.data(), chunk.size()));
  RenderPeriod();  // reaches the prefill level, silent

  // CloseAudio blocks until the fade has been played, and this test thread plays the part of the
  // device. The close therefore runs on another thread; called here, it would just run into its
  // time limit.
  auto close = std::async(std::launch::async, [&] { return engine->CloseAudio(); });
  // Play full periods until the fade shows up.
  std::vector<float> period;
  for (int i = 0; i < 30; ++i) {
    period = RenderPeriod();
    ASSERT_EQ(period.size(), 960u);
    // The fade takes 240 of the period's 480 frames, so the last sample is already 0 in the period
    // where it begins. Checking that one sample is enough to find the period.
    if (period.back() != 0.5f) break;
    // The pause gives the closing thread time to ask for the fade before the 30 periods are used
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<float> output = period;
  // Two more periods show that the output stays silent after the fade, although constant 0.5 audio
  // was still queued. Together that makes 3 x 480 = 1440 frames.
  for (int i = 0; i < 2; ++i) {
    const std::vector<float> next = RenderPeriod();
    output.insert(output.end(), next.begin(), next.end());
  }
  ASSERT_EQ(output.size(), 3u * 960u);
  EXPECT_FLOAT_EQ(output[0], 0.5f);  // the fade starts at full level
  // Index frame * 2 is the first channel of each stereo frame. The level may never rise and must
  // stay above 0 through frame 239, then be exactly 0 from frame 240, which is 5 ms at 48 kHz.
  for (std::size_t frame = 1; frame < 240; ++frame) {
    EXPECT_LE(output[frame * 2], output[(frame - 1) * 2]) << frame;
    EXPECT_GT(output[frame * 2], 0.0f) << frame;
  }
  for (std::size_t frame = 240; frame < 1440; ++frame) ASSERT_EQ(output[frame * 2], 0.0f) << frame;
  EXPECT_EQ(close.get(), (json{{"status", "ok"}}));
  EXPECT_FALSE(Backend().IsOpen());
}

// Selecting works with and without an open stream. Both selections are written on each call, so
// the file gets a null lastCapture even though just the playback device was given.
TEST_F(EngineTest, SelectDevicesStoresNormalisedSelectionsAndReopensAnOpenStream) {
  world->captureDevices.push_back(testsupport::Device("usbmic", "USB Mic", false, "capture"));
  StartEngine();

  DeviceSelection selection;
  // The id arrives as a full device interface path and is reduced to its "hp" part before it is
  // reported or stored. Channels and codec were not given and come back as 2 and f32.
  selection.playbackDeviceId = "\\\\?\\SWD#MMDEVAPI#hp#{e6327cad}";
  json reply = engine->SelectDevices(selection);
  json expectedState{{"backend", "audiograph"},
                     {"sampleRate", 48000},
                     {"jitterBufferMs", 40},
                     {"adaptiveJitterBuffer", nullptr},
                     {"playback", {{"deviceId", "hp"}, {"channels", 2}, {"codec", "f32"}}},
                     {"capture", {{"deviceId", "mic"}}}};
  EXPECT_EQ(reply, (json{{"status", "ok"},
                         {"state", expectedState},
                         {"followsDefault", {{"capture", true}, {"playback", false}}}}));
  EXPECT_EQ(dir.ReadState(), (json{{"lastPlayback", {{"deviceId", "hp"}, {"channels", 2}, {"codec", "f32"}}},
                                   {"lastCapture", nullptr}}));

  // A stream is open: selecting a capture device reopens with capture on it.
  ASSERT_EQ(OpenAndSettle(F32Request("spk")).value("status", ""), "ok");
  DeviceSelection capture;
  // captureGiven separates "leave capture alone" from "clear it": with the flag set, an empty id
  // means back to the default. The same object is reused for that further down.
  capture.captureGiven = true;
  capture.captureDeviceId = "usbmic";
  reply = engine->SelectDevices(capture);
  expectedState["capture"] = {{"deviceId", "usbmic"}, {"channels", 1}};
  expectedState["jitterBufferMs"] = 10;  // the open's setting
  EXPECT_EQ(reply.at("state"), expectedState);
  EXPECT_EQ(dir.ReadState().at("lastCapture"), (json{{"deviceId", "usbmic"}, {"channels", 1}}));
  {
    // The braces end the lock before the next SelectDevices call, so this thread doesn't hold the
    // world's mutex while the engine reopens the backend.
    std::lock_guard<std::mutex> lock(world->mutex);
    // The stream was opened on "spk", but the reopen goes to "hp": it takes the selected playback
    // device, not the one the open request named.
    EXPECT_EQ(world->opens.back().renderDeviceId, "hp");
    EXPECT_EQ(world->opens.back().captureDeviceId, std::optional<std::string>("usbmic"));
  }
  ASSERT_TRUE(recorder.WaitForCount(3));
  // A reopen that works shows up as buffering and state changes, with no audio_closed event in
  // between.
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"state_changed", "buffering", "state_changed"}));

  // Clearing the capture selection shows the default again; the stream keeps its capture.
  recorder.Clear();
  capture.captureDeviceId.reset();
  reply = engine->SelectDevices(capture);
  EXPECT_EQ(reply.at("state").at("capture"), (json{{"deviceId", "mic"}}));
  std::lock_guard<std::mutex> lock(world->mutex);
  EXPECT_EQ(world->opens.back().captureDeviceId, std::optional<std::string>("mic"));
}

// A stored selection comes back whole: members the engine has no use for (a page's own, a
// later version's, a parameter of the wrong type) are in the state object and go back to
// the file with the selection.
TEST_F(EngineTest, StoredSelectionsKeepEveryMember) {
  // The file holds the id in its long form, so the test also shows that normalising replaces the
  // id and leaves "extra" beside it intact.
  const json storedPlayback{
      {"deviceId", "\\\\?\\SWD#MMDEVAPI#hp#{e6327cad}"}, {"channels", 2}, {"codec", "f32"}, {"extra", "kept"}};
  // The channels value is a string where a number belongs, and gain is nested. Both must survive
  // unchanged.
  const json capture{{"deviceId", "mic"}, {"channels", "one"}, {"gain", {{"db", -3.5}, {"tags", {1, "a", nullptr}}}}};
  dir.WriteState(json{{"lastPlayback", storedPlayback}, {"lastCapture", capture}});
  json playback = storedPlayback;
  playback["deviceId"] = "hp";  // normalised

  testing::internal::CaptureStdout();
  StartEngine();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string startup = "AudioEngine: startup state -- ";
  const auto line = out.find(startup);
  ASSERT_NE(line, std::string::npos) << out;
  // The logged JSON runs from the end of the prefix to the line break. Its length is the position
  // of that break minus the line's start and the prefix length.
  const json logged = json::parse(out.substr(line + startup.size(), out.find('\n', line) - line - startup.size()));
  EXPECT_EQ(logged.at("playback"), playback);
  EXPECT_EQ(logged.at("capture"), capture);
  EXPECT_EQ(engine->GetState().at("playback"), playback);
  EXPECT_EQ(engine->GetState().at("capture"), capture);

  // Commands that save other settings leave the selections as they are.
  ASSERT_EQ(engine->SelectBackend("wasapi_shared").value("status", ""), "ok");
  ASSERT_EQ(engine->SetJitterBuffer(30).value("status", ""), "ok");
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  EXPECT_EQ(engine->GetState().at("playback"), playback);
  EXPECT_EQ(engine->GetState().at("capture"), capture);

  // Selecting a capture device writes both selections: the playback one goes back whole.
  DeviceSelection selection;
  selection.captureGiven = true;
  selection.captureDeviceId = "mic";
  ASSERT_EQ(engine->SelectDevices(selection).value("status", ""), "ok");
  EXPECT_EQ(dir.ReadState().at("lastPlayback"), playback);
  EXPECT_EQ(dir.ReadState().at("lastCapture"), capture);

  // A new device keeps the selection's other members; only its id changes.
  selection = DeviceSelection{};
  selection.playbackDeviceId = "spk";
  json next = playback;
  next["deviceId"] = "spk";
  EXPECT_EQ(engine->SelectDevices(selection).at("state").at("playback"), next);
  EXPECT_EQ(dir.ReadState().at("lastPlayback"), next);
}

// The keys one command changes reach the file in a single replace, so a crash never leaves
// some of them new and the others old. With the rename failing, every save reports once:
// one report per command, and the temporary file holds all of the command's keys.
TEST_F(EngineTest, EachCommandSavesItsKeysInOneReplace) {
  world->captureDevices.push_back(testsupport::Device("usbmic", "USB Mic", false, "capture"));
  StartEngine();
  // A directory with something in it now stands at the state file's path, so renaming the
  // temporary file over it fails. That leaves the temporary file in place to be read below.
  std::filesystem::create_directories(dir.StatePath() + "/blocker");
  struct Case {
    const char* name;
    std::function<json()> run;
    json keys;  // what the save holds
  };
  // The cases share one engine and depend on their order: the adaptive case expects
  // lastJitterBufferMs 30 because the fixed case before it set that. The open then clears the
  // adaptive pair, as its request has none.
  const Case cases[] = {
      {"select_devices",
       [&] {
         DeviceSelection selection;
         selection.playbackDeviceId = "hp";
         selection.captureGiven = true;
         selection.captureDeviceId = "usbmic";
         return engine->SelectDevices(selection);
       },
       {{"lastPlayback", {{"deviceId", "hp"}, {"channels", 2}, {"codec", "f32"}}},
        {"lastCapture", {{"deviceId", "usbmic"}, {"channels", 1}}}}},
      {"set_jitter_buffer (fixed)",
       [&] { return engine->SetJitterBuffer(30); },
       {{"lastJitterBufferMs", 30}, {"lastAdaptiveJitterBuffer", nullptr}}},
      {"set_jitter_buffer (adaptive)",
       [&] { return engine->SetAdaptiveJitterBuffer(20, 200); },
       {{"lastJitterBufferMs", 30}, {"lastAdaptiveJitterBuffer", {{"minMs", 20}, {"maxMs", 200}}}}},
      {"open_audio",
       [&] {
         StreamRequest request = F32Request("spk", 2, 25);
         request.sampleRate = 44100;
         return OpenAndSettle(request);
       },
       {{"lastSampleRate", 44100}, {"lastJitterBufferMs", 25}, {"lastAdaptiveJitterBuffer", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const json reply = c.run();
    const std::string out = testing::internal::GetCapturedStdout();
    // The command still answers ok although its save could not be completed.
    ASSERT_EQ(reply.value("status", ""), "ok") << reply;
    std::size_t reports = 0;
    for (auto at = out.find("StateManager: failed to rename"); at != std::string::npos;
         at = out.find("StateManager: failed to rename", at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, 1u) << out;
    std::ifstream in(dir.StatePath() + ".tmp", std::ios::binary);
    const json saved = json::parse(in);
    // The "missing" default keeps an absent key apart from one stored as null, which several of
    // these cases expect, and gives a readable mismatch instead of an exception.
    for (const auto& [key, value] : c.keys.items()) EXPECT_EQ(saved.value(key, json("missing")), value) << key;
  }
}

TEST_F(EngineTest, SelectDevicesWhoseReopenFailsStillAnswersOk) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  // The handler is installed after the first open, so just the reopen fails. The selection itself
  // has succeeded by then, which is why the reply is ok and the failure arrives as an event with
  // its code.
  world->openHandler = [](const OpenAudioConfig&) {
    return MakeOpenFailure(ErrorCode::DeviceInUse, "The audio device is already in use in exclusive mode elsewhere.");
  };
  DeviceSelection selection;
  selection.playbackDeviceId = "hp";
  EXPECT_EQ(engine->SelectDevices(selection).value("status", ""), "ok");
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Events()[1],
            (json{{"event", "audio_closed"}, {"reason", "reopen_failed"}, {"code", "DEVICE_IN_USE"}}));
}

TEST_F(EngineTest, SetJitterBufferUpdatesSettingsPrefillAndStore) {
  StartEngine();
  // With no stream open an adaptive pair is stored and reported.
  EXPECT_EQ(engine->SetAdaptiveJitterBuffer(20, 200),
            (json{
                {"status", "ok"}, {"jitterBufferMs", 40}, {"adaptiveJitterBuffer", {{"minMs", 20}, {"maxMs", 200}}}}));
  EXPECT_EQ(dir.ReadState(),
            (json{{"lastJitterBufferMs", 40}, {"lastAdaptiveJitterBuffer", {{"minMs", 20}, {"maxMs", 200}}}}));
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.Events()[0].at("state").at("adaptiveJitterBuffer"), (json{{"minMs", 20}, {"maxMs", 200}}));

  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 40)).value("status", ""), "ok");
  // The same pair that was accepted with no stream is refused now, since the open stream is f32
  // and adaptive buffering needs opus. The refusal raises no event: the two counted below belong
  // to the two fixed changes.
  EXPECT_EQ(engine->SetAdaptiveJitterBuffer(20, 200).value("code", ""), "INVALID_ARGS");

  // A fixed change on an open f32 stream moves the prefill level: 30 ms of stereo at 48 kHz.
  EXPECT_EQ(engine->SetJitterBuffer(900),
            (json{{"status", "ok"}, {"jitterBufferMs", 500}, {"adaptiveJitterBuffer", nullptr}}));
  EXPECT_EQ(engine->SetJitterBuffer(30),
            (json{{"status", "ok"}, {"jitterBufferMs", 30}, {"adaptiveJitterBuffer", nullptr}}));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"state_changed", "state_changed"}));
  EXPECT_EQ(dir.ReadState().at("lastJitterBufferMs"), 30);
  EXPECT_EQ(engine->GetState().at("jitterBufferMs"), 30);
  // 30 ms at 48 kHz is 1440 frames of 2 floats, or 11520 bytes. This push stops one frame short,
  // so the first period must not start playback, and the single frame pushed later must.
  const std::vector<std::uint8_t> almost = Constant(0.1f, 1439, 2);  // 11512 bytes, prefill is 11520
  ASSERT_TRUE(engine->PushPlaybackData(almost.data(), almost.size()));
  recorder.Clear();
  RenderPeriod();
  engine->GetState();
  const std::vector<std::uint8_t> one = Constant(0.1f, 1, 2);
  ASSERT_TRUE(engine->PushPlaybackData(one.data(), one.size()));
  RenderPeriod();
  ASSERT_TRUE(recorder.WaitFor("playing"));
  // The recorder was cleared before the first of the two periods, so an early start would show up
  // here as an extra event.
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"playing"}));
}

// An empty argument leaves its flag as it was, so a call with two empty ones just reads them. The
// flags can be set with no stream open, but the next open clears both.
TEST_F(EngineTest, MuteFlagsAreReportedTogetherAndResetByOpen) {
  StartEngine();
  EXPECT_EQ(engine->SetMute(std::nullopt, true),
            (json{{"status", "ok"}, {"playbackMuted", false}, {"captureMuted", true}}));
  EXPECT_EQ(engine->SetMute(true, std::nullopt),
            (json{{"status", "ok"}, {"playbackMuted", true}, {"captureMuted", true}}));
  EXPECT_EQ(engine->SetMute(std::nullopt, std::nullopt),
            (json{{"status", "ok"}, {"playbackMuted", true}, {"captureMuted", true}}));
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  EXPECT_EQ(engine->SetMute(std::nullopt, std::nullopt),
            (json{{"status", "ok"}, {"playbackMuted", false}, {"captureMuted", false}}));
}

TEST_F(EngineTest, PlaybackStatsDescribeTheOpenStream) {
  StartEngine();
  EXPECT_EQ(engine->GetPlaybackStats(), (json{{"open", false}, {"status", "ok"}}));
  EXPECT_EQ(engine->GetDecoderStats(), (json{{"open", false}}));
  ASSERT_EQ(OpenAndSettle(F32Request("spk", 2, 0)).value("status", ""), "ok");
  // With a jitter buffer of 0 the first period meets the prefill level at once and is not counted
  // as an underrun. Just the second one is.
  RenderPeriod();
  RenderPeriod();  // playing, nothing there: one underrun
  // The queue ran dry; the device side is the buffer the backend granted (10 ms), as a
  // scripted backend reports no live latency; nothing was spliced; no capture stream.
  const json expected{{"status", "ok"},
                      {"open", true},
                      {"codec", "f32"},
                      {"jitterBufferMs", 0},
                      {"jitterBufferMode", "fixed"},
                      {"underruns", 1},
                      {"queueMs", 0.0},
                      {"deviceLatencyMs", 10.0},
                      {"queueTrimmedMs", 0.0},
                      {"queueStretchedMs", 0.0}};
  EXPECT_EQ(engine->GetPlaybackStats(), expected);
  // Both calls must report the same numbers, and the decoder form simply lacks the status member,
  // as it does in the closed replies above.
  json decoder = expected;
  decoder.erase("status");
  EXPECT_EQ(engine->GetDecoderStats(), decoder);
}

}  // namespace
}  // namespace enginetest
