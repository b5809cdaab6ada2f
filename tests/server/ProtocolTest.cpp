/*
 * Fills a statistics struct with known figures, converts it to JSON and checks the key, number
 * type and value of each decoder figure. The stream's own keys are checked for presence and
 * removed first, so the size of what remains shows whether an unexpected key was added.
 */
#include "server/Protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// The body of a "decoder_stats" event for an open Opus stream: the stream's keys (its
// latency figures among them) and the decoder's, counters and delays as JSON integers,
// rates and the average delay as floats, and each figure under its own key.
TEST(DecoderStatsJson, AnOpenOpusStreamCarriesEveryKeyWithItsTypeAndValue) {
  OpusJitterBuffer::Stats opus;
  // Distinct values, so a figure under another figure's key shows.
  opus.targetDelayMs = 60;
  // A neighbour of the target delay in value as well as in name, so swapping the two would be
  // caught.
  opus.currentDelayMs = 61;
  opus.bufferMs = 62;
  // The packet figures agree with each other: 1 lost beside 49 received is 1 of 50, the loss rate
  // of 0.02 set below.
  opus.packetsReceived = 49;
  opus.packetsLost = 1;
  opus.meanWaitingMs = 63;
  opus.maxWaitingMs = 64;
  opus.totalSamplesReceived = 47040;
  opus.concealedSamples = 65;
  opus.concealmentEvents = 66;
  opus.silentConcealedSamples = 67;
  opus.packetsDiscarded = 68;
  opus.fecPacketsReceived = 69;
  opus.interruptionCount = 70;
  opus.totalInterruptionMs = 71;
  // The figures from here on are floating point. This one has a fraction, so a conversion to
  // integer would change its value as well as its type.
  opus.averageDelayMs = 58.5;
  opus.packetLossRate = 0.02;
  opus.expandRate = 0.25;
  opus.speechExpandRate = 0.125;
  opus.preemptiveRate = 0.0625;
  opus.accelerateRate = 0.03125;
  opus.fecRate = 0.5;
  // The stream is marked open with the Opus codec and the Opus figures are set, the combination
  // this test covers.
  DecoderStats stats;
  stats.stream.open = true;
  stats.stream.codec = Codec::Opus;
  stats.opus = opus;
  // Not const, because the stream keys are erased from it below.
  json body = DecoderStatsJson(stats);

  // Only the presence of these keys is checked, not their values. Removing them leaves just the
  // decoder figures for the size check.
  for (const char* key : {"open", "codec", "jitterBufferMs", "jitterBufferMode", "underruns", "queueMs",
                          "deviceLatencyMs", "queueTrimmedMs", "queueStretchedMs"}) {
    ASSERT_TRUE(body.contains(key)) << key;
    body.erase(key);
  }
  const std::vector<std::pair<std::string, std::int64_t>> integers = {{"targetDelayMs", 60},
                                                                      {"currentDelayMs", 61},
                                                                      {"bufferMs", 62},
                                                                      {"packetsReceived", 49},
                                                                      {"packetsLost", 1},
                                                                      {"meanWaitingMs", 63},
                                                                      {"maxWaitingMs", 64},
                                                                      {"totalSamplesReceived", 47040},
                                                                      {"concealedSamples", 65},
                                                                      {"concealmentEvents", 66},
                                                                      {"silentConcealedSamples", 67},
                                                                      {"packetsDiscarded", 68},
                                                                      {"fecPacketsReceived", 69},
                                                                      {"interruptionCount", 70},
                                                                      {"totalInterruptionMs", 71}};
  const std::vector<std::pair<std::string, double>> floats = {
      {"averageDelayMs", 58.5},   {"packetLossRate", 0.02},    {"expandRate", 0.25}, {"speechExpandRate", 0.125},
      {"preemptiveRate", 0.0625}, {"accelerateRate", 0.03125}, {"fecRate", 0.5}};
  // 15 integers and 7 floats make 22 keys. A larger size means a key missing from the tables; the
  // dump shows which.
  EXPECT_EQ(body.size(), integers.size() + floats.size()) << body.dump();
  for (const auto& [key, value] : integers) {
    // Has to come before the lookups, since indexing a non-const JSON object with a missing key
    // inserts a null.
    ASSERT_TRUE(body.contains(key)) << key;
    // The type is checked apart from the value because get converts between number types: 60.0
    // would also read back as 60.
    EXPECT_TRUE(body[key].is_number_integer()) << key;
    EXPECT_EQ(body[key].get<std::int64_t>(), value) << key;
  }
  for (const auto& [key, value] : floats) {
    ASSERT_TRUE(body.contains(key)) << key;
    // A rate written as an integer would fail here even if its value were right.
    EXPECT_TRUE(body[key].is_number_float()) << key;
    EXPECT_DOUBLE_EQ(body[key].get<double>(), value) << key;
  }
}

}  // namespace
