/*
 * Posts records to the realtime log queue, has them drained, and compares the resulting lines with
 * what a ScopedLogCapture received. Draining happens either by an explicit DrainRealtimeLog call
 * or through a RealtimeLogPump. The queue is shared between tests, so the fixture empties it
 * first, and each fixture test installs its own capture before posting.
 */
#include "base/RealtimeLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/LogSinks.h"

namespace {

// Gives the message only, such as "late #3 flagged"; the level in front of it in the expected
// lines comes from the record's level field.
std::string Numbered(const RealtimeLogRecord& r) {
  return std::string(r.label) + " #" + std::to_string(r.counts[0]) + (r.flag ? " flagged" : "");
}

RealtimeLogRecord Record(const char* label, std::uint32_t n, LogLevel level = LogLevel::Info) {
  RealtimeLogRecord r;
  r.level = level;
  r.format = &Numbered;
  r.label = label;
  r.counts[0] = n;
  return r;
}

// Every test starts from an empty queue.
class RealtimeLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Takes the lines of leftover records so that they do not reach the console. It ends with
    // SetUp, before the test body installs its own capture.
    ScopedLogCapture discard;
    DrainRealtimeLog();
  }
};

TEST_F(RealtimeLogTest, RecordsBecomeLinesOnlyWhenDrainedInPostingOrderPerThread) {
  ScopedLogCapture capture;
  std::vector<std::thread> posters;
  for (const char* label : {"render", "capture"}) {
    posters.emplace_back([label] {
      // Nothing drains while the threads post, so the queue must have room for all 40 records. A
      // failed ASSERT_TRUE leaves only this lambda, not the test.
      for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(PostRealtimeLog(Record(label, i, LogLevel::Warn)));
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(capture.Lines().empty());  // posting wrote nothing

  EXPECT_EQ(DrainRealtimeLog(), 40u);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 40u);
  std::uint32_t nextRender = 0, nextCapture = 0;
  for (const std::string& line : lines) {
    // The two threads may interleave in any way, so each label has its own counter and order is
    // checked only within a thread. rfind with position 0 tests for a prefix.
    if (line.rfind("WARN  render #", 0) == 0) {
      EXPECT_EQ(line, "WARN  render #" + std::to_string(nextRender++));
    } else {
      EXPECT_EQ(line, "WARN  capture #" + std::to_string(nextCapture++));
    }
  }
  EXPECT_EQ(nextRender, 20u);
  EXPECT_EQ(nextCapture, 20u);
  EXPECT_EQ(DrainRealtimeLog(), 0u);
}

TEST_F(RealtimeLogTest, AFullQueueDropsCountsAndSaysSoOnce) {
  ScopedLogCapture capture;
  std::uint32_t accepted = 0;
  // The capacity is not assumed, only that it is below 100: the loop counts what was accepted. If
  // 64 records fit, 65 lines follow, the first reporting 36 dropped.
  for (std::uint32_t i = 0; i < 100; ++i) accepted += PostRealtimeLog(Record("p", i)) ? 1 : 0;
  ASSERT_LT(accepted, 100u);
  DrainRealtimeLog();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), accepted + 1);
  EXPECT_EQ(lines[0],
            "WARN  Log: " + std::to_string(100 - accepted) + " audio-thread log record(s) dropped, the queue was full");
  EXPECT_EQ(lines[1], "INFO  p #0");  // the oldest are kept, the newest dropped
  EXPECT_EQ(lines.back(), "INFO  p #" + std::to_string(accepted - 1));

  // Room again, and the loss is not reported a second time.
  ASSERT_TRUE(PostRealtimeLog(Record("q", 7)));
  DrainRealtimeLog();
  EXPECT_EQ(capture.Lines().size(), accepted + 2);
  EXPECT_EQ(capture.Lines().back(), "INFO  q #7");
}

TEST_F(RealtimeLogTest, ThePumpWritesPostedRecordsWithoutBeingAsked) {
  ScopedLogCapture capture;
  {
    RealtimeLogPump pump;
    RealtimeLogRecord r = Record("late", 3, LogLevel::Warn);
    r.flag = true;
    ASSERT_TRUE(PostRealtimeLog(r));
    // Bounds the wait, so a pump that writes nothing fails the assertion below after five seconds
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (capture.Lines().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(capture.Lines(), std::vector<std::string>{"WARN  late #3 flagged"});
    ASSERT_TRUE(PostRealtimeLog(Record("last", 4)));
  }  // the pump's end writes what is left
  EXPECT_EQ(capture.Lines().back(), "INFO  last #4");
}

TEST(RealtimeLogRecordText, IsCutToFitAndJoinedToTheLabel) {
  RealtimeLogRecord r;
  r.label = "AudioGraphBackend: failed: ";
  r.SetText(std::string(500, 'x'));
  // One character of the text array is left for the terminator, hence sizeof - 1 characters of the
  // 500.
  const std::string line = RealtimeLogRecord::LabelAndText(r);
  EXPECT_EQ(line, "AudioGraphBackend: failed: " + std::string(sizeof(r.text) - 1, 'x'));
  // A shorter text must replace the long one completely, with none of the earlier characters left
  // behind it.
  r.SetText("short");
  EXPECT_EQ(RealtimeLogRecord::LabelAndText(r), "AudioGraphBackend: failed: short");
}

}  // namespace
