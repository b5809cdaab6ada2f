// The virtual world refuses enumerator and endpoint calls from a thread that did not
// prepare itself, as COM refuses a thread outside any apartment.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimApartment.h"
#include "tests/platform/SimTestHelpers.h"

namespace {

using namespace simtest;

// Runs `body` on a fresh thread, which starts unprepared.
void OnNewThread(const std::function<void()>& body) { std::thread(body).join(); }

// Both objects are obtained on the prepared test thread and then handed to unprepared ones, which
// shows that a call is judged by the thread that makes it, not by the thread that created the
// object.
TEST(SimApartment, EnumeratorAndEndpointCallsNeedAPreparedThread) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  auto system = world->CoreAudio();
  // Made on the prepared test thread, used from unprepared ones below.
  std::shared_ptr<DeviceEnumerator> enumerator;
  ASSERT_EQ(system->CreateDeviceEnumerator(&enumerator), kOk);
  std::shared_ptr<Endpoint> speakers;
  ASSERT_EQ(enumerator->GetEndpoint(kSpeakersId, &speakers), kOk);

  OnNewThread([&] {
    std::shared_ptr<DeviceEnumerator> e;
    EXPECT_EQ(system->CreateDeviceEnumerator(&e), kNotInitialized);
    // A refused creation leaves the output pointer null, so a caller that tests the pointer
    // instead of the status also sees the failure.
    EXPECT_EQ(e, nullptr);
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    EXPECT_EQ(enumerator->EnumerateActive(Direction::Render, &endpoints), kNotInitialized);
    std::shared_ptr<Endpoint> endpoint;
    EXPECT_EQ(enumerator->GetDefaultEndpoint(Direction::Render, Role::Console, &endpoint), kNotInitialized);
    EXPECT_EQ(enumerator->GetEndpoint(kSpeakersId, &endpoint), kNotInitialized);
    std::shared_ptr<AudioClient> client;
    // The endpoint was fetched successfully before this thread began, yet activating it here is
    // refused like the enumerator calls.
    EXPECT_EQ(speakers->Activate(&client), kNotInitialized);
    EXPECT_EQ(client, nullptr);
  });

  // Another fresh thread starts with no preparation of its own, so its first InitializeThread
  // returns kOk rather than kFalse.
  OnNewThread([&] {
    EXPECT_EQ(system->InitializeThread(), kOk);
    EXPECT_EQ(system->InitializeThread(), kFalse);  // nested: succeeds, needs its own uninitialise
    std::shared_ptr<DeviceEnumerator> e;
    EXPECT_EQ(system->CreateDeviceEnumerator(&e), kOk);
    std::shared_ptr<AudioClient> client;
    EXPECT_EQ(speakers->Activate(&client), kOk);
    // Two successful initialisations need two calls here: the first takes the depth from 2 to 1
    // and the thread stays prepared, the second takes it to 0 and creation is refused again.
    system->UninitializeThread();
    EXPECT_EQ(system->CreateDeviceEnumerator(&e), kOk) << "still inside the outer preparation";
    system->UninitializeThread();
    EXPECT_EQ(system->CreateDeviceEnumerator(&e), kNotInitialized);
  });
}

TEST(SimApartment, AFailedPreparationLeavesTheThreadUnprepared) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  // The fault is set from the test thread but belongs to the world, so it meets the
  // InitializeThread call made on the new thread.
  world->InjectFault("", SimOp::InitializeThread, kChangedMode);
  OnNewThread([&] {
    // A failed initialisation counts for nothing, so this thread has no UninitializeThread call to
    // balance it.
    EXPECT_EQ(world->CoreAudio()->InitializeThread(), kChangedMode);
    std::shared_ptr<DeviceEnumerator> e;
    EXPECT_EQ(world->CoreAudio()->CreateDeviceEnumerator(&e), kNotInitialized);
  });
}

// The platform's own threads come prepared: a work item and a notification may use the
// enumerator and endpoints.
TEST(SimApartment, WorkQueueAndNotificationThreadsArePrepared) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  auto system = world->CoreAudio();

  // Stores the status it gets on the queue's thread, so that the test thread can check it later.
  struct Probe : AsyncCallback {
    std::shared_ptr<CoreAudioSystem> system;
    // Starts as a failure, so the test cannot pass if Invoke never runs. The listener below does
    // the same.
    Status seen = kFail;
    Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) override {
      *flags = 0;
      *queueId = 0;
      return kOk;
    }
    Status Invoke(AsyncResult&) override {
      std::shared_ptr<DeviceEnumerator> e;
      seen = system->CreateDeviceEnumerator(&e);
      return kOk;
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->system = system;
  WorkQueue& queue = system->GetWorkQueue();
  ASSERT_EQ(queue.Startup(), kOk);
  std::shared_ptr<AsyncResult> result;
  ASSERT_EQ(queue.CreateAsyncResult(probe, &result), kOk);
  std::shared_ptr<Event> event;
  ASSERT_EQ(system->CreateAutoResetEvent(&event), kOk);
  std::uint64_t key = 0;
  // The item waits on the event, so the probe runs after Set below and not at once.
  ASSERT_EQ(queue.PutWaitingWorkItem(event, 0, result, &key), kOk);
  event->Set();
  // Lets the work item finish before `seen` is read, since the probe has no lock.
  world->WaitUntilIdle();
  EXPECT_EQ(probe->seen, kOk);
  EXPECT_EQ(queue.Shutdown(), kOk);

  // Only OnDeviceAdded tries the enumerator; the other callbacks just satisfy the interface.
  struct Listener : NotificationClient {
    std::shared_ptr<CoreAudioSystem> system;
    Status seen = kFail;
    Status OnDeviceStateChanged(const std::string&, std::uint32_t) override { return kOk; }
    Status OnDeviceAdded(const std::string&) override {
      std::shared_ptr<DeviceEnumerator> e;
      seen = system->CreateDeviceEnumerator(&e);
      return kOk;
    }
    Status OnDeviceRemoved(const std::string&) override { return kOk; }
    Status OnDefaultDeviceChanged(Direction, Role, const std::string&) override { return kOk; }
    Status OnPropertyValueChanged(const std::string&, const PropertyKey&) override { return kOk; }
  } listener;
  listener.system = system;
  std::shared_ptr<DeviceEnumerator> enumerator;
  ASSERT_EQ(system->CreateDeviceEnumerator(&enumerator), kOk);
  // The listener is registered by plain pointer to a local, so it has to be unregistered before
  // this scope ends.
  ASSERT_EQ(enumerator->RegisterNotifications(&listener), kOk);
  world->AddEndpoint(RenderEndpoint("r9", "Late"));
  // Delivers the announcement of the new endpoint, which is what calls OnDeviceAdded and sets
  // `seen`.
  world->FlushNotifications();
  EXPECT_EQ(enumerator->UnregisterNotifications(&listener), kOk);
  EXPECT_EQ(listener.seen, kOk);
}

}  // namespace
