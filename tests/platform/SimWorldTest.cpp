/*
 * Checks the virtual audio world as a caller sees it: its endpoints and formats, its notifications
 * and its behaviour in real time. The tests on a manual clock compare exact values and exact
 * sequences of notification lines, which they flush before reading. The real-time tests run
 * streams against the steady clock, inject a delay into the world and then compare the world's own
 * period and underrun counts with the time that passed. Their limits leave room for a busy
 * machine, and their clients run on a plain thread or on the world's work queue through
 * QueueClient.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/DefaultWorld.h"
#include "tests/platform/SimTestHelpers.h"

namespace {

using namespace simtest;
using std::chrono::milliseconds;

struct Listed {
  std::string id;
  std::string name;
};

// Keeps the order of the enumeration, which the default world test relies on when it checks ids by
// index.
std::vector<Listed> List(SimWorld& world, Direction direction) {
  std::shared_ptr<DeviceEnumerator> enumerator;
  EXPECT_EQ(world.CoreAudio()->CreateDeviceEnumerator(&enumerator), kOk);
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  EXPECT_EQ(enumerator->EnumerateActive(direction, &endpoints), kOk);
  std::vector<Listed> out;
  for (auto& e : endpoints) {
    Listed l;
    EXPECT_EQ(e->GetId(&l.id), kOk);
    EXPECT_EQ(e->GetFriendlyName(&l.name), kOk);
    out.push_back(l);
  }
  return out;
}

// Having no default for the role is an ordinary outcome here and gives an empty id instead of a
// test failure.
std::string DefaultId(SimWorld& world, Direction direction, Role role = Role::Console) {
  std::shared_ptr<DeviceEnumerator> enumerator;
  EXPECT_EQ(world.CoreAudio()->CreateDeviceEnumerator(&enumerator), kOk);
  std::shared_ptr<Endpoint> endpoint;
  if (Failed(enumerator->GetDefaultEndpoint(direction, role, &endpoint))) return "";
  std::string id;
  EXPECT_EQ(endpoint->GetId(&id), kOk);
  return id;
}

TEST(DefaultWorld, HasTheFourVirtualEndpointsWithStableIds) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  const auto render = List(*world, Direction::Render);
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0].id, "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}");
  EXPECT_EQ(render[0].name, "Speakers (Virtual)");
  EXPECT_EQ(render[1].id, "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000002}");
  EXPECT_EQ(render[1].name, "Headphones (Virtual)");
  const auto capture = List(*world, Direction::Capture);
  ASSERT_EQ(capture.size(), 2u);
  EXPECT_EQ(capture[0].id, "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000003}");
  EXPECT_EQ(capture[0].name, "Microphone (Virtual)");
  EXPECT_EQ(capture[1].id, "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000004}");
  EXPECT_EQ(capture[1].name, "Speakers Loopback (Virtual)");
  EXPECT_EQ(DefaultId(*world, Direction::Render), kSpeakersId);
  EXPECT_EQ(DefaultId(*world, Direction::Capture), kMicrophoneId);
}

TEST(DefaultWorld, EndpointsHaveTheirFormatsAndPeriods) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
  struct Expect {
    const char* id;
    std::uint32_t mixRate;
    std::uint16_t mixChannels;
    bool lowLatency;
    WaveFormat acceptedExclusive;
    WaveFormat refusedExclusive;
  };
  // Each row pairs one exclusive format the endpoint takes with one it refuses, so an endpoint
  // that accepted or refused everything would fail.
  const Expect table[] = {
      {kSpeakersId, 48000, 2, true, MakePcmFormat(96000, 1, 16), MakeExtensibleFormat(88200, 2, 32, 32, true)},
      {kHeadphonesId, 44100, 2, false, MakeFloatFormat(48000, 2), MakeExtensibleFormat(48000, 2, 32, 24, false)},
      {kMicrophoneId, 48000, 1, true, MakeExtensibleFormat(44100, 1, 32, 24, false), MakeFloatFormat(48000, 2)},
      {kSpeakersLoopbackId, 48000, 2, true, MakeExtensibleFormat(96000, 2, 32, 24, false), MakePcmFormat(48000, 2, 16)},
  };
  for (const auto& e : table) {
    auto client = ActivateClient(*world, e.id);
    WaveFormat mix;
    ASSERT_EQ(client->GetMixFormat(&mix), kOk);
    EXPECT_EQ(mix, MakeExtensibleFormat(e.mixRate, e.mixChannels, 32, 32, true)) << e.id;
    std::int64_t def = 0, min = 0;
    ASSERT_EQ(client->GetDevicePeriod(&def, &min), kOk);
    // Periods are in units of 100 ns: 100000 is 10 ms by default and 30000 is a minimum of 3 ms.
    EXPECT_EQ(def, 100000) << e.id;
    EXPECT_EQ(min, 30000) << e.id;
    EXPECT_EQ(client->HasLowLatency(), e.lowLatency) << e.id;
    EXPECT_EQ(client->IsFormatSupported(ShareMode::Exclusive, e.acceptedExclusive), kOk) << e.id;
    EXPECT_EQ(client->IsFormatSupported(ShareMode::Exclusive, e.refusedExclusive), kAudClntUnsupportedFormat) << e.id;
  }
}

TEST(DefaultWorld, ProcessWorldIsSharedAndServesTheDefaultSystem) {
  // Two calls have to give the same object, because separate worlds in one process would not share
  // their endpoints and streams.
  EXPECT_EQ(DefaultWorld().get(), DefaultWorld().get());
  auto system = DefaultCoreAudioSystem();
  std::shared_ptr<DeviceEnumerator> enumerator;
  ASSERT_EQ(system->CreateDeviceEnumerator(&enumerator), kOk);
  std::shared_ptr<Endpoint> endpoint;
  EXPECT_EQ(enumerator->GetEndpoint(kSpeakersLoopbackId, &endpoint), kOk);
  EXPECT_EQ(enumerator->GetEndpoint("{0.0.0.00000000}.{nope}", &endpoint), kNotFound);
}

// Starts with two render endpoints, of which r1, added first, is the default. Tests change the
// world and compare the lines that Flushed returns, so each comparison covers only what happened
// since the last one.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world->AddEndpoint(RenderEndpoint("r1", "First"));
    world->AddEndpoint(RenderEndpoint("r2", "Second"));
    // Flushed before the recorder is registered, so the announcements of r1 and r2 do not show up
    // in the first comparison of a test.
    world->FlushNotifications();
    ASSERT_EQ(world->CoreAudio()->CreateDeviceEnumerator(&enumerator), kOk);
    ASSERT_EQ(enumerator->RegisterNotifications(&recorder), kOk);
  }
  // The world was given a plain pointer to the recorder, which must be withdrawn before the
  // fixture's members are destroyed.
  void TearDown() override { enumerator->UnregisterNotifications(&recorder); }
  std::vector<std::string> Flushed() {
    world->FlushNotifications();
    return recorder.Take();
  }

  std::shared_ptr<SimWorld> world = SimWorld::Create(SimWorld::ClockMode::Manual);
  std::shared_ptr<DeviceEnumerator> enumerator;
  RecordingNotificationClient recorder;
};

TEST_F(NotificationTest, DefaultChangesNameEachRole) {
  // With a role list only those roles move. The call below without a list moves all three,
  // announced in the order 0, 1, 2.
  world->SetDefaultEndpoint(Direction::Render, "r2", {Role::Communications});
  EXPECT_EQ(Flushed(), std::vector<std::string>{"default render 2 r2"});
  EXPECT_EQ(DefaultId(*world, Direction::Render), "r1") << "the console default did not move";
  world->SetDefaultEndpoint(Direction::Render, "r2");
  EXPECT_EQ(Flushed(), (std::vector<std::string>{"default render 0 r2", "default render 1 r2", "default render 2 r2"}));
  EXPECT_EQ(DefaultId(*world, Direction::Render), "r2");
}

TEST_F(NotificationTest, UnplugMovesTheDefaultAndRemovalForgetsTheEndpoint) {
  // An unplugged endpoint stays known and can come back, but it drops out of the active list and
  // hands its default roles to r2. The state line comes before the default lines.
  world->InvalidateEndpoint("r1");
  EXPECT_EQ(Flushed(), (std::vector<std::string>{"state r1 8", "default render 0 r2", "default render 1 r2",
                                                 "default render 2 r2"}));
  EXPECT_EQ(List(*world, Direction::Render).size(), 1u);
  // Coming back announces only the state: r1 does not take the default away from r2, which is why
  // removing r2 below still moves all three roles.
  world->RestoreEndpoint("r1");
  EXPECT_EQ(Flushed(), std::vector<std::string>{"state r1 1"});
  world->RemoveEndpoint("r2");
  EXPECT_EQ(Flushed(), (std::vector<std::string>{"state r2 4", "removed r2", "default render 0 r1",
                                                 "default render 1 r1", "default render 2 r1"}));
  std::shared_ptr<Endpoint> endpoint;
  EXPECT_EQ(enumerator->GetEndpoint("r2", &endpoint), kNotFound);
}

TEST_F(NotificationTest, AddAndRenameAreAnnounced) {
  // The first capture endpoint becomes the default for all three roles, so adding it yields five
  // lines.
  world->AddEndpoint(CaptureEndpoint("c1", "Mic"));
  EXPECT_EQ(Flushed(), (std::vector<std::string>{"added c1", "state c1 1", "default capture 0 c1",
                                                 "default capture 1 c1", "default capture 2 c1"}));
  world->UpdateEndpoint("r1", [](SimEndpointConfig& c) { c.name = "Renamed"; });
  EXPECT_EQ(Flushed(), std::vector<std::string>{"property r1 {a45c254e-df1c-4efd-8020-67d146a850e0},14"});
  // A change that touches no announced property is applied silently.
  world->UpdateEndpoint("r1", [](SimEndpointConfig& c) { c.inUse = true; });
  EXPECT_TRUE(Flushed().empty());
  // Ids are unique within a world, and adding one that is taken throws instead of replacing the
  // endpoint.
  EXPECT_THROW(world->AddEndpoint(RenderEndpoint("r1", "Again")), std::invalid_argument);
}

TEST_F(NotificationTest, UnregisteredClientHearsNothingMore) {
  ASSERT_EQ(enumerator->UnregisterNotifications(&recorder), kOk);
  world->InvalidateEndpoint("r1");
  EXPECT_TRUE(Flushed().empty());
  // A second unregistration reports kNotFound rather than success. The recorder is then registered
  // again, which shows that leaving is not final.
  EXPECT_EQ(enumerator->UnregisterNotifications(&recorder), kNotFound);
  ASSERT_EQ(enumerator->RegisterNotifications(&recorder), kOk);
}

TEST(RealTimeClock, StreamsTickOnTheirOwnThreads) {
  auto world = CreateDefaultWorld(SimWorld::ClockMode::RealTime);
  SharedStream speakers = OpenShared(*world, kSpeakersId);
  SharedStream mic = OpenShared(*world, kMicrophoneId);
  std::shared_ptr<RenderService> render;
  ASSERT_EQ(speakers.client->GetRenderService(&render), kOk);
  std::shared_ptr<CaptureService> capture;
  ASSERT_EQ(mic.client->GetCaptureService(&capture), kOk);
  ASSERT_EQ(speakers.client->Start(), kOk);
  ASSERT_EQ(mic.client->Start(), kOk);
  const auto start = std::chrono::steady_clock::now();
  std::size_t captured = 0;
  for (int events = 0; events < 10; ++events) {
    // The generous timeout only ends a stream that has stalled; normally the wait lasts about one
    // 10 ms period.
    ASSERT_TRUE(speakers.event->Wait(milliseconds(2000)));
    std::uint32_t padding = 0;
    ASSERT_EQ(speakers.client->GetCurrentPadding(&padding), kOk);
    if (padding < speakers.bufferFrames) {
      // Only the free part of the buffer may be requested. With 480 frames of buffer and none
      // pending, this writes 960 samples for 2 channels.
      WriteFloats(*render, std::vector<float>((speakers.bufferFrames - padding) * 2u, 0.125f), 2);
    }
    // The microphone is mono, so samples and frames are the same number here.
    captured += ReadAllFloats(*capture, 1).size();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten periods nominally take 100 ms. The limit is 80 ms, and the counts below ask for 9 periods,
  // or 4320 frames, to leave room at the edges.
  EXPECT_GE(elapsed, milliseconds(80)) << "ten 10 ms periods cannot pass much faster than real time";
  EXPECT_GT(captured, 0u);
  EXPECT_GE(world->Streams(kSpeakersId)[0].periodsElapsed, 9u);
  speakers.client->Stop();
  mic.client->Stop();
  const auto played = world->PlayedAudio(kSpeakersId);
  EXPECT_GE(played.totalFrames, 9u * 480u);
}

// A render client that answers each event from the world's work queue, as the audio
// backends do: it fills the buffer and puts its item back.
class QueueClient : public AsyncCallback, public std::enable_shared_from_this<QueueClient> {
 public:
  // The world and the stream are held by reference, so both must outlive this object and any work
  // item still queued for it.
  QueueClient(SimWorld& world, SharedStream& stream, std::shared_ptr<RenderService> render)
      : world_(world), stream_(stream), render_(std::move(render)) {}
  Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) override {
    *flags = 0;
    *queueId = 0;
    return kOk;
  }
  Status Invoke(AsyncResult&) override {
    FillRoom(*stream_.client, *render_, stream_.bufferFrames);
    // A waiting item serves one event, so it has to be put back or the client would fall silent
    // after its first period. This comes after the fill, so the next event finds the buffer
    // already served.
    Arm();
    return kOk;
  }
  void Arm() {
    // Made on first use, because shared_from_this works only once a shared_ptr owns the object and
    // so cannot be called in the constructor. Later calls reuse the same result.
    if (!result_) world_.WorkQueue().CreateAsyncResult(shared_from_this(), &result_);
    // The key is dropped because this client does not cancel a single item; shutting the queue
    // down ends the wait.
    std::uint64_t key = 0;
    world_.WorkQueue().PutWaitingWorkItem(stream_.event, 0, result_, &key);
  }
  // Static so that the thread client and the filling before Start can use it too. It gives up
  // quietly when there is no room or a call fails, and the caller simply tries again at the next
  // event.
  static void FillRoom(AudioClient& client, RenderService& render, std::uint32_t bufferFrames) {
    std::uint32_t padding = 0;
    // The check for a full buffer also keeps the unsigned subtraction below from wrapping round.
    if (client.GetCurrentPadding(&padding) != kOk || padding >= bufferFrames) return;
    const std::uint32_t room = bufferFrames - padding;
    std::uint8_t* data = nullptr;
    if (render.GetBuffer(room, &data) != kOk) return;
    // A constant, nonzero level makes silence easy to find later. 0.125 is exact in binary
    // floating point, so the loopback test can compare samples with it directly.
    const std::vector<float> audio(room * 2u, 0.125f);
    std::memcpy(data, audio.data(), audio.size() * sizeof(float));
    render.ReleaseBuffer(room, 0);
  }

  void Release() { result_.reset(); }  // the result holds this callback

 private:
  SimWorld& world_;
  SharedStream& stream_;
  std::shared_ptr<RenderService> render_;
  // This object and the result own each other once Arm has run, so neither is freed until Release
  // breaks the circle.
  std::shared_ptr<AsyncResult> result_;
};

// Once, the world's clock thread wakes 45 ms late (four more 10 ms periods due by then)
// or its work queue starts the client's item 25 ms late. A device's clock is never late
// and a real audio work queue starts items at once: a client that answers each event
// promptly must not lose a period to the world's lateness, and a client that does not
// answer must not hold the device's time back.
TEST(RealTimeClock, TheWorldsOwnLatenessCostsNoPeriodAndTheDeviceKeepsItsTime) {
  // Thread waits on the event itself, Queue answers through a work item, and Idle writes nothing
  // after the first fill.
  enum class Client { Thread, Queue, Idle };
  struct Case {
    const char* name;
    Client client;
    SimOp late;
    milliseconds delay;
  };
  const Case cases[] = {
      {"thread client, late clock", Client::Thread, SimOp::ClockTick, milliseconds(45)},
      {"queue client, late clock", Client::Queue, SimOp::ClockTick, milliseconds(45)},
      {"queue client, late worker", Client::Queue, SimOp::WorkItemStart, milliseconds(25)},
      {"idle client, late clock", Client::Idle, SimOp::ClockTick, milliseconds(45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = CreateDefaultWorld(SimWorld::ClockMode::RealTime);
    SharedStream speakers = OpenShared(*world, kSpeakersId);  // one 10 ms period of buffer
    ASSERT_EQ(speakers.bufferFrames, 480u);
    std::shared_ptr<RenderService> render;
    ASSERT_EQ(speakers.client->GetRenderService(&render), kOk);
    // The first period is filled before Start, so it has audio even if the client's first answer
    // is still to come.
    QueueClient::FillRoom(*speakers.client, *render, speakers.bufferFrames);

    std::atomic<bool> stop{false};
    std::thread thread;
    if (c.client == Client::Thread) {
      thread = std::thread([&] {
        while (!stop.load()) {
          // The short timeout lets the loop notice `stop` even when no more events arrive.
          if (speakers.event->Wait(milliseconds(20))) QueueClient::FillRoom(*speakers.client, *render, 480);
        }
      });
    }
    ASSERT_EQ(world->WorkQueue().Startup(), kOk);
    auto queueClient = std::make_shared<QueueClient>(*world, speakers, render);
    if (c.client == Client::Queue) queueClient->Arm();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(speakers.client->Start(), kOk);
    // Puts the delay about halfway between two 10 ms boundaries, at 55 ms, once the stream is
    // running steadily.
    std::this_thread::sleep_for(milliseconds(55));
    // A clock delay is aimed at the speakers, while a work item belongs to the queue and names no
    // endpoint.
    const std::string id = c.late == SimOp::ClockTick ? kSpeakersId : "";
    world->InjectDelay(id, c.late, c.delay);
    // Long enough for the delay of at most 45 ms to pass and the clock to make up the missed
    // periods.
    std::this_thread::sleep_for(milliseconds(200));
    // The counts are read before the elapsed time, and `start` was taken before Start. Both widen
    // the measured time, so a correct clock cannot appear to be ahead of it.
    const SimStreamInfo info = world->Streams(kSpeakersId)[0];
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The device keeps its own time: its clock catches up with every period due as soon as
    // it runs (on a busy machine its thread may be behind at any one moment).
    bool caughtUp = false;
    // Polls for about 3 s at most, and accepts being two periods behind. At 307 ms, 30 periods are
    // due and 28 are enough.
    for (int i = 0; i < 600 && !caughtUp; ++i) {
      const auto dueNow = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start) / milliseconds(10));
      caughtUp = world->Streams(kSpeakersId)[0].periodsElapsed + 2 >= dueNow;
      if (!caughtUp) std::this_thread::sleep_for(milliseconds(5));
    }
    stop = true;
    // The thread uses the stream and `render` by reference, so it has to end before they are torn
    // down.
    if (thread.joinable()) thread.join();
    speakers.client->Stop();
    world->WorkQueue().Shutdown();  // drops the waiting item
    // An Invoke still running would use `result_` in Arm, so the queue has to be idle before
    // Release clears it.
    world->WorkQueue().WaitUntilIdle();
    queueClient->Release();

    // The division drops the unfinished period: 255 ms make 25 periods due.
    const auto due = static_cast<std::uint64_t>(elapsed / milliseconds(10));
    EXPECT_TRUE(caughtUp) << "the device fell behind its own time";
    EXPECT_LE(info.periodsElapsed, due);
    if (c.client == Client::Idle) {
      // Only the first fill was ever played, so every later period is a full underrun: 25 periods
      // give 24 * 480 = 11520 frames.
      EXPECT_EQ(info.underrunFrames, (info.periodsElapsed - 1) * 480u);
    } else {
      // Only a client that was itself more than a period late may lose periods: its own, and
      // the next one, which the world does not wait for (it takes a client that missed an
      // event for an idle one). On a busy machine the test's own client thread can be that
      // late; the world's lateness never costs a period.
      EXPECT_LE(info.underrunFrames, info.lateClientPeriods * 2u * 480u)
          << "a period was lost although the client wrote within a period of its event";
    }
  }
}

// The loopback hears what the speakers play in the same device periods. When the world's
// render clock runs late (its clock thread wakes late, or it waits for a client whose work
// item the queue starts late), the loopback's own clock must not overtake it and hear
// silence the speakers never played: that turns into a gap in what a client records.
TEST(RealTimeClock, LoopbackWaitsForALateRenderClockInsteadOfHearingSilence) {
  struct Case {
    const char* name;
    SimOp late;
    milliseconds delay;
  };
  const Case cases[] = {
      {"late speakers clock", SimOp::ClockTick, milliseconds(45)},
      {"late work item", SimOp::WorkItemStart, milliseconds(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = CreateDefaultWorld(SimWorld::ClockMode::RealTime);
    SharedStream speakers = OpenShared(*world, kSpeakersId);
    SharedStream loopback = OpenShared(*world, kSpeakersLoopbackId);
    std::shared_ptr<RenderService> render;
    ASSERT_EQ(speakers.client->GetRenderService(&render), kOk);
    std::shared_ptr<CaptureService> capture;
    ASSERT_EQ(loopback.client->GetCaptureService(&capture), kOk);
    QueueClient::FillRoom(*speakers.client, *render, speakers.bufferFrames);
    ASSERT_EQ(world->WorkQueue().Startup(), kOk);
    auto queueClient = std::make_shared<QueueClient>(*world, speakers, render);
    queueClient->Arm();

    std::atomic<bool> stop{false};
    // Written only by the reader and looked at only after join, so it needs no lock.
    std::vector<float> heard;
    std::thread reader([&] {
      while (!stop.load()) {
        if (loopback.event->Wait(milliseconds(20))) {
          const auto samples = ReadAllFloats(*capture, 2);
          heard.insert(heard.end(), samples.begin(), samples.end());
        }
      }
    });
    // The loopback starts first so that it is already listening when the speakers begin. What it
    // records may therefore open with silence, which is skipped below.
    ASSERT_EQ(loopback.client->Start(), kOk);
    ASSERT_EQ(speakers.client->Start(), kOk);
    std::this_thread::sleep_for(milliseconds(100));
    world->InjectDelay(c.late == SimOp::ClockTick ? kSpeakersId : "", c.late, c.delay);
    std::this_thread::sleep_for(milliseconds(200));
    stop = true;
    // The reader ends before the speakers' counts are taken, so those counts cover at least the
    // time in which `heard` was filled.
    reader.join();
    const SimStreamInfo played = world->Streams(kSpeakersId)[0];
    loopback.client->Stop();
    speakers.client->Stop();
    world->WorkQueue().Shutdown();
    world->WorkQueue().WaitUntilIdle();
    queueClient->Release();

    // Counting starts at the first nonzero sample, since silence from before the speakers began
    // says nothing about the two clocks.
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, heard.end()) << "the loopback heard the speakers";
    const auto firstIndex = static_cast<std::size_t>(first - heard.begin());
    // 0.2 s of stereo at 48000 Hz is 19200 samples. Without this minimum, a very short recording
    // could pass with hardly anything checked.
    ASSERT_GT(heard.size() - firstIndex, 2u * 48000u * 2u / 10u) << "at least 0.2 s heard";
    std::size_t silent = 0;
    // Adds 1 for each sample that differs from the written level, so a wrong value counts as well
    // as a zero.
    for (std::size_t i = firstIndex; i < heard.size(); ++i) silent += heard[i] != 0.125f;
    // Silence the speakers really played (their client itself late on a busy machine) is
    // heard as such; any other silence is the loopback running ahead of them.
    EXPECT_LE(silent, played.underrunFrames * 2u)
        << "samples of silence among " << heard.size() - firstIndex << " heard";
  }
}

}  // namespace
