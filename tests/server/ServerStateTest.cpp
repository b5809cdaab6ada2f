// The audio claim and the capture route between racing pages.
#include "server/ServerState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "backends/BackendFactory.h"
#include "engine/AudioEngine.h"

namespace {

// A WebSocket connection that only counts what it is asked to do.
class CountingConnection final : public WsConnection {
 public:
  void SendText(std::shared_ptr<const std::string>) override {}
  void SendCapture(const std::uint8_t*, std::size_t) override {}
  void Close() override { ++closes; }
  std::uint64_t DroppedCaptureMessages() const override { return 0; }
  int closes = 0;
};

std::shared_ptr<AudioConnection> AudioFor(const std::string& session) {
  auto connection = std::make_shared<AudioConnection>();
  connection->session = session;
  connection->ws = std::make_shared<CountingConnection>();
  return connection;
}

class ServerStateTest : public testing::Test {
 protected:
  void SetUp() override { state_.router.Start(io_); }
  void TearDown() override { state_.router.Stop(); }

  // Runs the two bodies at once; fails instead of hanging when one never returns.
  template <class A, class B>
  void RaceBounded(A a, B b, int round) {
    auto first = std::async(std::launch::async, a);
    auto second = std::async(std::launch::async, b);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_EQ(first.wait_until(deadline), std::future_status::ready) << "round " << round;
    ASSERT_EQ(second.wait_until(deadline), std::future_status::ready) << "round " << round;
  }

  boost::asio::io_context io_;  // not run: nothing is captured here
  AudioEngine engine_{nullptr, MakeBackendFactory(), BuildBackendRegistry()};
  ServerState state_{engine_};
};

TEST_F(ServerStateTest, RacingClaimsLeaveCaptureWithTheHolder) {
  auto a = AudioFor("A");
  auto b = AudioFor("B");
  state_.registry.AddControl("A");
  state_.registry.AddControl("B");
  state_.AttachAudio(a);
  state_.AttachAudio(b);
  for (int round = 0; round < 500; ++round) {
    // A to B to A from one side while the other goes B to A to B: the old fault sent the
    // route to the page that had just lost the claim.
    RaceBounded(
        [&] {
          for (const char* s : {"A", "B", "A"}) state_.ClaimAudio(s);
        },
        [&] {
          for (const char* s : {"B", "A", "B"}) state_.ClaimAudio(s);
        },
        round);
    const auto holder = state_.registry.HoldsClaim("A") ? a : b;
    ASSERT_TRUE(state_.registry.HoldsClaim(holder->session));
    ASSERT_EQ(state_.router.ActiveAudio(), holder) << "round " << round;
  }
}

TEST_F(ServerStateTest, ReplacedAndDepartingConnectionsTakeTheRouteWithThem) {
  auto first = AudioFor("A");
  state_.registry.AddControl("A");
  state_.AttachAudio(first);
  state_.ClaimAudio("A");
  EXPECT_EQ(state_.router.ActiveAudio(), first);

  // A newer audio connection of the holder takes the route over while claims race.
  auto second = AudioFor("A");
  state_.registry.AddControl("B");
  for (int round = 0; round < 200; ++round) {
    auto newer = round % 2 ? first : second;
    RaceBounded([&] { state_.AttachAudio(newer); },
                [&] {
                  state_.ClaimAudio("B");
                  state_.ClaimAudio("A");
                },
                round);
    ASSERT_EQ(state_.router.ActiveAudio(), newer) << "round " << round;
  }

  // The closed connection leaves no route behind; the holder's departure ends it too.
  auto current = state_.router.ActiveAudio();
  state_.DetachAudio(current == first ? second : first);  // not the registered one: no change
  EXPECT_EQ(state_.router.ActiveAudio(), current);
  EXPECT_TRUE(state_.ReleaseClaimOnDeparture("A"));
  EXPECT_EQ(state_.router.ActiveAudio(), nullptr);
  EXPECT_FALSE(state_.registry.HoldsClaim("A"));
  EXPECT_FALSE(state_.ReleaseClaimOnDeparture("B"));  // B never held it
}

}  // namespace
