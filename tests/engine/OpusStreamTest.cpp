// Opus streams through the whole engine: real libopus packets into NetEq, the
// render path on the WASAPI backend over a virtual device world, statistics and
// speech events coming back out.

#include <algorithm>
#include <cmath>

#include "EngineFixture.h"
#include "backends/wasapi/WasapiBackend.h"
#include "platform/sim/DefaultWorld.h"
#include "support/OpusMessages.h"

namespace enginetest {
namespace {

using platform::sim::kSpeakersId;
using platform::sim::kSpeakersLoopbackId;
using platform::sim::SimWorld;

using testsupport::OpusMessages;

class OpusStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteState(json{{"lastBackendId", "wasapi_shared"}});
    state = std::make_unique<StateManager>(dir.StatePath());
    auto system = world->CoreAudio();
    BackendFactory factory = [system](const std::string& id) -> std::unique_ptr<IAudioBackend> {
      if (id == "wasapi_shared") {
        return std::make_unique<WasapiBackend>(platform::coreaudio::ShareMode::Shared, false, system);
      }
      return nullptr;
    };
    engine = std::make_unique<testsupport::WireEngine>(state.get(), factory, Registry());
    engine->SetEventSink(recorder.Sink());
    engine->Start();
  }

  void TearDown() override {
    if (engine) engine->Stop();
  }

  json OpenOpus(std::uint32_t jitterMs, std::optional<AdaptiveJitterBufferConfig> adaptive = std::nullopt) {
    StreamRequest request = F32Request(kSpeakersId, 2, jitterMs);
    request.codec = Codec::Opus;
    request.captureDeviceId = kSpeakersLoopbackId;
    request.captureChannels = 2;
    if (adaptive) request.adaptiveJitterBuffer = *adaptive;
    return engine->OpenAudio(request);
  }

  // Advances the device clock in 10 ms steps, collecting what the loopback endpoint hears.
  // The steps keep pace with the wall clock: the decoder thread works in real time, a
  // block or so ahead of the device, as it would beside a real device.
  void Run(int milliseconds) {
    std::vector<std::uint8_t> buffer(8192);
    auto next = std::chrono::steady_clock::now();
    for (int t = 0; t < milliseconds; t += 10) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      world->Advance(std::chrono::milliseconds(10));
      for (std::size_t n; (n = engine->ReadCaptureData(buffer.data(), buffer.size())) > 0;) {
        const std::vector<float> floats = BytesToFloats({buffer.begin(), buffer.begin() + n});
        captured.insert(captured.end(), floats.begin(), floats.end());
      }
    }
  }

  // Sends `count` packets paced at the device clock (one per 20 ms).
  void Stream(OpusMessages& source, int count) {
    for (int i = 0; i < count; ++i) {
      const std::vector<std::uint8_t> message = source.Next();
      ASSERT_TRUE(engine->PushPlaybackData(message.data(), message.size()));
      Run(20);
    }
  }

  int Count(const std::string& name) {
    const std::vector<std::string> names = recorder.Names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }

  // Events travel through the engine's event thread; give them a moment to arrive.
  int CountSettled(const std::string& name, int expected) {
    for (int i = 0; i < 200 && Count(name) < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count(name);
  }

  std::shared_ptr<SimWorld> world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  TempStateDir dir;
  EventRecorder recorder;
  std::unique_ptr<StateManager> state;
  std::unique_ptr<testsupport::WireEngine> engine;
  std::vector<float> captured;
};

TEST_F(OpusStreamTest, PacketsAcrossTheSequenceWrapAreHeardAndCounted) {
  const json reply = OpenOpus(60, AdaptiveJitterBufferConfig{40, 200, true});
  ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
  EXPECT_EQ(reply["playback"]["codec"], "opus");
  engine->SetCaptureForwarding(true);

  OpusMessages source(65500);
  Stream(source, 100);
  Run(100);

  // The decoded sine reaches the loopback at about its encoded level.
  ASSERT_GT(captured.size(), 48000u);
  float peak = 0;
  for (std::size_t i = captured.size() / 2; i < captured.size(); ++i) peak = std::max(peak, std::fabs(captured[i]));
  EXPECT_GT(peak, 0.35f);
  EXPECT_LT(peak, 0.65f);

  const json stats = engine->GetPlaybackStats();
  EXPECT_EQ(stats["codec"], "opus");
  EXPECT_EQ(stats["jitterBufferMode"], "adaptive");
  EXPECT_EQ(stats["packetsReceived"], 100);
  ASSERT_TRUE(stats["targetDelayMs"].is_number_integer()) << stats.dump();
  ASSERT_TRUE(stats["currentDelayMs"].is_number_integer()) << stats.dump();
  EXPECT_GE(stats["targetDelayMs"].get<int>(), 40);
  EXPECT_LE(stats["targetDelayMs"].get<int>(), 200);

  const json decoder = engine->GetDecoderStats();
  EXPECT_EQ(decoder["packetsReceived"], 100);
  EXPECT_EQ(decoder["packetsLost"], 0);  // the wrap from 65535 to 0 is no loss
  EXPECT_TRUE(recorder.WaitFor("playing"));
}

TEST_F(OpusStreamTest, DecoderStatsCarryEveryKeyAndLossRateCoversOneInterval) {
  ASSERT_EQ(OpenOpus(60).value("status", ""), "ok");
  OpusMessages source;
  Stream(source, 10);
  source.Skip();
  source.Skip();
  Stream(source, 8);  // 18 of 20 sequence numbers arrived

  const json first = engine->GetDecoderStats();
  const std::vector<std::string> integers = {
      "jitterBufferMs",    "underruns",          "targetDelayMs",          "currentDelayMs",   "bufferMs",
      "packetsReceived",   "packetsLost",        "meanWaitingMs",          "maxWaitingMs",     "totalSamplesReceived",
      "concealedSamples",  "concealmentEvents",  "silentConcealedSamples", "packetsDiscarded", "fecPacketsReceived",
      "interruptionCount", "totalInterruptionMs"};
  // The latency figures are in ms to a tenth; capture's only while capture is open (it is here).
  const std::vector<std::string> floats = {
      "averageDelayMs",        "packetLossRate", "expandRate",       "speechExpandRate",
      "preemptiveRate",        "accelerateRate", "fecRate",          "queueMs",
      "deviceLatencyMs",       "queueTrimmedMs", "queueStretchedMs", "captureQueueMs",
      "captureDeviceLatencyMs"};
  EXPECT_EQ(first.size(), integers.size() + floats.size() + 3) << first.dump();  // + open, codec, mode
  EXPECT_EQ(first["open"], true);
  EXPECT_EQ(first["codec"], "opus");
  EXPECT_EQ(first["jitterBufferMode"], "fixed");
  for (const std::string& key : integers) EXPECT_TRUE(first[key].is_number_integer()) << key << " " << first.dump();
  for (const std::string& key : floats) EXPECT_TRUE(first[key].is_number_float()) << key << " " << first.dump();
  EXPECT_FALSE(first.contains("status"));

  EXPECT_EQ(first["packetsReceived"], 18);
  EXPECT_EQ(first["packetsLost"], 2);
  EXPECT_DOUBLE_EQ(first["packetLossRate"].get<double>(), 2.0 / 20.0);
  EXPECT_GT(first["totalSamplesReceived"].get<std::uint64_t>(), 0u);

  // Nothing new arrived: the interval is empty, the cumulative counters stay.
  const json second = engine->GetDecoderStats();
  EXPECT_TRUE(second["packetLossRate"].is_number_float());
  EXPECT_EQ(second["packetLossRate"].get<double>(), 0.0);
  EXPECT_EQ(second["packetsLost"], 2);

  // A new open starts from zero, loss interval included.
  ASSERT_EQ(OpenOpus(60).value("status", ""), "ok");
  const json reopened = engine->GetDecoderStats();
  EXPECT_EQ(reopened["packetsReceived"], 0);
  EXPECT_EQ(reopened["packetsLost"], 0);
  EXPECT_EQ(reopened["packetLossRate"].get<double>(), 0.0);
  OpusMessages again(500);
  Stream(again, 5);
  const json afterReopen = engine->GetDecoderStats();
  EXPECT_EQ(afterReopen["packetsReceived"], 5);
  EXPECT_EQ(afterReopen["packetLossRate"].get<double>(), 0.0);
  EXPECT_EQ(engine->GetPlaybackStats()["packetsReceived"], 5);
}

TEST_F(OpusStreamTest, MessagesOfSixBytesOrFewerAreIgnored) {
  ASSERT_EQ(OpenOpus(60).value("status", ""), "ok");
  const std::vector<std::uint8_t> header = {0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0xff};
  for (std::size_t length = 0; length <= 6; ++length) {
    EXPECT_FALSE(engine->PushPlaybackData(header.data(), length)) << length;
  }
  EXPECT_EQ(engine->GetPlaybackStats()["packetsReceived"], 0);
  EXPECT_EQ(engine->GetDecoderStats()["packetsReceived"], 0);

  // Seven bytes carry a one-byte packet: handed on and counted, whatever NetEq makes of it.
  EXPECT_TRUE(engine->PushPlaybackData(header.data(), header.size()));
  EXPECT_EQ(engine->GetPlaybackStats()["packetsReceived"], 1);
  EXPECT_EQ(engine->GetDecoderStats()["packetsReceived"], 1);
}

TEST_F(OpusStreamTest, FixedAndAdaptiveJitterSettingsReachTheDecoder) {
  ASSERT_EQ(OpenOpus(60).value("status", ""), "ok");
  OpusMessages source;
  Stream(source, 20);
  EXPECT_EQ(engine->GetPlaybackStats()["targetDelayMs"], 60);

  struct Step {
    std::uint32_t fixedMs;  // 0: adaptive 20-200 ms
    const char* mode;
  };
  for (const Step step : {Step{150, "fixed"}, Step{0, "adaptive"}, Step{40, "fixed"}, Step{900, "fixed"}}) {
    const json reply =
        step.fixedMs == 0 ? engine->SetAdaptiveJitterBuffer(20, 200) : engine->SetJitterBuffer(step.fixedMs);
    ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
    Stream(source, 10);
    const json stats = engine->GetPlaybackStats();
    EXPECT_EQ(stats["jitterBufferMode"], step.mode) << step.fixedMs;
    const int target = stats["targetDelayMs"].get<int>();
    if (step.fixedMs == 0) {
      EXPECT_GE(target, 20);
      EXPECT_LE(target, 200);
    } else {
      // Fixed settings are limited to 500 ms like the f32 prefill.
      EXPECT_EQ(target, static_cast<int>(std::min<std::uint32_t>(step.fixedMs, 500))) << step.fixedMs;
      EXPECT_EQ(stats["jitterBufferMs"], std::min<std::uint32_t>(step.fixedMs, 500));
    }
  }
}

TEST_F(OpusStreamTest, SpeechStateChangesBecomePlayingAndUnderrunEvents) {
  ASSERT_EQ(OpenOpus(40).value("status", ""), "ok");
  OpusMessages source;
  // The sender runs 40 ms ahead of the device, as the buffer's target asks; fed from
  // empty in lock-step, the first packet would be played out before the second arrives.
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> message = source.Next();
    ASSERT_TRUE(engine->PushPlaybackData(message.data(), message.size()));
  }
  Stream(source, 20);
  ASSERT_TRUE(recorder.WaitFor("playing"));
  // A starved machine can leave the decoder thread behind the device; such periods are
  // underruns of their own, announced like the rest. Only speech falls are counted here.
  auto stats = [&] { return engine->Engine().GetPlaybackStats().value().stream; };
  EXPECT_EQ(stats().underruns - stats().lateDecodeUnderruns, 0u);

  Run(300);  // the sender stops: concealment takes over
  ASSERT_TRUE(recorder.WaitFor("underrun"));
  const StreamStats afterFall = stats();
  EXPECT_EQ(afterFall.underruns - afterFall.lateDecodeUnderruns, 1u) << "one fall, one underrun";
  // Every underrun is announced, numbered as the statistics count it.
  const int announced = CountSettled("underrun", static_cast<int>(afterFall.underruns));
  EXPECT_EQ(announced, static_cast<int>(afterFall.underruns));
  json underrun;
  for (const json& event : recorder.Events()) {
    if (event["event"] == "underrun") underrun = event;
  }
  EXPECT_EQ(underrun["count"], announced);
  EXPECT_TRUE(underrun["atMs"].is_number_unsigned());

  Stream(source, 20);  // speech returns
  // Normally one return; a starved machine can add falls of its own (a concealment, or a
  // period the decoder thread had not caught up with), but speech must have come back
  // after the last of them.
  EXPECT_GE(CountSettled("playing", 2), 2);
  std::string last;
  for (const std::string& name : recorder.Names()) {
    if (name == "playing" || name == "underrun") last = name;
  }
  EXPECT_EQ(last, "playing");
  // The open's "prefill" notice is the only buffering event: no resync in this mode.
  int resyncs = 0;
  for (const json& event : recorder.Events()) {
    if (event["event"] == "buffering" && event["reason"] == "underrun_resync") ++resyncs;
  }
  EXPECT_EQ(resyncs, 0);
}

}  // namespace
}  // namespace enginetest
