/*
 * Runs the engine and the device-change notifier against a simulated world and checks that an open
 * stream follows changes of the audio endpoints. A change in the world reaches the notifier, which
 * calls NotifyDevicesChanged; the engine then enumerates the devices in a pass, reopens the stream
 * if needed and sends events to a sink that the tests read under a mutex. Stdout is captured so
 * that log lines can be counted. The engine must be stopped before the notifier goes, and the
 * notifier must go before the engine object its callback points to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/DeviceChangeNotifier.h"
#include "backends/BackendFactory.h"
#include "backends/audiograph/AudioGraphBackend.h"
#include "engine/AudioEngine.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"
#include "platform/sim/audiograph/SimAudioGraphSystem.h"
#include "support/SimEndpoints.h"
#include "support/WaitFor.h"
#include "support/WireEngine.h"

namespace {

namespace ca = platform::coreaudio;
using namespace std::chrono_literals;
using platform::sim::kHeadphonesId;
using platform::sim::kMicrophoneId;
using platform::sim::kSpeakersId;
using platform::sim::SimWorld;

// The engine on "audiograph" over a private world, with the notifier wired to it as the
// program wires them (callback = NotifyDevicesChanged), created after the engine started.
struct Shell {
  std::shared_ptr<SimWorld> world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::RealTime);
  std::shared_ptr<platform::sim::SimAudioGraphSystem> graphs =
      std::make_shared<platform::sim::SimAudioGraphSystem>(world);
  std::unique_ptr<testsupport::WireEngine> engine;
  std::unique_ptr<DeviceChangeNotifier> notifier;
  std::mutex mutex;
  std::vector<nlohmann::json> events;

  Shell() {
    BackendFactory factory = [this](const std::string& id) -> std::unique_ptr<IAudioBackend> {
      if (id != "audiograph") return nullptr;
      return std::make_unique<AudioGraphBackend>(graphs, world->CoreAudio());
    };
    engine = std::make_unique<testsupport::WireEngine>(nullptr, factory, BuildBackendRegistry());
    // Installed before Start so that events sent during start-up are recorded too. It can run
    // while the test thread reads the list, so both sides take the mutex.
    engine->SetEventSink([this](const nlohmann::json& event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
    });
    engine->Start();
    world->CoreAudio()->InitializeThread();  // as main prepares its thread before the notifier
    // The callback holds a bare pointer to the engine, so the notifier must be destroyed while the
    // engine object still exists.
    notifier =
        std::make_unique<DeviceChangeNotifier>([e = engine.get()] { e->NotifyDevicesChanged(); }, world->CoreAudio());
  }
  ~Shell() {
    // Member order alone would destroy events and mutex before the engine whose sink uses them, so
    // the teardown is explicit: stop the engine, drop the notifier, undo InitializeThread, then
    // free the engine.
    engine->Stop();
    notifier.reset();
    world->CoreAudio()->UninitializeThread();
    engine.reset();
  }

  bool RunningStreamOn(const std::string& id) { return testsupport::RunningStreamOn(*world, id); }
};

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(EngineFollowsDevices, AStreamMovesToTheNewDefaultPlaybackDevice) {
  testing::internal::CaptureStdout();
  std::string log;
  {
    Shell shell;
    StreamRequest request;
    request.playbackDeviceId = kSpeakersId;
    request.captureDeviceId = kMicrophoneId;
    const nlohmann::json reply = shell.engine->OpenAudio(request);
    ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
    ASSERT_TRUE(shell.RunningStreamOn(kSpeakersId));

    shell.world->SetDefaultEndpoint(ca::Direction::Render, kHeadphonesId);
    // The change travels through the notifier to the engine, so the move has to be waited for
    // instead of checked at once.
    EXPECT_TRUE(testsupport::WaitFor([&] { return shell.RunningStreamOn(kHeadphonesId); }));
    EXPECT_FALSE(shell.RunningStreamOn(kSpeakersId));
    EXPECT_TRUE(shell.RunningStreamOn(kMicrophoneId));  // capture came along on its own device

    const nlohmann::json state = shell.engine->GetState();
    EXPECT_EQ(state["playback"]["deviceId"], kHeadphonesId);
    // Locked after GetState has returned, because the sink needs the same mutex while the engine
    // works. Declared after shell, the lock is also released before ~Shell stops the engine.
    std::lock_guard<std::mutex> lock(shell.mutex);
    bool announced = false;
    for (const auto& event : shell.events) {
      if (event.value("event", "") == "state_changed" && event["state"]["playback"].is_object() &&
          event["state"]["playback"].value("deviceId", "") == kHeadphonesId) {
        announced = true;
      }
    }
    EXPECT_TRUE(announced);
  }
  log = testing::internal::GetCapturedStdout();
  // Exactly one match means the change of default caused one logged move, not several. The closing
  // quote and newline keep a longer capture id from matching.
  EXPECT_EQ(Count(log, std::string("INFO  AudioEngine: devices changed -- playback '") + kHeadphonesId +
                           "', capture '" + kMicrophoneId + "'\n"),
            1u)
      << log;
  EXPECT_EQ(
      Count(log, "AudioGraphBackend: device opened at 48000Hz float, 2ch playback, 1ch capture, samplesPerQuantum=480"),
      1u)
      << log;
}

TEST(EngineFollowsDevices, ABurstOfNotificationsCollapsesIntoOneEnginePass) {
  testing::internal::CaptureStdout();
  {
    Shell shell;
    shell.world->FlushNotifications();
    shell.engine->GetState();  // anything the start-up notifications queued has run

    // Keep the engine thread busy inside a device list while the burst arrives.
    shell.graphs->Faults().HoldFindAll();
    // ListAudioDevices does not return while the enumeration is held, so it needs a thread of its
    // own.
    std::thread lister([&] { shell.engine->ListAudioDevices(); });
    ASSERT_TRUE(shell.graphs->Faults().WaitUntilFindAllHeld(5000ms));
    const auto before = shell.graphs->Enumerations();

    // Unplug and replug Headphones five times: twenty notifications, ten of them relevant.
    for (int i = 0; i < 5; ++i) {
      shell.world->InvalidateEndpoint(kHeadphonesId);
      shell.world->RestoreEndpoint(kHeadphonesId);
    }
    // Flushed before the release, so the whole burst reaches the engine while it is still blocked;
    // a notification arriving once the pass had begun could queue another pass.
    shell.world->FlushNotifications();
    shell.graphs->Faults().ReleaseFindAll();
    lister.join();
    shell.engine->GetState();  // queued after the pass, so it answers once the pass is done

    // The held list finished its two enumerations (render was under way, capture follows)
    // and exactly one devices-changed pass enumerated both directions once.
    EXPECT_EQ(shell.graphs->Enumerations() - before, 1u + 2u);
  }
  testing::internal::GetCapturedStdout();
}

TEST(EngineFollowsDevices, UnpluggingAndRepluggingAnEndpointIsAnnouncedWithTheWholeList) {
  testing::internal::CaptureStdout();
  {
    Shell shell;
    shell.world->FlushNotifications();
    shell.engine->GetState();  // the start-up notifications have been handled
    const auto devicesChanged = [&] {
      // Returns copies made under the lock, so the checks can run while the sink appends more
      // events.
      std::lock_guard<std::mutex> lock(shell.mutex);
      std::vector<nlohmann::json> found;
      for (const auto& event : shell.events) {
        if (event.value("event", "") == "devices_changed") found.push_back(event);
      }
      return found;
    };
    ASSERT_TRUE(devicesChanged().empty());  // nothing changed yet, nothing announced

    shell.world->InvalidateEndpoint(kHeadphonesId);
    ASSERT_TRUE(testsupport::WaitFor([&] { return devicesChanged().size() == 1; }));
    const nlohmann::json unplugged = devicesChanged()[0];
    EXPECT_EQ(unplugged.at("backend"), "audiograph");
    // The event carries the full list, equal to what a client gets by asking, and not just the
    // endpoint that changed.
    EXPECT_EQ(unplugged.at("devices"), shell.engine->ListAudioDevices().at("devices"));
    const auto listed = [](const nlohmann::json& event, const std::string& id) {
      for (const auto& device : event.at("devices")) {
        if (device.at("deviceId").get<std::string>() == id) return true;
      }
      return false;
    };
    EXPECT_FALSE(listed(unplugged, kHeadphonesId));
    EXPECT_TRUE(listed(unplugged, kSpeakersId));

    shell.world->RestoreEndpoint(kHeadphonesId);
    // The count runs from the start of the test, so index 0 stays the unplug and index 1 is the
    // replug.
    ASSERT_TRUE(testsupport::WaitFor([&] { return devicesChanged().size() == 2; }, 2000ms));
    EXPECT_TRUE(listed(devicesChanged()[1], kHeadphonesId)) << devicesChanged()[1].dump();
  }
  const std::string log = testing::internal::GetCapturedStdout();
  if (HasFailure()) std::fputs(log.c_str(), stderr);
}

// Has no expectations of its own: it passes if late notifications neither crash nor hang. ~Shell
// then calls Stop a second time, so Stop must be repeatable.
TEST(EngineFollowsDevices, NotificationsAfterTheEngineStoppedAreHarmless) {
  testing::internal::CaptureStdout();
  {
    Shell shell;
    shell.engine->Stop();  // the shutdown order: engine first, the notifier after
    shell.world->SetDefaultEndpoint(ca::Direction::Render, kHeadphonesId);
    shell.world->RemoveEndpoint(kMicrophoneId);
    // Delivers the notifications while the notifier still exists; otherwise its reset could come
    // first and the case would go untested.
    shell.world->FlushNotifications();
    shell.notifier.reset();
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
