#include "engine/OpusDecodeThread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/AddressWait.h"
#include "base/ThreadName.h"

OpusDecodeThread::OpusDecodeThread(BlockSource source) : source_(std::move(source)) {}

OpusDecodeThread::~OpusDecodeThread() { Stop(); }

void OpusDecodeThread::Start(std::uint16_t channels, std::size_t maxReadFrames, bool keepPace) {
  Stop();
  channels_ = channels;
  keepPace_ = keepPace;
  skipped_.assign(kBlockFrames * channels_, 0.0f);
  skippedEvents_ = {};
  skippedFrames_.store(0);
  // The lead (one read plus one block), the block being read and one spare.
  slots_ = (maxReadFrames + 2 * kBlockFrames - 1) / kBlockFrames + 2;
  samples_.assign(slots_ * kBlockFrames * channels_, 0.0f);
  info_.assign(slots_, BlockInfo{});
  written_.store(0);
  released_.store(0);
  framesRead_.store(0);
  largestRead_.store(0);
  lateFrames_.store(0);
  blockOffset_ = 0;
  pendingEvents_ = {};
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
}

void OpusDecodeThread::Stop() {
  if (!thread_.joinable()) return;
  running_.store(false, std::memory_order_release);
  Wake();
  thread_.join();
}

void OpusDecodeThread::Run() {
  SetCurrentThreadName("opus-decode");
  while (running_.load(std::memory_order_acquire)) {
    // Read before looking: a wake-up after the look changes it, and the wait returns at once,
    // so none is lost. The time-out is only a backstop; the reader's wake-ups pace the work.
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    FillAhead();
    if (!running_.load(std::memory_order_acquire)) break;
    WaitOnAddressFor(wake_, seen, std::chrono::seconds(1));
  }
}

void OpusDecodeThread::Wake() {
  wake_.fetch_add(1, std::memory_order_acq_rel);
  WakeAddressWaiters(wake_);
}

void OpusDecodeThread::SkipWhatWasPadded() {
  const std::uint64_t late = lateFrames_.load(std::memory_order_acquire);
  std::uint64_t skipped = skippedFrames_.load(std::memory_order_relaxed);
  while (late - skipped >= kBlockFrames) {
    const OpusJitterBuffer::SpeechEvents events = source_(skipped_.data(), kBlockFrames);
    skippedEvents_.resumed = skippedEvents_.resumed || events.resumed;
    skippedEvents_.concealStarted = skippedEvents_.concealStarted || events.concealStarted;
    skipped += kBlockFrames;
  }
  skippedFrames_.store(skipped, std::memory_order_relaxed);
}

void OpusDecodeThread::FillAhead() {
  // The device played silence where the decoder was late; pulling that much past keeps
  // NetEq on the device's clock instead of holding it back by every late period.
  if (keepPace_) SkipWhatWasPadded();
  for (;;) {
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    if (written - released_.load(std::memory_order_acquire) >= slots_) return;
    const std::uint64_t lead = std::min<std::uint64_t>(largestRead_.load(std::memory_order_relaxed) + kBlockFrames,
                                                       (slots_ - 1) * kBlockFrames);
    if (written * kBlockFrames - framesRead_.load(std::memory_order_relaxed) >= lead) return;

    const OpusJitterBuffer::SpeechEvents events = source_(BlockSamples(written), kBlockFrames);
    info_[written % slots_] =
        BlockInfo{events.resumed || skippedEvents_.resumed, events.concealStarted || skippedEvents_.concealStarted};
    skippedEvents_ = {};
    written_.store(written + 1, std::memory_order_release);
  }
}

std::size_t OpusDecodeThread::Read(float* destination, std::size_t frames) {
  if (frames > largestRead_.load(std::memory_order_relaxed)) largestRead_.store(frames, std::memory_order_relaxed);
  const std::size_t channels = channels_;
  std::uint64_t released = released_.load(std::memory_order_relaxed);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  std::size_t done = 0;
  while (done < frames && released < written) {
    if (blockOffset_ == 0) {
      // Events belong to the period that starts playing their block.
      const BlockInfo& info = info_[released % slots_];
      pendingEvents_.resumed = pendingEvents_.resumed || info.resumed;
      pendingEvents_.concealStarted = pendingEvents_.concealStarted || info.concealStarted;
    }
    const std::size_t n = std::min(kBlockFrames - blockOffset_, frames - done);
    std::copy_n(BlockSamples(released) + blockOffset_ * channels, n * channels, destination + done * channels);
    blockOffset_ += n;
    done += n;
    if (blockOffset_ == kBlockFrames) {
      blockOffset_ = 0;
      ++released;
      released_.store(released, std::memory_order_release);
    }
  }
  const std::uint64_t framesRead = framesRead_.load(std::memory_order_relaxed) + done;
  framesRead_.store(framesRead, std::memory_order_release);
  if (done < frames) {
    std::fill(destination + done * channels, destination + frames * channels, 0.0f);
    lateFrames_.fetch_add(frames - done, std::memory_order_relaxed);
  }
  // Woken only when the lead FillAhead keeps has run short: one wake-up per decoded block
  // instead of one per device period. (`written` may be stale, never too high: a wake-up
  // too many at worst.)
  const std::uint64_t lead =
      std::min<std::uint64_t>(largestRead_.load(std::memory_order_relaxed) + kBlockFrames, (slots_ - 1) * kBlockFrames);
  if (running_.load(std::memory_order_relaxed) && (done < frames || written * kBlockFrames - framesRead < lead)) {
    Wake();
  }
  return done;
}

OpusJitterBuffer::SpeechEvents OpusDecodeThread::TakeSpeechEvents() {
  const OpusJitterBuffer::SpeechEvents events = pendingEvents_;
  pendingEvents_ = {};
  return events;
}
