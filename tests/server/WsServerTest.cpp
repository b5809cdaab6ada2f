// The server over real sockets with the real engine on the virtual device world.
#include "server/WsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "backends/BackendFactory.h"
#include "base/Version.h"
#include "engine/AudioEngine.h"
#include "server/TestWsClient.h"
#include "support/ScriptedBackend.h"

using nlohmann::json;

namespace {

const char* kSpeakers = "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}";

class WsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<AudioEngine>(nullptr, MakeBackendFactory(), BuildBackendRegistry());
    server_ = std::make_unique<WsServer>(0, *engine_);
    engine_->SetEventSink([this](const EngineEvent& e) { server_->Broadcast(e); });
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
  std::string Target(const char* path, const char* session) { return std::string(path) + "?session=" + session; }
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
    return {{"cmd", "open_audio"},
            {"id", 1},
            {"sampleRate", 48000},
            {"playback", {{"deviceId", deviceId}, {"channels", 2}}}};
  }

  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<WsServer> server_;
  int port_ = 0;
};

TEST_F(WsServerTest, SecondListenerOnTheSamePortFailsToBind) {
  EXPECT_THROW(WsServer(port_, *engine_), boost::system::system_error);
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
  struct Case {
    const char* session;
    json request;
    std::string code;
    std::string message;
  };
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

// A masked client frame whose header claims `length` bytes; only `payload` follows.
std::string RawFrame(std::uint8_t first, std::uint64_t length, const std::string& payload = "") {
  std::string f(1, static_cast<char>(first));
  if (length < 126) {
    f.push_back(static_cast<char>(0x80 | length));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  const char mask[4] = {0x21, 0x43, 0x65, 0x07};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST_F(WsServerTest, AbusiveFramesEndOnlyTheirOwnConnectionWithTheRightCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    int closeCode;
  };
  const Case cases[] = {
      {"fragment then a continuation of 2^64-1 bytes", RawFrame(0x01, 1, "a") + RawFrame(0x80, ~0ull), 1002},
      {"64-bit length with the top bit set", RawFrame(0x82, 1ull << 63), 1002},
      {"message over 16 MiB", RawFrame(0x82, 17ull << 20), 1009},
      {"fragments adding up to over 16 MiB",
       RawFrame(0x02, 9ull << 20, std::string(9u << 20, 'x')) + RawFrame(0x80, 8ull << 20), 1009},
      {"text that is not UTF-8", RawFrame(0x81, 2, "\xC3\x28"), 1007},
  };
  auto bystander = Control("bystander");
  for (const char* path : {"/control.ws", "/audio.ws", "/sidetone.ws"}) {
    for (const auto& c : cases) {
      TestWsClient abuser(port_, Target(path, "abuser"));
      ASSERT_TRUE(abuser.ok());
      abuser.SendRaw(c.bytes);
      while (abuser.Receive(std::chrono::milliseconds(5000))) {
      }
      EXPECT_EQ(abuser.closeCode(), c.closeCode) << path << ": " << c.name;
      auto reply = bystander->Command({{"cmd", "get_version"}, {"id", 9}});
      ASSERT_TRUE(reply) << path << ": " << c.name;
      EXPECT_EQ((*reply)["version"], kTarvioVersion);
    }
  }
  // A ping is answered and the connection stays usable.
  bystander->SendRaw(RawFrame(0x89, 4, "ping"));
  std::optional<std::pair<int, std::string>> pong;
  do {
    pong = bystander->Receive();
  } while (pong && pong->first != 0xA);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->second, "ping");
}

TEST_F(WsServerTest, AControlPeerThatStopsReadingIsDisconnectedWhileOthersAreServed) {
  auto frozen = Control("frozen");  // never reads again
  auto active = Control("active");
  // Far more than the socket buffers and the 4 MiB queue bound can hold together.
  const json big = {{"event", "test_bulk"}, {"data", std::string(256 * 1024, 'x')}};
  constexpr int kEvents = 64;
  for (int i = 0; i < kEvents; ++i) {
    server_->Broadcast(big);  // only queues: a sender that waited on the frozen peer would hang here
    if (i % 8 == 0) {
      auto reply = active->Command({{"cmd", "get_version"}, {"id", i}});
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["id"], i);
    }
  }
  int received = 0;
  while (auto m = frozen->Receive(std::chrono::milliseconds(5000))) ++received;
  EXPECT_LT(received, kEvents + 2);  // the rest was never sent: the connection was closed
  // The reader that kept up got every event, whole.
  int bulk = 0;
  while (bulk < kEvents) {
    auto m = active->ReceiveJson();
    ASSERT_TRUE(m);
    if ((*m)["event"] == "test_bulk") {
      ++bulk;
      EXPECT_EQ((*m)["data"].get<std::string>().size(), 256u * 1024);
    }
  }
}

TEST_F(WsServerTest, DeeplyNestedMessagesAreRefusedAsBadJson) {
  auto nested = [](int depth) {
    return "{\"cmd\":\"get_version\",\"id\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Deep enough to overflow a stack if the id were copied into the reply.
  const std::string deep = nested(100000);
  for (const std::string& reply : {server_->HandleControlText(deep, 1, "S"), server_->HandleSidetoneText(deep, "S")}) {
    const json parsed = json::parse(reply);
    EXPECT_EQ(parsed["code"], "BAD_JSON");
    EXPECT_NE(parsed["message"].get<std::string>().find("nesting deeper than 64 levels"), std::string::npos);
    EXPECT_FALSE(parsed.contains("id"));
  }
  // Shallow nesting is still echoed as sent.
  const json ok = json::parse(server_->HandleControlText(nested(60), 1, "S"));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["id"].dump(), std::string(60, '[') + std::string(60, ']'));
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
  server_ = std::make_unique<WsServer>(0, *engine_);  // for TearDown
}

TEST_F(WsServerTest, RepliesStayInOrderWhenQuickAndWaitingCommandsMix) {
  auto c = Control("S");
  // Quick commands are answered on the spot unless a waiting one of the same connection
  // is still queued or running; either way the replies come back in request order.
  const char* cmds[] = {"get_state", "get_version", "monitor", "list_audio_devices", "nope", "get_version"};
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    json request = {{"cmd", cmds[i % 6]}, {"id", i}};
    if (request["cmd"] == "monitor") request.update({{"topic", "levels"}, {"enable", false}});
    c->SendJson(request);
  }
  c->SendText("not json");
  for (int i = 0; i < kCount; ++i) {
    auto reply = c->ReceiveJson(true);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ((*reply)["id"], i) << *reply;
  }
  auto bad = c->ReceiveJson(true);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["code"], "BAD_JSON");
}

TEST_F(WsServerTest, StopDropsQueuedCommandsAndTheEngineStopsPromptly) {
  auto c = Control("S");
  constexpr int kPipelined = 64;
  for (int i = 0; i < kPipelined; ++i) {
    json request = OpenRequest(kSpeakers);
    request["id"] = i;
    c->SendJson(request);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read, and mostly still queued
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  engine_->Stop();
  server_.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  int replies = 0;
  while (auto m = c->ReceiveJson(true, std::chrono::milliseconds(500))) {
    if (m->contains("status")) ++replies;
  }
  EXPECT_LT(replies, kPipelined);                     // the queued ones never reached the engine
  server_ = std::make_unique<WsServer>(0, *engine_);  // for TearDown
}

// Captured audio over a real socket, with the test as the capture device: a float
// device at the stream's rate and channel count, so the page must get the very bytes
// the device delivered, in order, in whole frames of at most 4096 bytes per message,
// and each block as soon as it was captured (nothing waits for the next block).
class CaptureRouteTest : public testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    world_->captureFormat = testsupport::FloatFormat(48000, GetParam());
    engine_ = std::make_unique<AudioEngine>(nullptr, testsupport::MakeScriptedFactory(world_),
                                            std::vector<BackendDescriptor>{{"wasapi_exclusive", "WASAPI (Exclusive)"}});
    server_ = std::make_unique<WsServer>(0, *engine_);
    engine_->SetEventSink([this](const EngineEvent& e) { server_->Broadcast(e); });
    engine_->Start();
    server_->Start();
  }
  void TearDown() override {
    server_->Stop();
    engine_->Stop();
  }

  bool Capture(const std::vector<std::uint8_t>& block) {
    testsupport::ScriptedBackend* backend = nullptr;
    {
      std::lock_guard<std::mutex> lock(world_->mutex);
      backend = world_->current;
    }
    return backend != nullptr && backend->Capture(block);
  }

  std::shared_ptr<testsupport::ScriptedWorld> world_ = std::make_shared<testsupport::ScriptedWorld>();
  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<WsServer> server_;
};

TEST_P(CaptureRouteTest, EveryBlockReachesThePageWholeAndInOrder) {
  const std::uint16_t channels = GetParam();
  const std::size_t frameBytes = channels * sizeof(float);
  const int port = server_->BoundPort();
  TestWsClient control(port, "/control.ws?session=S");
  TestWsClient audio(port, "/audio.ws?session=S");
  ASSERT_TRUE(control.ok() && audio.ok());
  const auto reply = control.Command({{"cmd", "open_audio"},
                                      {"id", 1},
                                      {"sampleRate", 48000},
                                      {"playback", {{"deviceId", "spk"}, {"channels", 2}}},
                                      {"capture", {{"deviceId", "mic"}, {"channels", channels}}}});
  ASSERT_TRUE(reply && (*reply)["status"] == "ok") << (reply ? reply->dump() : "no reply");

  // One frame, a short period, exactly one message's worth, and blocks that need two
  // or three messages.
  const std::size_t maxFrames = 4096 / frameBytes;
  std::uint32_t next = 0;
  for (const std::size_t frames : {std::size_t{1}, std::size_t{144}, maxFrames, maxFrames + 1, 2 * maxFrames + 37}) {
    std::vector<std::uint8_t> block(frames * frameBytes);
    for (std::size_t i = 0; i < block.size(); i += sizeof(float)) {
      const float sample = static_cast<float>(next++ % 2001) / 1000.0f - 1.0f;  // distinct, in range
      std::memcpy(block.data() + i, &sample, sizeof sample);
    }
    ASSERT_TRUE(Capture(block));
    std::string got;
    while (got.size() < block.size()) {
      auto message = audio.Receive(std::chrono::milliseconds(2000));
      ASSERT_TRUE(message) << frames << " frames: " << got.size() << " of " << block.size() << " bytes came";
      ASSERT_EQ(message->first, 0x2);
      const std::size_t expected = std::min<std::size_t>(4096, block.size() - got.size());
      // The reader takes everything there is, up to a message's limit.
      EXPECT_EQ(message->second.size(), expected) << frames << " frames";
      EXPECT_EQ(message->second.size() % frameBytes, 0u);
      got += message->second;
    }
    ASSERT_EQ(got.size(), block.size());
    EXPECT_EQ(std::memcmp(got.data(), block.data(), block.size()), 0) << frames << " frames";
  }
  // Nothing more than was captured.
  EXPECT_FALSE(audio.Receive(std::chrono::milliseconds(100)));
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, CaptureRouteTest, testing::Values(1, 2));

}  // namespace
