// How the engine follows device changes: which directions of an open stream move, a
// removed default with a successor, the sound service going and coming, and the
// "devices_changed" announcements.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineFixture.h"
#include "server/Protocol.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using testsupport::Device;

struct OpenedOn {
  std::string playback;
  std::optional<std::string> capture;
};

// Copies the ids under the world's mutex, since opens are recorded by the engine's side. At least
// one open has to have happened, because back() on an empty list is undefined.
OpenedOn LastOpen(ScriptedWorld& world) {
  std::lock_guard<std::mutex> lock(world.mutex);
  return {world.opens.back().renderDeviceId, world.opens.back().captureDeviceId};
}

// A direction counts as following when the stream was opened on the device that was the default at
// that time, even though the page named it explicitly. Each case moves one default and checks both
// directions, so a move of the wrong one is caught too.
TEST_F(EngineTest, ADefaultChangeMovesOnlyTheDirectionsThatFollowTheDefault) {
  struct Case {
    const char* name;
    const char* playback;  // what the page opened on (no select_devices)
    const char* capture;
    std::function<void(ScriptedWorld&)> change;
    const char* expectPlayback;
    const char* expectCapture;
  };
  // Only the default flag moves from "spk" to "hp"; both devices stay in the list. The open stream
  // is thus still usable, and a reopen can only come from following the default.
  const auto newDefaultRender = [](ScriptedWorld& w) {
    w.renderDevices = {Device("spk", "Speakers", false, "render"), Device("hp", "Headphones", true, "render")};
  };
  const auto newDefaultCapture = [](ScriptedWorld& w) {
    w.captureDevices = {Device("mic", "Microphone", false, "capture"), Device("usbmic", "USB Mic", true, "capture")};
  };
  // In the second case "usbmic" is not the default when the stream opens, so it counts as chosen
  // and stays while playback goes from "spk" to "hp". The third is the mirror image: "hp" stays,
  // and capture goes from "mic" to "usbmic".
  const std::vector<Case> cases = {
      {"both on the defaults: playback moves", "spk", "mic", newDefaultRender, "hp", "mic"},
      // The page's own capture device stays where the page put it.
      {"capture chosen: only playback moves", "spk", "usbmic", newDefaultRender, "hp", "usbmic"},
      {"playback chosen: only capture moves", "hp", "mic", newDefaultCapture, "hp", "usbmic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh world and a new engine without a state store, so no device list or
    // selection carries over from the case before.
    world = std::make_shared<ScriptedWorld>();
    world->captureDevices.push_back(Device("usbmic", "USB Mic", false, "capture"));
    StartEngine(false);
    StreamRequest request = F32Request(c.playback);
    request.captureDeviceId = c.capture;
    ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
    {
      std::lock_guard<std::mutex> lock(world->mutex);
      c.change(*world);
    }
    engine->NotifyDevicesChanged();
    // The reply is not used. Commands run in order, so once this one returns the engine has dealt
    // with the notification and LastOpen shows the result.
    engine->GetState();
    const OpenedOn opened = LastOpen(*world);
    EXPECT_EQ(opened.playback, c.expectPlayback);
    EXPECT_EQ(opened.capture, std::optional<std::string>(c.expectCapture));
    engine->Stop();
    engine.reset();
    recorder.Clear();
  }
}

TEST_F(EngineTest, ARemovedDefaultMovesAFollowingStreamOnlyWhenTheBackendNamesASuccessor) {
  struct Case {
    const char* name;
    bool successor;
    const char* capture;  // opened on; "mic" is the default, "usbmic" a chosen one
    bool removeCapture;   // the capture device goes instead of the default speakers
    bool moves;
  };
  // The first two cases remove "spk" in the same way and differ only in whether the backend names
  // a successor. In the third there is a successor, but "usbmic" was chosen and not followed, so
  // losing it ends the stream although playback is untouched.
  const std::vector<Case> cases = {
      {"a sound server names the next default", true, "mic", false, true},
      {"system endpoints: a removed device ends the stream", false, "mic", false, false},
      {"a chosen capture device that went away ends it", true, "usbmic", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<ScriptedWorld>();
    world->defaultHasSuccessor = c.successor;
    world->captureDevices.push_back(Device("usbmic", "USB Mic", false, "capture"));
    StartEngine(false);
    StreamRequest request = F32Request("spk");
    request.captureDeviceId = c.capture;
    ASSERT_EQ(OpenAndSettle(request).value("status", ""), "ok");
    {
      std::lock_guard<std::mutex> lock(world->mutex);
      if (c.removeCapture) {
        world->captureDevices = {Device("mic", "Microphone", true, "capture")};
      } else {
        world->renderDevices = {Device("hp", "Headphones", true, "render")};
      }
    }
    // The device lists are changed before the failure is raised, so an engine that looks for a
    // successor already finds "hp" as the new default.
    Backend().FailDevice("device_invalidated");
    if (c.moves) {
      ASSERT_TRUE(recorder.WaitFor("buffering"));
      EXPECT_EQ(LastOpen(*world).playback, "hp");
      EXPECT_EQ(LastOpen(*world).capture, std::optional<std::string>("mic"));
      EXPECT_EQ(engine->GetPlaybackStats().value("open", false), true);
      // A successful move must not look like a close to the page, so this waits the full 200 ms to
      // see that no such event follows.
      EXPECT_FALSE(recorder.WaitFor("audio_closed", 200ms));
    } else {
      ASSERT_TRUE(recorder.WaitFor("audio_closed"));
      for (const json& event : recorder.Events()) {
        if (event.value("event", "") == "audio_closed") {
          EXPECT_EQ(event, (json{{"event", "audio_closed"}, {"reason", "device_invalidated"}}));
        }
      }
      // The fallback value is the opposite of the expected one, so a reply without "open" fails
      // instead of passing by accident.
      EXPECT_EQ(engine->GetPlaybackStats().value("open", true), false);
    }
    engine->Stop();
    engine.reset();
    recorder.Clear();
  }
}

TEST_F(EngineTest, TheSoundServiceGoingAndComingIsAnnouncedAndRefusesDeviceCommands) {
  StartEngine();
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->serviceAvailable = false;
  }
  engine->NotifyDevicesChanged();
  // Losing the service gives two events in a fixed order: first that it is gone, then a device
  // list that is now empty.
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Events()[0], (json{{"event", "audio_service"}, {"backend", "audiograph"}, {"available", false}}));
  EXPECT_EQ(recorder.Events()[1],
            (json{{"event", "devices_changed"}, {"backend", "audiograph"}, {"devices", json::array()}}));

  const json unavailable{
      {"status", "error"}, {"code", "AUDIO_SERVICE_UNAVAILABLE"}, {"message", "The sound server is not running."}};
  EXPECT_EQ(engine->ListAudioDevices(), unavailable);
  DeviceSelection selection;
  selection.playbackDeviceId = "hp";
  // The refusal has to come before anything is stored. GetState needs no device access, still
  // answers, and has to show "spk" and not the refused "hp".
  EXPECT_EQ(engine->SelectDevices(selection), unavailable);
  EXPECT_EQ(engine->GetState().at("playback").at("deviceId"), "spk");  // nothing was chosen

  recorder.Clear();
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->serviceAvailable = true;
  }
  engine->NotifyDevicesChanged();
  // Back, then the devices: after the interval that keeps announcements apart.
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"audio_service", "devices_changed"}));
  EXPECT_EQ(recorder.Events()[0].at("available"), true);
  EXPECT_EQ(recorder.Events()[1].at("devices"), engine->ListAudioDevices().at("devices"));
  EXPECT_EQ(recorder.Events()[1].at("devices").size(), 3u);
}

TEST_F(EngineTest, DeviceListChangesAreAnnouncedAtMostFourTimesASecond) {
  StartEngine();
  // A pass that finds the same devices announces nothing.
  engine->NotifyDevicesChanged();
  engine->GetState();
  EXPECT_FALSE(recorder.WaitFor("devices_changed", 300ms));

  // Sets the render devices to "spk" plus at most one more, then waits for the engine to process
  // the change by asking for its state. The extra device sits at index 1 of the announced list,
  // ahead of the microphone.
  const auto plugIn = [&](const char* extra) {
    {
      std::lock_guard<std::mutex> lock(world->mutex);
      world->renderDevices = {Device("spk", "Speakers", true, "render")};
      if (extra != nullptr) world->renderDevices.push_back(Device(extra, extra, false, "render"));
    }
    engine->NotifyDevicesChanged();
    engine->GetState();
  };
  // The first announcement is at least `start`; the next may follow 250 ms after it.
  const auto start = std::chrono::steady_clock::now();
  plugIn("usb1");
  ASSERT_TRUE(recorder.WaitForCount(1));
  // Both changes fall within the interval opened by the "usb1" announcement. The list without an
  // extra device is replaced by the one with "usb2" before anything may go out, so it is never
  // announced.
  plugIn(nullptr);
  plugIn("usb2");
  // The burst's later changes are held back, and only the list as it then is goes out.
  ASSERT_TRUE(recorder.WaitForCount(2, 2s));
  const auto second = std::chrono::steady_clock::now();
  // 400 ms is longer than the 250 ms interval, so a held-back third announcement would have shown
  // up by now.
  EXPECT_FALSE(recorder.WaitForCount(3, 400ms));
  const std::vector<json> events = recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("devices").at(1).at("deviceId"), "usb1");  // the first change, at once
  EXPECT_EQ(events[1].at("devices").at(1).at("deviceId"), "usb2");  // the burst's last state
  EXPECT_GE(second - start, 250ms);
  EXPECT_LT(second - start, 1500ms);
}

TEST_F(EngineTest, FollowsDefaultDropsASelectionAndShowsBesideTheState) {
  StartEngine();
  DeviceSelection chosen;
  chosen.playbackDeviceId = "hp";
  // Marks capture as part of this selection. "mic" is also the default, but choosing it explicitly
  // means that it no longer follows the default.
  chosen.captureGiven = true;
  chosen.captureDeviceId = "mic";
  json reply = engine->SelectDevices(chosen);
  EXPECT_EQ(reply.at("followsDefault"), (json{{"capture", false}, {"playback", false}}));

  // Capture is not mentioned here, so its earlier choice has to survive: it still does not follow
  // the default, and "mic" stays in the stored state.
  DeviceSelection follow;
  follow.playbackFollowsDefault = true;
  reply = engine->SelectDevices(follow);
  EXPECT_EQ(reply.at("followsDefault"), (json{{"capture", false}, {"playback", true}}));
  EXPECT_EQ(reply.at("state").at("playback"), (json{{"deviceId", "spk"}}));  // the default, no selection
  // The dropped selection is stored as null and the key stays, since at() would throw if it were
  // missing.
  EXPECT_EQ(dir.ReadState().at("lastPlayback"), nullptr);
  EXPECT_EQ(dir.ReadState().at("lastCapture"), (json{{"deviceId", "mic"}, {"channels", 1}}));
  EXPECT_EQ(ReplyJson(engine->Engine().GetState()).at("followsDefault"),
            (json{{"capture", false}, {"playback", true}}));
}

}  // namespace
}  // namespace enginetest
