// The decode-ahead ring between the Opus decoder thread and the render thread:
// every decoded frame comes out once and in order whatever the read sizes,
// speech events surface with the read that starts their block, and a reader
// that outruns the decoder gets silence instead of waiting (a live stream then
// drops what was padded, a queued one loses nothing).

#include "engine/OpusDecodeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlock = OpusDecodeThread::kBlockFrames;

// Block b holds the frame numbers b*480+1 ... in every channel (0 is silence),
// and raises "resumed" or "concealStarted" on the blocks the test names.
struct CountingSource {
  std::uint16_t channels = 2;
  std::set<std::uint64_t> resumedBlocks;
  std::set<std::uint64_t> concealBlocks;
  std::atomic<std::uint64_t> blocks{0};

  OpusJitterBuffer::SpeechEvents Decode(float* destination, std::size_t frames) {
    const std::uint64_t b = blocks.fetch_add(1);
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t c = 0; c < channels; ++c) destination[i * channels + c] = static_cast<float>(b * kBlock + i + 1);
    }
    return {resumedBlocks.count(b) > 0, concealBlocks.count(b) > 0};
  }
};

// Waits (up to 5 s) until the decoder has `frames` frames ready.
void WaitForDecoded(const OpusDecodeThread& thread, std::size_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread.DecodedAhead() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Reads `frames` frames once the decoder has caught up with them, as it does
// within a device period.
std::vector<float> PacedRead(OpusDecodeThread& thread, std::size_t frames, std::uint16_t channels) {
  WaitForDecoded(thread, frames);
  std::vector<float> out(frames * channels, -1.0f);
  thread.Read(out.data(), frames);
  return out;
}

TEST(OpusDecodeThreadTest, OddSizedReadsGetEveryFrameOnceAndInOrder) {
  CountingSource source;
  OpusDecodeThread thread([&](float* d, std::size_t f) { return source.Decode(d, f); });
  thread.Start(source.channels, 700);
  // Reads that straddle block edges, shorter and longer than one block.
  const std::size_t sizes[] = {137, 480, 1, 479, 700, 496, 250, 600, 3, 700};
  float expected = 1.0f;
  for (int round = 0; round < 5; ++round) {
    for (std::size_t size : sizes) {
      const std::vector<float> out = PacedRead(thread, size, source.channels);
      for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(out[2 * i], expected) << "round " << round << ", read of " << size << ", frame " << i;
        ASSERT_EQ(out[2 * i + 1], expected);
        expected += 1.0f;
      }
    }
  }
  EXPECT_EQ(thread.LateFrames(), 0u);
  // The lead stays bounded: one largest read plus one block, rounded up to whole blocks.
  WaitForDecoded(thread, 700 + kBlock);
  EXPECT_GE(thread.DecodedAhead(), 700 + kBlock);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LT(thread.DecodedAhead(), 700 + 2 * kBlock);
}

TEST(OpusDecodeThreadTest, SpeechEventsComeWithTheReadThatStartsTheirBlock) {
  CountingSource source;
  source.channels = 1;
  source.resumedBlocks = {0, 5};
  source.concealBlocks = {3};
  OpusDecodeThread thread([&](float* d, std::size_t f) { return source.Decode(d, f); });
  thread.Start(1, 480);
  struct Step {
    std::size_t frames;
    bool resumed;
    bool concealStarted;
  };
  // Frames read so far after each step in the comments.
  const Step steps[] = {
      {100, true, false},   // 100: block 0 begins
      {380, false, false},  // 480: block 0 ends exactly
      {480, false, false},  // 960: block 1 alone
      {481, false, true},   // 1441: block 2 and the first frame of block 3
      {479, false, false},  // 1920: the rest of block 3
      {480, false, false},  // 2400: block 4
      {10, true, false},    // 2410: block 5 begins
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    PacedRead(thread, steps[i].frames, 1);
    const OpusJitterBuffer::SpeechEvents events = thread.TakeSpeechEvents();
    EXPECT_EQ(events.resumed, steps[i].resumed) << "step " << i;
    EXPECT_EQ(events.concealStarted, steps[i].concealStarted) << "step " << i;
  }
  // Taken events are cleared.
  const OpusJitterBuffer::SpeechEvents none = thread.TakeSpeechEvents();
  EXPECT_FALSE(none.resumed || none.concealStarted);
}

TEST(OpusDecodeThreadTest, AReaderAheadOfTheDecoderGetsSilence) {
  // A queued stream carries on where it stopped; a live one keeps the device's pace and
  // drops as many whole blocks as were padded, so a late decoder adds no latency.
  for (const bool keepPace : {false, true}) {
    SCOPED_TRACE(keepPace ? "live" : "queued");
    CountingSource source;
    source.channels = 1;
    OpusDecodeThread thread([&](float* d, std::size_t f) { return source.Decode(d, f); });
    thread.Start(1, 480, keepPace);
    // Far more than the ring can hold for reads of this size: the tail must be silence.
    std::vector<float> out(8000, -1.0f);
    WaitForDecoded(thread, kBlock);
    const std::size_t decoded = thread.Read(out.data(), out.size());
    ASSERT_GE(decoded, kBlock);
    ASSERT_LT(decoded, out.size());
    const std::size_t padded = out.size() - decoded;
    EXPECT_EQ(thread.LateFrames(), padded);
    for (std::size_t i = 0; i < decoded; ++i) ASSERT_EQ(out[i], static_cast<float>(i + 1));
    for (std::size_t i = decoded; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    const std::size_t skipped = keepPace ? padded / kBlock * kBlock : 0;
    const std::vector<float> next = PacedRead(thread, 10, 1);
    EXPECT_EQ(next[0], static_cast<float>(decoded + skipped + 1));
    EXPECT_EQ(thread.SkippedFrames(), skipped);
    // Frames read on from there follow without a gap.
    const std::vector<float> after = PacedRead(thread, 500, 1);
    for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], next[0] + 10.0f + static_cast<float>(i));
  }
}

TEST(OpusDecodeThreadTest, StartAfterStopBeginsAFreshStream) {
  std::atomic<int> generation{0};
  CountingSource source;
  source.channels = 1;
  OpusDecodeThread thread([&](float* d, std::size_t f) {
    const OpusJitterBuffer::SpeechEvents events = source.Decode(d, f);
    for (std::size_t i = 0; i < f; ++i) d[i] += 100000.0f * static_cast<float>(generation.load());
    return events;
  });
  thread.Start(1, 480);
  PacedRead(thread, 300, 1);
  thread.Stop();
  // Nothing is decoded between Stop and the next Start (the jitter buffer may be replaced then).
  const std::uint64_t blocksAtStop = source.blocks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(source.blocks.load(), blocksAtStop);

  generation = 1;
  thread.Start(1, 480);
  const std::vector<float> out = PacedRead(thread, 10, 1);
  // The first frame is the first of the first block decoded after the restart,
  // not the old ring's nor one past the old read position.
  EXPECT_EQ(out[0], 100000.0f + static_cast<float>(blocksAtStop * kBlock + 1));
  EXPECT_EQ(thread.LateFrames(), 0u);
}

}  // namespace
