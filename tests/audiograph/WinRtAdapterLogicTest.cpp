// The platform-neutral parts of the Windows AudioGraph adapter (handler gates, the bounded
// wait for asynchronous operations) and the registry's answer when a system has no audio
// graph. They run here and, cross-built, under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "AudioGraphRig.h"
#include "backends/audiograph/AudioGraphRegistration.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"
#include "platform/sim/audiograph/SimAudioGraphSystem.h"
#include "platform/win32/audiograph/BoundedWait.h"
#include "platform/win32/audiograph/HandlerGate.h"

namespace {

using namespace std::chrono_literals;
using platform::win32::AsyncState;
using platform::win32::GatePass;
using platform::win32::HandlerGate;
using platform::win32::WaitBounded;
using platform::win32::WaitOutcome;

// ---------------------------------------------------------------- handler gate

TEST(HandlerGate, CloseWaitsForTheRunningCallAndRefusesLaterOnes) {
  HandlerGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread handler([&] {
    GatePass pass(gate);
    ASSERT_TRUE(pass);
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();

  auto closing = std::async(std::launch::async, [&] { gate.Close(); });
  // The call inside holds Close back...
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  // ...and no new call gets in while Close waits.
  EXPECT_FALSE(GatePass(gate));
  release.set_value();
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  handler.join();

  EXPECT_FALSE(GatePass(gate));
  gate.Open();
  EXPECT_TRUE(GatePass(gate));
}

// A handler thread hammering the gate while another thread closes it: once Close has
// returned, no call may start or still be running.
TEST(HandlerGate, NoCallRunsAfterCloseReturns) {
  for (int round = 0; round < 20; ++round) {
    HandlerGate gate;
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> stop{false};
    std::atomic<int> callsAfterClose{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> handlers;
    for (int t = 0; t < 2; ++t) {
      handlers.emplace_back([&] {
        while (!stop.load()) {
          GatePass pass(gate);
          if (!pass) continue;
          if (closeReturned.load()) callsAfterClose.fetch_add(1);
          calls.fetch_add(1);
          std::this_thread::sleep_for(20us);
          if (closeReturned.load()) callsAfterClose.fetch_add(1);
        }
      });
    }
    while (calls.load() < 10) std::this_thread::yield();
    gate.Close();
    closeReturned.store(true);
    std::this_thread::sleep_for(2ms);
    stop.store(true);
    for (auto& t : handlers) t.join();
    EXPECT_EQ(callsAfterClose.load(), 0) << "round " << round;
  }
}

// ---------------------------------------------------------------- bounded wait

struct WaitCase {
  const char* name;
  int startedPolls;  // polls answering Started before the final state
  AsyncState finalState;
  std::chrono::milliseconds limit;
  WaitOutcome expected;
};

class BoundedWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BoundedWaitTest, ReportsHowTheOperationEnded) {
  const WaitCase& c = GetParam();
  int polls = 0;
  const auto start = std::chrono::steady_clock::now();
  const WaitOutcome outcome =
      WaitBounded([&] { return polls++ < c.startedPolls ? AsyncState::Started : c.finalState; }, c.limit);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome, c.expected);
  if (c.expected == WaitOutcome::TimedOut) {
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 500ms);
  } else {
    EXPECT_EQ(polls, c.startedPolls + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, BoundedWaitTest,
    ::testing::Values(WaitCase{"CompletesAfterPolls", 5, AsyncState::Completed, 2000ms, WaitOutcome::Completed},
                      WaitCase{"FailedOperation", 2, AsyncState::Error, 2000ms, WaitOutcome::Error},
                      WaitCase{"CancelledOperation", 0, AsyncState::Canceled, 2000ms, WaitOutcome::Canceled},
                      // A finished operation is seen even with no time left.
                      WaitCase{"ZeroLimitStillPollsOnce", 0, AsyncState::Completed, 0ms, WaitOutcome::Completed},
                      WaitCase{"NeverCompletes", 1 << 30, AsyncState::Completed, 150ms, WaitOutcome::TimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- registry without an audio graph

class MissingAudioGraph : public platform::sim::SimAudioGraphSystem {
 public:
  using SimAudioGraphSystem::SimAudioGraphSystem;
  std::string UnavailableReason() override { return reason; }
  std::string reason;
};

TEST(AudioGraphRegistry, SystemWithoutAudioGraphGetsNoBackendAndSaysWhy) {
  auto world = platform::sim::CreateDefaultWorld(platform::sim::SimWorld::ClockMode::Manual);
  auto graphs = std::make_shared<MissingAudioGraph>(world);
  graphs->reason = "Windows.Media.Audio.AudioGraph is not available: Class not registered (hr=0x80040154)";
  BackendBuild backend;
  const auto lines =
      audiograph_test::LogLines([&] { backend = CreateAudioGraphBackend("audiograph", graphs, world->CoreAudio()); });
  EXPECT_EQ(backend, nullptr);
  // The user's words go with the missing backend; the system's details only to the log.
  EXPECT_EQ(backend.whyNot, "AudioGraph is not available on this system");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN  AudioGraphBackend: AudioGraph is not available on this system: Windows.Media.Audio."
                       "AudioGraph is not available: Class not registered (hr=0x80040154)"});

  graphs->reason.clear();
  EXPECT_NE(CreateAudioGraphBackend("audiograph", graphs, world->CoreAudio()), nullptr);
  EXPECT_EQ(CreateAudioGraphBackend("wasapi_shared", graphs, world->CoreAudio()), nullptr);
}

}  // namespace
