// A live Opus stream after a stall: what piled up in NetEq (a page that stopped and then
// caught up, a device that stopped pulling, or both as when the bridge itself stopped)
// is dropped at once instead of being sped away over seconds, and NetEq's target is not
// left raised by the late burst. Runs NetEq on its own clock: one 10 ms pull per tick.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/OpusJitterBuffer.h"
#include "support/OpusMessages.h"

namespace {

enum class Stall { Page, Device, Both };

struct Level {
  std::int32_t bufferMs = 0;
  std::int32_t targetMs = 0;
};

class StalledStream {
 public:
  explicit StalledStream(std::uint32_t backlogLimitMs) : limitMs_(backlogLimitMs) { buffer_.Create(2, 0); }

  // `ticks` of 10 ms: a 20 ms packet every other tick, a pull every tick, except what the
  // stall stops. A stopped page sends what it owes as soon as it runs again.
  void Run(int ticks, bool pageStopped = false, bool deviceStopped = false) {
    for (int i = 0; i < ticks; ++i, ++tick_) {
      if (tick_ % 2 == 0) owed_.push_back(page_.Next());
      if (!pageStopped) {
        for (const std::vector<std::uint8_t>& message : owed_)
          buffer_.InsertMessage(message.data(), message.size(), OpusJitterBuffer::kAnyGeneration, limitMs_);
        owed_.clear();
      }
      if (!deviceStopped) buffer_.ReadFrames(out_.data(), 480);
    }
  }

  void RunStall(Stall stall, int ticks) { Run(ticks, stall != Stall::Device, stall != Stall::Page); }

  Level Now() {
    const OpusJitterBuffer::Stats stats = buffer_.ReadStats();
    return {stats.bufferMs, stats.targetDelayMs};
  }
  std::uint64_t DroppedMs() const { return buffer_.BacklogDroppedMs(); }

 private:
  const std::uint32_t limitMs_;
  OpusJitterBuffer buffer_;
  testsupport::OpusMessages page_;
  std::vector<std::vector<std::uint8_t>> owed_;
  std::vector<float> out_ = std::vector<float>(480 * 2);
  int tick_ = 0;
};

TEST(OpusBacklog, ALiveStreamIsBackNearItsLevelOneSecondAfterAStall) {
  const struct {
    const char* name;
    Stall stall;
  } cases[] = {{"page", Stall::Page}, {"device", Stall::Device}, {"bridge", Stall::Both}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledStream stream(60);
    stream.Run(300);
    const Level before = stream.Now();
    stream.RunStall(c.stall, 30);
    stream.Run(1);
    EXPECT_GE(stream.DroppedMs(), 200u) << "the stall's backlog is dropped";
    // NetEq starts again at its long initial target; held to its old one, it does not
    // build the level back up meanwhile.
    stream.Run(49);
    const Level half = stream.Now();
    EXPECT_LE(half.targetMs, before.targetMs + 10) << "half a second after";
    EXPECT_LE(half.bufferMs, before.bufferMs + 30) << "half a second after";
    stream.Run(50);
    const Level after = stream.Now();
    EXPECT_LE(after.bufferMs, before.bufferMs + 20);
    EXPECT_LE(after.targetMs, before.targetMs + 10);
  }
}

// Without a limit (a page that queues on purpose) nothing is dropped; the backlog drains as
// NetEq plays it.
TEST(OpusBacklog, AQueuedStreamKeepsItsBacklog) {
  StalledStream stream(0);
  stream.Run(300);
  stream.RunStall(Stall::Both, 30);
  stream.Run(1);
  EXPECT_EQ(stream.DroppedMs(), 0u);
  EXPECT_GE(stream.Now().bufferMs, 250);
}

// Normal play with the limit set drops nothing.
TEST(OpusBacklog, ASteadyStreamLosesNothing) {
  StalledStream stream(40);
  stream.Run(1000);
  EXPECT_EQ(stream.DroppedMs(), 0u);
}

}  // namespace
