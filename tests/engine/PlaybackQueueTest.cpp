// The live playback queue holds its target: a stall (even one longer than the queue) or a
// late start leaves no standing latency, a page whose clock drifts is followed, a page that
// queues on purpose (held by back-pressure, or asking for a queued stream) loses nothing,
// and a splice has no step.
// Driven period by period: the device clock is the test's loop, the page's clock a
// multiple of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "engine/EventQueue.h"
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"
#include "support/OpusMessages.h"

namespace enginetest {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 144;  // 3 ms device periods
constexpr std::uint32_t kChunk = 480;   // the page sends 10 ms messages
constexpr double kToneHz = 440.0;
constexpr float kToneLevel = 0.5f;

// The page's clock, by which the bridge judges whether a page sends ahead of real time.
std::chrono::steady_clock::time_point pageNow;
std::chrono::steady_clock::time_point PageNow() { return pageNow; }

class LiveStream {
 public:
  // `ppm`: how much faster the page's clock runs than the device's.
  explicit LiveStream(QueuePolicy policy = {}, std::uint32_t jitterBufferMs = 0, double ppm = 0.0)
      : pageRatio_(1.0 + ppm * 1e-6) {
    pageNow = pageStart_;
    path_.SetClock(&PageNow);
    StreamRequest request = F32Request("spk", 1, jitterBufferMs);
    request.queue = policy;
    path_.Prepare(request, testsupport::FloatFormat(kRate, 1), kPeriod, jitterBufferMs);
    flags_.playbackOpen = true;
    flags_.bytesPerStreamFrame = 4;
    flags_.playbackRunning = true;
  }

  // One device period: the page sends what its clock has produced by now, then the
  // device takes a period. Returns the period's samples.
  const std::vector<float>& Period(bool pageSends = true) {
    deviceFrames_ += kPeriod;
    if (pageSends) SendDue();
    path_.Render(buffer_.data(), kPeriod, buffer_.size());
    std::memcpy(out_.data(), buffer_.data(), buffer_.size());
    heard_.insert(heard_.end(), out_.begin(), out_.end());
    return out_;
  }

  void Run(double seconds, bool pageSends = true) {
    const auto periods = static_cast<int>(seconds * kRate / kPeriod);
    for (int i = 0; i < periods; ++i) Period(pageSends);
  }

  // The device took no periods for `ms` while the page's clock went on (the bridge or the
  // sound server stalled, or the device took the stream up late).
  void Stall(double ms) { stalledFrames_ += ms * kRate / 1000.0; }

  // The page's messages due by the device time, whole chunks only.
  void SendDue() {
    const std::size_t chunks = ChunksDue();
    for (std::size_t i = 0; i < chunks; ++i) SendChunk();
  }

  // Moves the page's clock to the device time (plus stalls) and counts the chunks due by it.
  std::size_t ChunksDue() {
    const double due = static_cast<double>(deviceFrames_.load()) * pageRatio_ + stalledFrames_;
    pageNow =
        pageStart_ +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(due / kRate));
    std::size_t chunks = 0;
    while (static_cast<double>(sentFrames_.load() + (chunks + 1) * kChunk) <= due) ++chunks;
    return chunks;
  }

  void SendChunk() {
    std::vector<float> chunk(kChunk);
    for (std::uint32_t i = 0; i < kChunk; ++i) {
      chunk[i] = kToneLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                          static_cast<double>(sentFrames_.load() + i) / kRate));
    }
    const std::vector<std::uint8_t> bytes = FloatBytes(chunk);
    ASSERT_TRUE(path_.Push(bytes.data(), bytes.size()));
    sentFrames_ += kChunk;
  }

  double QueuedMs() const { return static_cast<double>(path_.QueuedFrames()) * 1000.0 / kRate; }
  double TrimmedMs() const { return static_cast<double>(path_.SplicedOutFrames()) * 1000.0 / kRate; }
  double StretchedMs() const { return static_cast<double>(path_.SplicedInFrames()) * 1000.0 / kRate; }
  std::uint64_t Underruns() const { return path_.Underruns(); }
  std::size_t SentFrames() const { return sentFrames_; }

  // The page has sent every chunk due by the device time (a page writing on its own thread).
  bool PageCaughtUp() const {
    const double due = static_cast<double>(deviceFrames_.load()) * pageRatio_ + stalledFrames_;
    return static_cast<double>(sentFrames_.load() + kChunk) > due;
  }
  PlaybackPath& Path() { return path_; }
  const std::vector<float>& Heard() const { return heard_; }

  // The largest step between two neighbouring samples of what was heard from `from` on.
  float LargestStep(std::size_t from) const {
    float largest = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < heard_.size(); ++i) {
      largest = std::max(largest, std::fabs(heard_[i] - heard_[i - 1]));
    }
    return largest;
  }

 private:
  StreamFlags flags_;
  EventQueue events_;
  PlaybackPath path_{flags_, events_};
  double pageRatio_;
  const std::chrono::steady_clock::time_point pageStart_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> deviceFrames_{0};  // read by a page writing on its own thread
  std::atomic<std::uint64_t> sentFrames_{0};
  double stalledFrames_ = 0.0;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kPeriod * 4);
  std::vector<float> out_ = std::vector<float>(kPeriod);
  std::vector<float> heard_;
};

// The steepest a 440 Hz tone at this level moves between two samples; a cut without a
// crossfade jumps by up to twice the level.
const float kToneSlope = static_cast<float>(2.0 * std::numbers::pi * kToneHz * kToneLevel / kRate);

// Median of the queue over `seconds`, sampled every period.
double MedianQueueMs(LiveStream& stream, double seconds) {
  std::vector<double> levels;
  for (int i = 0; i < static_cast<int>(seconds * kRate / kPeriod); ++i) {
    stream.Period();
    levels.push_back(stream.QueuedMs());
  }
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

// A stall of the bridge (no device periods while the page goes on sending) or a device
// that took the stream up late: the queue grows by the stall, and the page would hear
// that much later for the rest of the stream.
TEST(PlaybackQueue, AStallLeavesNoStandingLatency) {
  for (const std::uint32_t jitterBufferMs : {0u, 40u}) {
    SCOPED_TRACE(jitterBufferMs);
    LiveStream stream({}, jitterBufferMs);
    stream.Run(2.0);
    const double before = MedianQueueMs(stream, 1.0);
    const std::uint64_t underruns = stream.Underruns();
    const std::size_t spliceFrom = stream.Heard().size();
    const double trimmed = stream.TrimmedMs();
    stream.Stall(300.0);
    stream.Period();
    EXPECT_GT(stream.QueuedMs(), before + 250.0);
    stream.Run(2.0);
    const double after = MedianQueueMs(stream, 1.0);
    EXPECT_NEAR(after, before, 5.0) << "queue before " << before << " ms, after " << after << " ms";
    EXPECT_NEAR(stream.TrimmedMs() - trimmed, 300.0, 15.0);
    EXPECT_EQ(stream.Underruns(), underruns);
    EXPECT_LE(stream.LargestStep(spliceFrom), 1.5f * kToneSlope) << "a splice left a step";
  }
}

// A stall longer than the queue: the page's backlog fills it and its writer waits for room
// as a bulk sender's does, but the page never sent ahead of its clock, so it is still live
// and the queue goes back to its target.
TEST(PlaybackQueue, AStallLongerThanTheQueueLeavesNoStandingLatency) {
  LiveStream stream({}, 20);
  stream.Run(2.0);
  const double before = MedianQueueMs(stream, 1.0);
  stream.Stall(800.0);
  // From here the page writes on its own thread, as the bridge's connection does: its
  // backlog fills the queue and it waits for room while the device plays on.
  std::atomic<bool> stop{false};
  auto writer = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      const std::size_t due = stream.ChunksDue();
      for (std::size_t i = 0; i < due; ++i) stream.SendChunk();
      if (due == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // The device takes a period once the page has sent all that is due, or while the queue is
  // full and the page waits for room: real time for both, whatever the test's scheduling.
  constexpr std::size_t kQueueBytes = kRate / 2 * 4;  // 500 ms of mono floats
  for (int taken = 0; taken < static_cast<int>(3.0 * kRate / kPeriod);) {
    const std::size_t queued = stream.Path().RingAvailable();
    if (queued >= kPeriod * 4 && (stream.PageCaughtUp() || queued + kChunk * 4 > kQueueBytes)) {
      stream.Period(false);
      ++taken;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  stop = true;
  writer.get();
  stream.Run(2.0);  // the page on time again
  const double after = MedianQueueMs(stream, 1.0);
  EXPECT_NEAR(after, before, 5.0) << "queue before " << before << " ms, after " << after << " ms";
}

// A page whose clock runs 300 ppm fast or slow: over a minute that is 18 ms of growth or
// of shortfall, which would end in standing latency or in underruns and resyncs.
TEST(PlaybackQueue, ClockDriftIsFollowedWithoutAResync) {
  for (const double ppm : {300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    LiveStream stream({}, 20, ppm);
    stream.Run(3.0);
    const double target = MedianQueueMs(stream, 2.0);
    const std::uint64_t underruns = stream.Underruns();
    const std::size_t from = stream.Heard().size();
    double lowest = 1e9;
    double highest = 0.0;
    for (int second = 0; second < 60; ++second) {
      const double median = MedianQueueMs(stream, 1.0);
      lowest = std::min(lowest, median);
      highest = std::max(highest, median);
    }
    EXPECT_GE(lowest, target - 5.0) << "target " << target << " ms";
    EXPECT_LE(highest, target + 5.0) << "target " << target << " ms";
    EXPECT_EQ(stream.Underruns(), underruns);
    EXPECT_GT(ppm > 0 ? stream.TrimmedMs() : stream.StretchedMs(), 10.0);
    EXPECT_LE(stream.LargestStep(from), 1.5f * kToneSlope) << "a splice left a step";
  }
}

// Sending ahead on purpose: a page held by back-pressure (its writer waiting for room in
// a full queue, here two seconds of audio sent as fast as the queue takes it), or one
// that asked for a queued stream and keeps 400 ms queued, hears every sample it sent, in
// order.
TEST(PlaybackQueue, AudioQueuedOnPurposeIsNeverDropped) {
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "held by back-pressure" : "queued stream");
    LiveStream stream(bulk ? QueuePolicy{} : QueuePolicy{false, std::nullopt}, 0);
    if (bulk) {
      auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) stream.SendChunk();
      });
      // The device takes a period only while the writer is held up, the ring too full for
      // its next chunk, as a real device slower than a bulk sender does: however the two
      // threads are scheduled, the device never drains the queue behind the writer's back.
      const auto writerHeldUp = [&] {
        PlaybackPath& path = stream.Path();
        return path.WriterWaiting() && path.RingAvailable() + kChunk * sizeof(float) > path.RingCapacity();
      };
      while (writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (writerHeldUp()) {
          stream.Period(false);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      writer.get();
    } else {
      stream.Stall(400.0);
      stream.Run(3.0);
    }
    const std::size_t sent = stream.SentFrames();
    stream.Run(1.0, false);  // drains
    EXPECT_EQ(stream.TrimmedMs(), 0.0);
    // Every sample came out in order: the tone's phase runs on without a jump.
    const std::vector<float>& heard = stream.Heard();
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, heard.end());
    const auto start = static_cast<std::size_t>(first - heard.begin()) - 1;  // sample 0 is 0
    ASSERT_GE(heard.size(), start + sent);
    for (std::size_t i = 0; i < sent; ++i) {
      const float expected =
          kToneLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / kRate));
      ASSERT_NEAR(heard[start + i], expected, 1e-6) << "sample " << i;
    }
  }
}

// A page that asked for a queued stream keeps the latency a stall gave it; one that
// accepts some extra latency keeps that much, and past it the queue goes back to its target.
TEST(PlaybackQueue, ThePagesChoiceBoundsTheTrim) {
  struct Case {
    const char* name;
    QueuePolicy policy;
    double trimmedAtLeast;
    double trimmedAtMost;
  };
  const Case cases[] = {
      {"queued", QueuePolicy{false, std::nullopt}, 0.0, 0.0},
      {"live, 100 ms extra accepted", QueuePolicy{true, 100}, 285.0, 315.0},
      {"live, 400 ms extra accepted", QueuePolicy{true, 400}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveStream stream(c.policy, 0);
    stream.Run(2.0);
    const std::uint64_t underruns = stream.Underruns();
    const double trimmed = stream.TrimmedMs();
    stream.Stall(300.0);
    stream.Run(3.0);
    EXPECT_GE(stream.TrimmedMs() - trimmed, c.trimmedAtLeast);
    EXPECT_LE(stream.TrimmedMs() - trimmed, c.trimmedAtMost);
    EXPECT_EQ(stream.Underruns(), underruns);
  }
}

// An Opus stream whose device has not started 200 ms after the open: a live page's packets
// meanwhile would all play before anything new (NetEq speeds a backlog away only slowly),
// so the jitter buffer keeps no more than its delay and a packet or two; a queued page's
// packets all stay.
TEST(PlaybackQueue, ALateDeviceLeavesALiveOpusStreamNoBacklog) {
  constexpr std::uint32_t kDelayMs = 20;
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "queued");
    StreamFlags flags;
    EventQueue events;
    PlaybackPath path(flags, events);
    StreamRequest request = F32Request("spk", 2, kDelayMs);
    request.codec = Codec::Opus;
    request.queue = QueuePolicy{live, std::nullopt};
    path.Prepare(request, testsupport::FloatFormat(kRate, 2), kPeriod, kDelayMs);
    flags.playbackOpen = true;
    flags.playbackRunning = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    testsupport::OpusMessages page;
    for (int i = 0; i < 50; ++i) {  // one second of 20 ms packets, no device period yet
      // As the server hands a message on: without waiting if it can, else on a worker.
      const std::vector<std::uint8_t> message = page.Next();
      ASSERT_TRUE(path.TryPush(message.data(), message.size()) || path.Push(message.data(), message.size()));
    }
    const double held = path.OpusStats().bufferMs;
    const double dropped = static_cast<double>(path.SplicedOutFrames()) * 1000.0 / kRate;
    if (live) {
      EXPECT_LE(held, kDelayMs + 20 + 20) << "a packet over the cap is the most it may hold";
      EXPECT_NEAR(dropped + held, 1000.0, 30.0);
    } else {
      EXPECT_GE(held, 950.0);
      EXPECT_EQ(dropped, 0.0);
    }
    flags.playbackRunning = false;
    path.StopDecoding();
  }
}

// An Opus stream that has been playing: packets that pile up in NetEq past its target (a
// stall, then the page's backlog arriving at once) are dropped for a live page; a page that
// queued ahead of real time from the open, or asked for a queued stream, keeps them all.
TEST(PlaybackQueue, AnOpusStallBacklogIsDroppedOnlyForALivePage) {
  struct Case {
    const char* name;
    bool live;
    double aheadAtOpenS;  // sent at once right after the open
    bool dropped;
  };
  const Case cases[] = {
      {"live", true, 0.0, true},
      {"live, but queueing from the open", true, 2.0, false},
      {"queued", false, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    pageNow = start;
    StreamFlags flags;
    EventQueue events;
    PlaybackPath path(flags, events);
    path.SetClock(&PageNow);
    StreamRequest request = F32Request("spk", 2, 20);
    request.codec = Codec::Opus;
    request.queue = QueuePolicy{c.live, std::nullopt};
    path.Prepare(request, testsupport::FloatFormat(kRate, 2), kPeriod, 20);
    flags.playbackOpen = true;
    flags.playbackRunning = true;
    std::vector<std::uint8_t> device(kPeriod * 8);
    path.Render(device.data(), kPeriod, device.size());  // the device has started
    testsupport::OpusMessages page;
    const auto send = [&](double seconds) {
      for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {  // 20 ms packets
        const std::vector<std::uint8_t> message = page.Next();
        ASSERT_TRUE(path.Push(message.data(), message.size()));
      }
    };
    pageNow = start + std::chrono::milliseconds(100);
    send(c.aheadAtOpenS);
    // Two seconds on, the page's next second arrives at once, as after a stall.
    pageNow = start + std::chrono::milliseconds(2000);
    send(1.0);
    const double droppedMs = static_cast<double>(path.SplicedOutFrames()) * 1000.0 / kRate;
    if (c.dropped) {
      EXPECT_GE(droppedMs, 500.0);
      EXPECT_LE(path.OpusStats().bufferMs, 20 + 60 + 20);
    } else {
      EXPECT_EQ(droppedMs, 0.0);
    }
    flags.playbackRunning = false;
    path.StopDecoding();
  }
}

}  // namespace
}  // namespace enginetest
