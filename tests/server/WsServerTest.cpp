// The server over real sockets with the real engine on the virtual device world.
#include "server/WsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backends/BackendFactory.h"
#include "engine/AudioEngine.h"
#include "server/TestWsClient.h"

using nlohmann::json;

namespace {

const char* kSpeakers = "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}";

class WsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<AudioEngine>(nullptr, MakeBackendFactory(), BuildBackendRegistry());
    server_ = std::make_unique<WsServer>(io_, 0, *engine_);
    engine_->SetEventSink([this](const json& e) { server_->Broadcast(e); });
    engine_->Start();
    server_->Start();
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    server_->Stop();
    engine_->Stop();
    server_.reset();
    engine_.reset();
  }
  std::string Target(const char* path, const char* session) {
    return std::string(path) + "?session=" + session;
  }
  // Connects a control client and consumes its greeting.
  std::unique_ptr<TestWsClient> Control(const char* session) {
    auto c = std::make_unique<TestWsClient>(port_, Target("/control.ws", session));
    EXPECT_TRUE(c->ok()) << c->response();
    auto first = c->ReceiveJson();
    auto second = c->ReceiveJson();
    EXPECT_TRUE(first && (*first)["event"] == "state_changed");
    EXPECT_TRUE(second && (*second)["event"] == "audio_claim");
    return c;
  }
  json OpenRequest(const char* deviceId) {
    return {{"cmd", "open_audio"}, {"id", 1}, {"sampleRate", 48000},
            {"playback", {{"deviceId", deviceId}, {"channels", 2}}}};
  }

  boost::asio::io_context io_;
  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<WsServer> server_;
  int port_ = 0;
};

TEST_F(WsServerTest, SecondListenerOnTheSamePortFailsToBind) {
  EXPECT_THROW(WsServer(io_, port_, *engine_), boost::system::system_error);
}

TEST_F(WsServerTest, ClaimEventsFollowTheHolderWhileBroadcastsRunConcurrently) {
  auto a = Control("A");
  auto b = Control("B");
  std::atomic<bool> done{false};
  // Engine-style events from another thread must interleave whole with replies.
  std::thread broadcaster([&] {
    while (!done) {
      server_->Broadcast({{"event", "test_tick"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto reply = a->Command(OpenRequest("no-such-device"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "error");  // the claim moves even when the open fails
  auto claimFor = [](TestWsClient& c) -> std::optional<bool> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.ReceiveJson();
      if (!m) return std::nullopt;
      if ((*m)["event"] == "audio_claim") return (*m)["audioClaim"].get<bool>();
    }
    return std::nullopt;
  };
  EXPECT_EQ(claimFor(*a), std::optional<bool>(true));
  EXPECT_EQ(claimFor(*b), std::optional<bool>(false));

  // Holder's last control connection goes: everyone else hears the claim is free.
  a->CloseSocket();
  EXPECT_EQ(claimFor(*b), std::optional<bool>(false));
  done = true;
  broadcaster.join();
}

TEST_F(WsServerTest, SidetoneValidationOrder) {
  auto holder = Control("H");
  holder->Command(OpenRequest("no-such-device"));  // takes the claim
  const std::string shape =
      "Message must be {\"cmd\":\"sidetone\", \"gate\":bool, \"toneHz\":uint16, \"levelPercent\":uint8}.";
  const std::string args = "sidetone requires gate (bool), toneHz (uint16), levelPercent (uint8).";
  struct Case { const char* session; json request; std::string code; std::string message; };
  const Case cases[] = {
      {"H", json{{"cmd", "other"}}, "INVALID_ARGS", shape},
      {"X", json{{"cmd", "other"}}, "INVALID_ARGS", shape},
      {"X", json{{"cmd", "sidetone"}}, "NOT_CLAIMED", "This session does not currently hold the audio claim."},
      {"H", json{{"cmd", "sidetone"}, {"gate", 1}, {"toneHz", 700}, {"levelPercent", 50}}, "INVALID_ARGS", args},
      {"H", json{{"cmd", "sidetone"}, {"gate", true}, {"toneHz", "700"}, {"levelPercent", 50}}, "INVALID_ARGS", args},
      {"H", json{{"cmd", "sidetone"}, {"gate", true}, {"toneHz", -1}, {"levelPercent", 50}}, "INVALID_ARGS",
       "toneHz and levelPercent must not be negative."},
      {"H", json{{"cmd", "sidetone"}, {"gate", true}, {"toneHz", 700}, {"levelPercent", -0.5}}, "INVALID_ARGS",
       "toneHz and levelPercent must not be negative."},
  };
  for (const auto& c : cases) {
    json reply = server_->HandleSidetoneMessage(c.request, c.session);
    EXPECT_EQ(reply["code"], c.code) << c.request;
    EXPECT_EQ(reply["message"], c.message) << c.request;
  }
  json ok = server_->HandleSidetoneMessage(
      {{"cmd", "sidetone"}, {"id", 1}, {"gate", false}, {"toneHz", 70000.7}, {"levelPercent", 150}}, "H");
  EXPECT_EQ(ok, (json{{"cmd", "sidetone"}, {"id", 1}, {"status", "ok"}}));

  // Over the wire: BAD_JSON without cmd/id, binary ignored, second connection replaces the first.
  TestWsClient first(port_, Target("/sidetone.ws", "H"));
  ASSERT_TRUE(first.ok());
  first.SendText("{oops");
  auto bad = first.ReceiveJson();
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["code"], "BAD_JSON");
  EXPECT_FALSE(bad->contains("id"));
  first.SendBinary("x");
  first.SendJson({{"cmd", "sidetone"}, {"id", 2}, {"gate", true}, {"toneHz", 600}, {"levelPercent", 10}});
  auto okReply = first.ReceiveJson();
  ASSERT_TRUE(okReply);
  EXPECT_EQ((*okReply)["id"], 2);
  TestWsClient second(port_, Target("/sidetone.ws", "H"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(first.Receive(std::chrono::milliseconds(2000)));  // closed by the newer one
}

TEST_F(WsServerTest, StopEndsConnectionsInEveryStateAndNewConnectsAreRefused) {
  auto control = Control("S");
  TestWsClient audio(port_, Target("/audio.ws", "S"));
  TestWsClient sidetone(port_, Target("/sidetone.ws", "S"));
  ASSERT_TRUE(audio.ok());
  ASSERT_TRUE(sidetone.ok());
  control->Command(OpenRequest(kSpeakers));
  // A socket that never finishes its HTTP request must not hold up Stop.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::send(idle, "GET /", 5, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  server_->Stop();
  // Pending events may still arrive; the connection must then end.
  auto endsSoon = [](TestWsClient& c) {
    for (int i = 0; i < 1000; ++i) {
      if (!c.Receive(std::chrono::milliseconds(3000))) return true;
    }
    return false;
  };
  EXPECT_TRUE(endsSoon(*control));
  EXPECT_TRUE(endsSoon(audio));
  engine_->Stop();  // no more events towards the server being destroyed
  server_.reset();  // waits for every connection thread
  ::close(idle);
  TestWsClient late(port_, Target("/control.ws", "S"));
  EXPECT_FALSE(late.ok()) << late.response();
  server_ = std::make_unique<WsServer>(io_, 0, *engine_);  // for TearDown
}

}  // namespace
