/*
 * Checks which device notifications DeviceChangeNotifier turns into a call of its callback, and
 * when it hears them at all. One test calls the notification methods directly on a notifier that
 * could not register; the others let a simulated world raise the notifications. In those, the
 * thread that creates the notifier must be prepared first, and FlushNotifications must run before
 * the count is read. A shared Counter records the calls, and tests that expect silence rely on it
 * staying at zero.
 */
#include "app/devices/DeviceChangeNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"
#include "support/SimEndpoints.h"

namespace {

namespace ca = platform::coreaudio;
using platform::sim::kHeadphonesId;
using platform::sim::kMicrophoneId;
using platform::sim::kSpeakersId;
using platform::sim::SimWorld;

// The calling thread prepared for the audio services for one scope, as main prepares
// its thread before it creates the notifier.
class PreparedThread {
 public:
  // Pairs InitializeThread with UninitializeThread, so the object has to be destroyed on the
  // thread that made it; the tests keep it as a local variable for that reason. It shares
  // ownership of the system, which therefore still exists when the destructor runs.
  explicit PreparedThread(std::shared_ptr<ca::CoreAudioSystem> system) : system_(std::move(system)) {
    EXPECT_TRUE(ca::Succeeded(system_->InitializeThread()));
  }
  ~PreparedThread() { system_->UninitializeThread(); }
  // A copy would uninitialize the thread a second time for a single initialization.
  PreparedThread(const PreparedThread&) = delete;
  PreparedThread& operator=(const PreparedThread&) = delete;

 private:
  std::shared_ptr<ca::CoreAudioSystem> system_;
};

// The callback captures this, so a Counter has to outlive the notifier that holds the callback;
// the tests declare it first. The count is atomic, so it stays correct whichever thread delivers a
// notification.
struct Counter {
  std::atomic<int> calls{0};
  DevicesChangedCallback Callback() {
    return [this] { ++calls; };
  }
};

TEST(DeviceChangeNotifier, ForwardsEndpointChangesAndOnlyConsoleDefaultChanges) {
  struct Case {
    const char* name;
    std::function<void(DeviceChangeNotifier&)> notify;
    int calls;
  };
  // Windows reports a change of the default device separately for each role. Counting the console
  // role alone turns one switch of the default into one callback instead of three, so the
  // multimedia and communications rows expect 0.
  const std::vector<Case> cases = {
      {"state changed", [](auto& n) { n.OnDeviceStateChanged("x", ca::kDeviceStateUnplugged); }, 1},
      {"added", [](auto& n) { n.OnDeviceAdded("x"); }, 1},
      {"removed", [](auto& n) { n.OnDeviceRemoved("x"); }, 1},
      {"default render, console",
       [](auto& n) { n.OnDefaultDeviceChanged(ca::Direction::Render, ca::Role::Console, "x"); }, 1},
      {"default capture, console",
       [](auto& n) { n.OnDefaultDeviceChanged(ca::Direction::Capture, ca::Role::Console, ""); }, 1},
      {"default render, multimedia",
       [](auto& n) { n.OnDefaultDeviceChanged(ca::Direction::Render, ca::Role::Multimedia, "x"); }, 0},
      {"default render, communications",
       [](auto& n) { n.OnDefaultDeviceChanged(ca::Direction::Render, ca::Role::Communications, "x"); }, 0},
      {"default capture, communications",
       [](auto& n) { n.OnDefaultDeviceChanged(ca::Direction::Capture, ca::Role::Communications, "x"); }, 0},
      {"property (name) changed", [](auto& n) { n.OnPropertyValueChanged("x", ca::FriendlyNameKey()); }, 0},
      {"property (format) changed",
       [](auto& n) {
         n.OnPropertyValueChanged("x", {"{f19f064d-082c-4e27-bc73-6882a1bb8e4c}", 0});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    // Not registered anywhere: the methods are exercised as the platform calls them.
    auto world = SimWorld::Create(SimWorld::ClockMode::Manual);
    // With enumerator creation failing, the notifier cannot register, so the direct call made by
    // c.notify is the only thing that can raise the count. World and counter are new for each
    // case, so nothing carries over.
    world->InjectFault("", platform::sim::SimOp::CreateEnumerator, ca::kFail);
    DeviceChangeNotifier notifier(counter.Callback(), world->CoreAudio());
    c.notify(notifier);
    EXPECT_EQ(counter.calls.load(), c.calls);
  }
}

// The steps and removals below repeat this id as a literal, so a change here has to be made there
// too.
platform::sim::SimEndpointConfig UsbHeadset() {
  return testsupport::RenderEndpoint("{0.0.0.00000000}.{usb-headset}", "USB Headset");
}

TEST(DeviceChangeNotifier, ReactsToTheWorldsNotificationsWhileRegistered) {
  auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  Counter counter;
  struct Step {
    const char* what;
    std::function<void()> act;
    int calls;
  };
  // The steps share one world and depend on their order: the headset must exist before it can
  // become the default, and must still be the console default when it is unplugged. Only then does
  // unplugging count 2, one for the state change and one for the console default moving on.
  const std::vector<Step> steps = {
      // Added + state changed (it does not become the default: Speakers already is).
      {"plug in a headset", [&] { world->AddEndpoint(UsbHeadset()); }, 2},
      {"make it the default for every role",
       [&] { world->SetDefaultEndpoint(ca::Direction::Render, "{0.0.0.00000000}.{usb-headset}"); }, 1},
      {"communications default only",
       [&] { world->SetDefaultEndpoint(ca::Direction::Capture, kMicrophoneId, {ca::Role::Communications}); }, 0},
      {"multimedia default only",
       [&] { world->SetDefaultEndpoint(ca::Direction::Render, kHeadphonesId, {ca::Role::Multimedia}); }, 0},
      {"rename an endpoint", [&] { world->UpdateEndpoint(kSpeakersId, [](auto& c) { c.name = "Lautsprecher"; }); }, 0},
      // Unplugging the default: state changed, then the default moves on (console counted once).
      {"unplug the headset", [&] { world->InvalidateEndpoint("{0.0.0.00000000}.{usb-headset}"); }, 2},
  };
  // Declared before the notifier and therefore destroyed after it, so the thread is still prepared
  // while the notifier's destructor runs.
  PreparedThread prepared(world->CoreAudio());
  DeviceChangeNotifier notifier(counter.Callback(), world->CoreAudio());
  ASSERT_TRUE(notifier.IsRegistered());
  // Delivers whatever is still pending from setting up the world, so that it is not charged to the
  // first step.
  world->FlushNotifications();
  counter.calls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step is judged by its own difference, so a wrong count in one does not make the
    // following ones fail as well.
    const int before = counter.calls.load();
    step.act();
    world->FlushNotifications();
    EXPECT_EQ(counter.calls.load() - before, step.calls);
  }
}

TEST(DeviceChangeNotifier, StopsHearingTheWorldWhenDestroyedOrWhenItCouldNotRegister) {
  auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  PreparedThread prepared(world->CoreAudio());
  Counter counter;
  {
    DeviceChangeNotifier notifier(counter.Callback(), world->CoreAudio());
    world->RemoveEndpoint(kHeadphonesId);
    world->FlushNotifications();
    // Shows that this notifier did hear the world while alive; without it, the zero expected after
    // its destruction would prove nothing.
    EXPECT_GT(counter.calls.load(), 0);
  }
  counter.calls = 0;
  world->AddEndpoint(UsbHeadset());  // after the destructor: nobody may be called
  world->FlushNotifications();
  EXPECT_EQ(counter.calls.load(), 0);

  // Injected only now, because the first notifier needed a working enumerator to register.
  world->InjectFault("", platform::sim::SimOp::CreateEnumerator, ca::kOutOfMemory);
  testing::internal::CaptureStdout();
  DeviceChangeNotifier inert(counter.Callback(), world->CoreAudio());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // failures are silent
  EXPECT_FALSE(inert.IsRegistered());
  // Removing an endpoint raised the count for the registered notifier above, so a count of zero
  // here shows that the inert one is not connected.
  world->RemoveEndpoint("{0.0.0.00000000}.{usb-headset}");
  world->FlushNotifications();
  EXPECT_EQ(counter.calls.load(), 0);
}

// The notifier does not prepare its thread itself: made on a thread that skipped the
// preparation it registers nothing (silently), and made on one that did it hears the world.
TEST(DeviceChangeNotifier, HearsNothingWhenItsThreadWasNotPrepared) {
  auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  Counter counter;
  // Held by pointer so that the notifier outlives the thread that creates it and can be examined
  // from the test's thread after the join.
  std::unique_ptr<DeviceChangeNotifier> unprepared;
  // A new thread starts out unprepared, whatever was done earlier on the thread running the tests.
  std::thread([&] {
    testing::internal::CaptureStdout();
    unprepared = std::make_unique<DeviceChangeNotifier>(counter.Callback(), world->CoreAudio());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }).join();
  EXPECT_FALSE(unprepared->IsRegistered());
  world->RemoveEndpoint(kHeadphonesId);
  world->FlushNotifications();
  EXPECT_EQ(counter.calls.load(), 0);

  // The flush runs while the notifier is still alive and registered. The unregistered one still
  // exists too, but it was just shown to stay silent, so the calls counted afterwards come from
  // the notifier made here.
  std::thread([&] {
    PreparedThread prepared(world->CoreAudio());
    DeviceChangeNotifier notifier(counter.Callback(), world->CoreAudio());
    EXPECT_TRUE(notifier.IsRegistered());
    world->AddEndpoint(UsbHeadset());
    world->FlushNotifications();
  }).join();
  EXPECT_GT(counter.calls.load(), 0);
}

TEST(DeviceChangeNotifier, WithoutACallbackNotificationsAreHarmless) {
  auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  PreparedThread prepared(world->CoreAudio());
  DeviceChangeNotifier notifier(DevicesChangedCallback{}, world->CoreAudio());
  // Sends a notification through the world first; the direct call below then checks that the
  // method still returns kOk with an empty callback.
  world->RemoveEndpoint(kHeadphonesId);
  world->FlushNotifications();
  EXPECT_EQ(notifier.OnDeviceAdded("x"), ca::kOk);
}

}  // namespace
