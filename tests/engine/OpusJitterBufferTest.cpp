#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/OpusJitterBuffer.h"
#include "rtc_base/logging.h"
#include "support/OpusPackets.h"

namespace {

using testsupport::Insert;
using testsupport::kBlockFrames;
using testsupport::kPacketFrames;
using testsupport::kRate;
using testsupport::OpusPacketSource;
using testsupport::Packet;
using testsupport::ReferenceNetEq;
using testsupport::Signal;
using testsupport::Tone;
using testsupport::WithGaps;

// What one stream produced: the jitter buffer's output in stream channels, the
// reference decoder's frames, and the speech events taken after each block.
struct StreamRun {
  size_t channels = 0;
  std::vector<float> out;
  std::vector<std::array<int16_t, 2>> raw;
  std::vector<OpusJitterBuffer::SpeechEvents> events;

  float Out(size_t frame, size_t channel) const { return out[frame * channels + channel]; }
  double Raw(size_t frame, size_t channel) const { return raw[frame][std::min<size_t>(channel, 1)] / 32768.0; }
  // Audible in the channels the stream carries: the fade-in starts where the stream's own
  // audio does (a mono stream hears only the left channel, which may still be a step or
  // two of noise where the right is already audible).
  bool RawAudible(size_t frame) const {
    for (size_t j = 0; j < channels; ++j) {
      if (std::abs(Raw(frame, j)) >= 0.0001) return true;
    }
    return false;
  }
  size_t FirstRawAudibleFrom(size_t frame) const {
    while (frame < raw.size() && !RawAudible(frame)) ++frame;
    return frame;
  }
  bool RawBlockSilent(size_t block) const {
    for (size_t i = block * kBlockFrames; i < (block + 1) * kBlockFrames; ++i) {
      if (RawAudible(i)) return false;
    }
    return true;
  }
};

// Streams `packets` packets at the pace of the output: each 20 ms packet is
// inserted (unless `send` says no), then two 10 ms blocks are read from the
// jitter buffer and from the reference. `leadBlocks` blocks are read first.
StreamRun Stream(uint16_t channels, OpusPacketSource& source, int packets,
                 const std::function<bool(int)>& send = nullptr, int leadBlocks = 0, int delayMs = 60) {
  OpusJitterBuffer jb;
  EXPECT_TRUE(jb.Create(channels, static_cast<uint32_t>(delayMs)));
  ReferenceNetEq reference(delayMs);
  StreamRun run;
  run.channels = channels;
  std::vector<float> block(kBlockFrames * channels);
  auto readBlock = [&] {
    jb.ReadFrames(block.data(), kBlockFrames);
    run.out.insert(run.out.end(), block.begin(), block.end());
    run.events.push_back(jb.TakeSpeechEvents());
    reference.GetBlock(run.raw);
  };
  for (int b = 0; b < leadBlocks; ++b) readBlock();
  for (int p = 0; p < packets; ++p) {
    const Packet packet = source.Next();
    if (!send || send(p)) {
      Insert(jb, packet);
      reference.Insert(packet);
    }
    readBlock();
    readBlock();
  }
  EXPECT_EQ(run.raw.size() * channels, run.out.size());
  return run;
}

double FadeGain(size_t k) { return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / 960.0); }

// Output equals the reference over [from, to), scaled by the fade-in gain when
// `fadeStart` is given and the frame lies within 960 frames after it.
void ExpectOutput(const StreamRun& run, size_t from, size_t to, size_t fadeStart = SIZE_MAX) {
  for (size_t i = from; i < to; ++i) {
    double gain = 1.0;
    if (fadeStart != SIZE_MAX && i >= fadeStart && i - fadeStart < 960) gain = FadeGain(i - fadeStart);
    for (size_t j = 0; j < run.channels; ++j) {
      ASSERT_NEAR(run.Out(i, j), run.Raw(i, j) * gain, 1e-6) << "frame " << i << " channel " << j;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(OpusJitterBuffer, APacketReadForTheClosedStreamDoesNotStartTheNextOne) {
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(1, 40));
  const std::uint64_t closed = jb.Generation();
  ASSERT_TRUE(jb.Create(1, 40));  // the next stream
  const uint8_t message[9] = {0x34, 0x12, 0, 0, 0, 0, 1, 2, 3};
  EXPECT_FALSE(jb.InsertMessage(message, sizeof message, closed));
  EXPECT_EQ(jb.FirstSequence(), -1) << "the stale packet became the new stream's first sequence number";
  EXPECT_EQ(jb.ReadStats().packetsReceived, 0u);
  EXPECT_TRUE(jb.InsertMessage(message, sizeof message, jb.Generation()));
  EXPECT_EQ(jb.FirstSequence(), 0x1234);
}

TEST(OpusJitterBuffer, BeforeCreateEverythingIsQuietAndZero) {
  OpusJitterBuffer jb;
  std::vector<float> out(100, 1.0f);
  jb.ReadFrames(out.data(), 100);  // no channels yet: nothing to write
  EXPECT_EQ(std::count(out.begin(), out.end(), 1.0f), 100);
  const uint8_t payload[3] = {1, 2, 3};
  jb.Insert(7, 0, payload, 3);
  const OpusJitterBuffer::Stats s = jb.ReadStats();
  EXPECT_EQ(s.packetsReceived, 0u);
  EXPECT_EQ(s.meanWaitingMs, 0);
  EXPECT_EQ(s.totalSamplesReceived, 0u);
  EXPECT_EQ(jb.ReadDelays().targetMs, 0);
  EXPECT_EQ(jb.HighestSequence(), -1);
  const OpusJitterBuffer::SpeechEvents events = jb.TakeSpeechEvents();
  EXPECT_FALSE(events.resumed || events.concealStarted);
}

TEST(OpusJitterBuffer, NetEqLogsNothingAtInfo) {
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);  // the library's own default
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  {
    OpusPacketSource source(Tone(0.1f, 440));
    OpusJitterBuffer jb;
    ASSERT_TRUE(jb.Create(2, 60));
    jb.SetDelays(20, 200);
    std::vector<float> out(kPacketFrames * 2);
    for (int i = 0; i < 20; ++i) {
      const Packet p = source.Next();
      if (i != 10) Insert(jb, p);
      jb.ReadFrames(out.data(), kPacketFrames);
    }
    (void)jb.ReadStats();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct SequenceCase {
  const char* name;
  std::vector<uint16_t> order;  // sequence numbers in arrival order
  int64_t highestMinusFirst;
  uint64_t lost;
};

class OpusJitterBufferSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(OpusJitterBufferSequence, TracksHighestSequenceAndLoss) {
  const SequenceCase& c = GetParam();
  OpusPacketSource source(Tone(0.1f, 440));
  std::vector<Packet> packets;
  for (size_t i = 0; i < c.order.size(); ++i) packets.push_back(source.Next());
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  for (size_t i = 0; i < c.order.size(); ++i) {
    // Keep timestamps consistent with the sequence numbers the case assigns.
    Packet p = packets[i];
    p.seq = c.order[i];
    p.ts = static_cast<uint32_t>(static_cast<uint16_t>(c.order[i] - c.order[0])) * kPacketFrames;
    Insert(jb, p);
  }
  EXPECT_EQ(jb.FirstSequence(), c.order[0]);
  EXPECT_EQ(jb.HighestSequence() - jb.FirstSequence(), c.highestMinusFirst);
  const OpusJitterBuffer::Stats s = jb.ReadStats();
  EXPECT_EQ(s.packetsReceived, c.order.size());
  EXPECT_EQ(s.packetsLost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpusJitterBufferSequence,
                         testing::Values(SequenceCase{"WrapWithoutLoss", {65534, 65535, 0, 1}, 3, 0},
                                         SequenceCase{"WrapWithLoss", {65534, 65535, 1, 2}, 4, 1},
                                         SequenceCase{"DroppedPacket", {100, 101, 103, 104}, 4, 1},
                                         SequenceCase{"LatePacketLeavesHighestAndShrinksLoss", {10, 12, 11}, 2, 0},
                                         SequenceCase{"LateAcrossWrap", {65535, 1, 0}, 2, 0},
                                         SequenceCase{"DuplicateNeverGoesNegative", {5, 6, 6, 5}, 1, 0}),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST(OpusJitterBuffer, LossIsCountedBeforeTheLatePacketArrives) {
  OpusPacketSource source(Tone(0.1f, 440));
  const Packet p0 = source.Next(), p1 = source.Next(), p2 = source.Next();
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  Insert(jb, p0);
  Insert(jb, p2);
  EXPECT_EQ(jb.ReadStats().packetsLost, 1u);
  Insert(jb, p1);  // older than the highest: the hole closes, the highest stays
  EXPECT_EQ(jb.HighestSequence(), p2.seq);
  EXPECT_EQ(jb.ReadStats().packetsLost, 0u);
}

TEST(OpusJitterBuffer, MessagesCarryALittleEndianHeader) {
  const std::vector<uint8_t> header = {0x01, 0x02, 0x10, 0x00, 0x00, 0x00};
  uint16_t seq = 0;
  uint32_t ts = 0;
  EXPECT_FALSE(OpusJitterBuffer::ParseMessageHeader(header.data(), header.size(), &seq, &ts));

  OpusPacketSource source(Tone(0.1f, 440));
  std::vector<uint8_t> message = header;
  const Packet p = source.Next();
  message.insert(message.end(), p.payload.begin(), p.payload.end());
  ASSERT_TRUE(OpusJitterBuffer::ParseMessageHeader(message.data(), message.size(), &seq, &ts));
  EXPECT_EQ(seq, 513);
  EXPECT_EQ(ts, 16u);
  const std::vector<uint8_t> big = {0xFF, 0xFE, 0x04, 0x03, 0x02, 0x81, 0x00};
  ASSERT_TRUE(OpusJitterBuffer::ParseMessageHeader(big.data(), big.size(), &seq, &ts));
  EXPECT_EQ(seq, 0xFEFF);
  EXPECT_EQ(ts, 0x81020304u);

  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  EXPECT_FALSE(jb.InsertMessage(header.data(), header.size()));
  EXPECT_FALSE(jb.InsertMessage(header.data(), 2));
  EXPECT_EQ(jb.ReadStats().packetsReceived, 0u);
  EXPECT_EQ(jb.HighestSequence(), -1);

  EXPECT_TRUE(jb.InsertMessage(message.data(), message.size()));
  EXPECT_EQ(jb.HighestSequence(), 513);
  // A 7-byte message still carries a (1-byte) packet and counts as received.
  const std::vector<uint8_t> tiny = {0x02, 0x02, 0xC0, 0x03, 0x00, 0x00, 0xF8};
  EXPECT_TRUE(jb.InsertMessage(tiny.data(), tiny.size()));
  EXPECT_EQ(jb.ReadStats().packetsReceived, 2u);
  EXPECT_EQ(jb.HighestSequence(), 514);

  // An empty payload is not a packet.
  jb.Insert(515, 1920, p.payload.data(), 0);
  EXPECT_EQ(jb.ReadStats().packetsReceived, 2u);
}

struct ArrivalCase {
  const char* name;
  std::vector<int> order;  // packet indices in arrival order, two per 40 ms
  uint64_t lost;
  bool concealed;
};

class OpusJitterBufferArrival : public testing::TestWithParam<ArrivalCase> {};

TEST_P(OpusJitterBufferArrival, ReorderingIsAbsorbedAndDropsAreConcealed) {
  const ArrivalCase& c = GetParam();
  OpusPacketSource source(Tone(0.1f, 440));
  std::vector<Packet> packets;
  for (int i = 0; i < 60; ++i) packets.push_back(source.Next());
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  std::vector<float> out(4 * kBlockFrames * 2);
  for (size_t i = 0; i < c.order.size(); i += 2) {
    Insert(jb, packets[static_cast<size_t>(c.order[i])]);
    if (i + 1 < c.order.size()) Insert(jb, packets[static_cast<size_t>(c.order[i + 1])]);
    jb.ReadFrames(out.data(), 4 * kBlockFrames);
  }
  const OpusJitterBuffer::Stats s = jb.ReadStats();
  EXPECT_EQ(s.packetsReceived, c.order.size());
  EXPECT_EQ(s.packetsLost, c.lost);
  EXPECT_EQ(s.packetsDiscarded, 0u);
  if (c.concealed) {
    EXPECT_GE(s.concealmentEvents, 1u);
    EXPECT_GT(s.concealedSamples, 0u);
  } else {
    EXPECT_EQ(s.concealmentEvents, 0u);
    EXPECT_EQ(s.concealedSamples, 0u);
    EXPECT_EQ(s.expandRate, 0.0);
  }
}

std::vector<int> Arrival(bool swapPairs, int drop) {
  std::vector<int> order;
  for (int i = 0; i < 60; i += 2) {
    std::vector<int> pair = swapPairs ? std::vector<int>{i + 1, i} : std::vector<int>{i, i + 1};
    for (int p : pair) {
      if (p != drop) order.push_back(p);
    }
  }
  return order;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpusJitterBufferArrival,
                         testing::Values(ArrivalCase{"InOrder", Arrival(false, -1), 0, false},
                                         ArrivalCase{"PairsSwapped", Arrival(true, -1), 0, false},
                                         ArrivalCase{"OneDropped", Arrival(false, 31), 1, true}),
                         [](const testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

TEST(OpusJitterBuffer, FixedAndAdaptiveDelaysReachNetEq) {
  OpusPacketSource source(Tone(0.1f, 440));
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  std::vector<float> out(kPacketFrames * 2);
  auto stream = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      Insert(jb, source.Next());
      jb.ReadFrames(out.data(), kPacketFrames);
    }
  };
  stream(20);
  EXPECT_EQ(jb.ReadDelays().targetMs, 60);
  EXPECT_EQ(jb.ReadStats().targetDelayMs, 60);

  struct Step {
    uint32_t minMs, maxMs;
  };
  // Raising a fixed delay needs the maximum raised before the minimum, lowering
  // it needs the minimum lowered first; adaptive pairs keep the target inside.
  for (const Step step :
       {Step{100, 100}, Step{300, 300}, Step{20, 200}, Step{40, 40}, Step{500, 500}, Step{0, 80}, Step{250, 250}}) {
    jb.SetDelays(step.minMs, step.maxMs);
    stream(10);
    const OpusJitterBuffer::Delays d = jb.ReadDelays();
    if (step.minMs == step.maxMs) {
      EXPECT_EQ(d.targetMs, static_cast<int32_t>(step.minMs)) << step.minMs << "/" << step.maxMs;
    } else {
      EXPECT_GE(d.targetMs, static_cast<int32_t>(step.minMs)) << step.minMs << "/" << step.maxMs;
      EXPECT_LE(d.targetMs, static_cast<int32_t>(step.maxMs)) << step.minMs << "/" << step.maxMs;
    }
  }
  stream(100);  // the buffer settles on the fixed 250 ms
  EXPECT_GT(jb.ReadDelays().currentMs, 150);
}

TEST(OpusJitterBuffer, AdaptiveMaximumCapsTheTargetUnderJitter) {
  // Packets come in bursts: 200 ms of silence on the wire, then ten at once.
  // Left alone NetEq raises its target well above 40 ms; the maximum holds it.
  auto targetUnderJitter = [](uint32_t minMs, uint32_t maxMs) {
    OpusPacketSource source(Tone(0.1f, 440));
    OpusJitterBuffer jb;
    EXPECT_TRUE(jb.Create(2, 300));
    jb.SetDelays(minMs, maxMs);
    std::vector<float> out(kPacketFrames * 2);
    for (int burst = 0; burst < 15; ++burst) {
      for (int i = 0; i < 10; ++i) Insert(jb, source.Next());
      for (int i = 0; i < 10; ++i) jb.ReadFrames(out.data(), kPacketFrames);
    }
    return jb.ReadDelays().targetMs;
  };
  EXPECT_GT(targetUnderJitter(20, 1000), 40);
  const int32_t capped = targetUnderJitter(20, 40);
  EXPECT_GE(capped, 20);
  EXPECT_LE(capped, 40);
}

TEST(OpusJitterBuffer, SpeechStateChangesBecomeEvents) {
  // Three blocks before any packet (NetEq conceals: no event), ten packets,
  // five missing (concealment), then ten more.
  OpusPacketSource source(Tone(0.1f, 440));
  const StreamRun run = Stream(
      2, source, 25, [](int p) { return p < 10 || p >= 15; }, 3);
  std::vector<std::pair<size_t, std::string>> events;
  for (size_t b = 0; b < run.events.size(); ++b) {
    if (run.events[b].resumed) events.emplace_back(b, "playing");
    if (run.events[b].concealStarted) events.emplace_back(b, "underrun");
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(size_t{3}, std::string("playing")));
  EXPECT_EQ(events[1].second, "underrun");
  EXPECT_GE(events[1].first, 3u + 20u);
  EXPECT_LT(events[1].first, 3u + 30u);
  EXPECT_EQ(events[2].second, "playing");
  EXPECT_GE(events[2].first, 3u + 30u);
}

TEST(OpusJitterBuffer, BothChangesBetweenTwoTakesAreReported) {
  OpusPacketSource source(Tone(0.1f, 440));
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(1, 0));
  std::vector<float> out(20 * kBlockFrames);
  for (int i = 0; i < 5; ++i) {
    Insert(jb, source.Next());
    jb.ReadFrames(out.data(), kPacketFrames);
  }
  jb.ReadFrames(out.data(), 20 * kBlockFrames);  // runs dry: concealment
  const OpusJitterBuffer::SpeechEvents events = jb.TakeSpeechEvents();
  EXPECT_TRUE(events.resumed);
  EXPECT_TRUE(events.concealStarted);
  const OpusJitterBuffer::SpeechEvents again = jb.TakeSpeechEvents();
  EXPECT_FALSE(again.resumed || again.concealStarted);
}

TEST(OpusJitterBuffer, FadesInAfterSilentBlocksOnly) {
  // Silence, a tone with a 5 ms hole in packet 10 (a pause inside a block), a
  // 400 ms silence (whole silent blocks), and the tone again.
  constexpr int64_t kP = kPacketFrames;
  OpusPacketSource source(WithGaps(Tone(0.01f, 440, 660, 0.005f),
                                   {{0, 3 * kP}, {10 * kP + 100, 10 * kP + 340}, {15 * kP, 35 * kP}}));
  const StreamRun run = Stream(2, source, 50);

  const size_t start = run.FirstRawAudibleFrom(0);
  ASSERT_GE(start, kBlockFrames);  // at least one silent block first
  ExpectOutput(run, 0, start);
  ExpectOutput(run, start, start + 960, start);

  // The hole decodes to a quiet stretch inside one block, between audible frames.
  const size_t holeBlock = (start / kBlockFrames) + 16;
  size_t quiet = 0, longestQuiet = 0;
  for (size_t i = holeBlock * kBlockFrames; i < run.raw.size(); ++i) {
    quiet = run.RawAudible(i) ? 0 : quiet + 1;
    longestQuiet = std::max(longestQuiet, quiet);
    if (run.RawBlockSilent(i / kBlockFrames)) break;
  }
  ASSERT_GE(longestQuiet, 100u) << "the encoded hole left no quiet stretch";

  // Full level through the hole and the decaying tail, up to the silent blocks.
  size_t silentBlock = start / kBlockFrames + 1;
  while (silentBlock * kBlockFrames < run.raw.size() && !run.RawBlockSilent(silentBlock)) ++silentBlock;
  ASSERT_LT((silentBlock + 1) * kBlockFrames, run.raw.size());
  ExpectOutput(run, start + 960, silentBlock * kBlockFrames);

  const size_t restart = run.FirstRawAudibleFrom(silentBlock * kBlockFrames);
  ASSERT_LT(restart + 960, run.raw.size());
  ExpectOutput(run, silentBlock * kBlockFrames, restart);
  ExpectOutput(run, restart, run.raw.size(), restart);
}

TEST(OpusJitterBuffer, MapsDecodedChannelsToStreamChannels) {
  // Left and right carry different tones; three blocks are read before the
  // first packet, while NetEq still decodes one channel.
  for (uint16_t channels : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
    SCOPED_TRACE(channels);
    OpusPacketSource source(Tone(0.2f, 440, 1000, 0.05f));
    const StreamRun run = Stream(channels, source, 20, nullptr, 3);
    const size_t start = run.FirstRawAudibleFrom(0);
    ASSERT_LT(start + 960, run.raw.size());
    ExpectOutput(run, 0, run.raw.size(), start);
    // The stream's extra channels really differ from the left one.
    if (channels > 1) {
      EXPECT_NE(run.Out(start + 1000, 1), run.Out(start + 1000, 0));
    }
  }
}

TEST(OpusJitterBuffer, OddSizedReadsGiveTheSameAudio) {
  OpusPacketSource source(Tone(0.2f, 440, 1000, 0.05f));
  std::vector<Packet> packets;
  for (int i = 0; i < 30; ++i) packets.push_back(source.Next());
  auto read = [&](const std::vector<size_t>& sizes) {
    OpusJitterBuffer jb;
    EXPECT_TRUE(jb.Create(2, 0));
    for (const Packet& p : packets) Insert(jb, p);
    std::vector<float> all;
    for (size_t k = 0; all.size() < 2 * 20 * kPacketFrames; ++k) {
      std::vector<float> chunk(sizes[k % sizes.size()] * 2, -2.0f);
      jb.ReadFrames(chunk.data(), sizes[k % sizes.size()]);
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    all.resize(2 * 20 * kPacketFrames);
    return all;
  };
  const std::vector<float> whole = read({kBlockFrames});
  EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 0.1f);
  EXPECT_EQ(read({496, 1, 37, 960, 1500}), whole);
}

TEST(OpusJitterBuffer, StatisticsCountTheStreamAndRestartEachInterval) {
  OpusPacketSource source(Tone(0.1f, 440));
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  std::vector<float> out(kPacketFrames * 2);
  for (int i = 0; i < 50; ++i) {
    const Packet p = source.Next();
    if (i != 25) Insert(jb, p);
    jb.ReadFrames(out.data(), kPacketFrames);
  }
  const OpusJitterBuffer::Stats first = jb.ReadStats();
  EXPECT_EQ(first.packetsReceived, 49u);
  EXPECT_EQ(first.packetsLost, 1u);
  EXPECT_DOUBLE_EQ(first.packetLossRate, 1.0 / 50.0);
  EXPECT_EQ(first.targetDelayMs, 60);
  EXPECT_GT(first.totalSamplesReceived, 40u * kPacketFrames);
  EXPECT_GT(first.concealedSamples, 0u);
  EXPECT_GT(first.expandRate, 0.0);
  EXPECT_LT(first.expandRate, 1.0);
  EXPECT_GE(first.meanWaitingMs, 0);
  EXPECT_GE(first.maxWaitingMs, first.meanWaitingMs);
  // Average jitter-buffer delay: around the 60 ms target, in milliseconds.
  EXPECT_GT(first.averageDelayMs, 20.0);
  EXPECT_LT(first.averageDelayMs, 150.0);

  // Nothing in between: the interval values restart, the lifetime ones stay.
  const OpusJitterBuffer::Stats second = jb.ReadStats();
  EXPECT_EQ(second.packetLossRate, 0.0);
  EXPECT_EQ(second.meanWaitingMs, -1);
  EXPECT_EQ(second.maxWaitingMs, -1);
  EXPECT_EQ(second.expandRate, 0.0);
  EXPECT_EQ(second.packetsLost, 1u);
  EXPECT_EQ(second.totalSamplesReceived, first.totalSamplesReceived);

  // Next interval: ten packets with one more missing.
  for (int i = 0; i < 11; ++i) {
    const Packet p = source.Next();
    if (i != 5) Insert(jb, p);
  }
  EXPECT_DOUBLE_EQ(jb.ReadStats().packetLossRate, 1.0 / 11.0);

  // A new stream starts its counters and its loss interval afresh.
  ASSERT_TRUE(jb.Create(2, 60));
  const OpusJitterBuffer::Stats fresh = jb.ReadStats();
  EXPECT_EQ(fresh.packetsReceived, 0u);
  EXPECT_EQ(fresh.packetsLost, 0u);
  EXPECT_EQ(fresh.packetLossRate, 0.0);
  EXPECT_EQ(fresh.totalSamplesReceived, 0u);
  EXPECT_EQ(jb.FirstSequence(), -1);
}

TEST(OpusJitterBuffer, LossRateIgnoresAFallInLoss) {
  OpusPacketSource source(Tone(0.1f, 440));
  std::vector<Packet> packets;
  for (int i = 0; i < 6; ++i) packets.push_back(source.Next());
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  for (int i : {0, 1, 3}) Insert(jb, packets[static_cast<size_t>(i)]);
  EXPECT_DOUBLE_EQ(jb.ReadStats().packetLossRate, 1.0 / 4.0);
  for (int i : {2, 4, 5}) Insert(jb, packets[static_cast<size_t>(i)]);  // the hole closes
  const OpusJitterBuffer::Stats s = jb.ReadStats();
  EXPECT_EQ(s.packetsLost, 0u);
  EXPECT_EQ(s.packetLossRate, 0.0);
}

TEST(OpusJitterBuffer, ThreadsShareItSafely) {
  // The audio connection inserts, the decoder thread reads and takes events,
  // the engine thread reads statistics and changes delays, all at once.
  OpusPacketSource source(Tone(0.2f, 440));
  std::vector<Packet> packets;
  for (int i = 0; i < 150; ++i) packets.push_back(source.Next());
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 40));
  std::atomic<bool> done{false};
  std::atomic<int> inserted{0};
  std::thread writer([&] {
    for (const Packet& p : packets) {
      Insert(jb, p);
      inserted.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> resumed{0};
  float peak = 0;
  std::thread decoder([&] {
    std::vector<float> out(kBlockFrames * 2);
    while (!done.load()) {
      jb.ReadFrames(out.data(), kBlockFrames);
      for (float v : out) peak = std::max(peak, std::abs(v));
      if (jb.TakeSpeechEvents().resumed) resumed.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int i = 0; inserted.load() < 150; ++i) {
    (void)jb.ReadStats();
    (void)jb.ReadDelays();
    jb.SetDelays(i % 2 ? 20 : 40, i % 2 ? 200 : 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  // Where sleeps are coarse (Windows rounds them up to a millisecond) the writer outruns the
  // decoder and NetEq drops what overflows; the packets still buffered must then play out.
  for (int i = 0; i < 200 && resumed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done.store(true);
  decoder.join();
  EXPECT_EQ(jb.ReadStats().packetsReceived, 150u);
  EXPECT_GE(resumed.load(), 1);
  EXPECT_GT(peak, 0.05f);
}

}  // namespace
