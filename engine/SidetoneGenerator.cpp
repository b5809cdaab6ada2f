#include "engine/SidetoneGenerator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr double kTwoPi = 6.283185307179586476925286766559;
// Below this the envelope counts as silent (the generator may go idle).
constexpr double kSilentEnvelope = 0.0001;
// Far below audibility; flushing to zero keeps a decaying envelope out of denormals.
constexpr double kEnvelopeFloor = 1e-30;

}  // namespace

SidetoneGenerator::SidetoneGenerator() = default;

std::int64_t SidetoneGenerator::MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint16_t SidetoneGenerator::ClampToneHz(double toneHz) {
  return static_cast<std::uint16_t>(std::clamp(toneHz, 0.0, 65535.0));
}

std::uint8_t SidetoneGenerator::ClampLevelPercent(double levelPercent) {
  return static_cast<std::uint8_t>(std::clamp(levelPercent, 0.0, 100.0));
}

void SidetoneGenerator::SetTone(std::uint16_t toneHz, std::uint8_t levelPercent) {
  toneHz_.store(toneHz, std::memory_order_relaxed);
  levelPercent_.store(ClampLevelPercent(levelPercent), std::memory_order_relaxed);
}

void SidetoneGenerator::Key(bool gate, std::int64_t timeNs) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  if (gate == lastKeyedGate_) return;
  lastKeyedGate_ = gate;
  const std::uint32_t index = writeCount_.load(std::memory_order_relaxed);
  KeySlot& slot = ring_[index % kRingSize];
  // Release stores: a render thread that sees either value also sees the
  // writeCount published before this write began, so it can tell the slot
  // has been rewritten since it read writeCount.
  slot.timeNs.store(timeNs, std::memory_order_release);
  slot.gate.store(gate, std::memory_order_release);
  // Publish only once the entry is complete.
  writeCount_.store(index + 1, std::memory_order_release);
}

std::int64_t SidetoneGenerator::SamplePosition(std::int64_t timeNs) const {
  // (t - anchor) * rate / 1e9, split into whole seconds and the rest so that a
  // stream open for days cannot overflow; truncates exactly like the product.
  const std::int64_t elapsed = timeNs - anchorTimeNs_;
  const std::int64_t rate = rate_;
  const std::int64_t seconds = elapsed / kNsPerSecond;
  const std::int64_t rest = elapsed % kNsPerSecond;
  return seconds * rate + rest * rate / kNsPerSecond + anchorSamples_;
}

void SidetoneGenerator::Anchor(std::int64_t nowNs) {
  anchorTimeNs_ = nowNs;
  anchorSamples_ = samplesPlayed_;
  windowEnd_ = samplesPlayed_ + rate_;
  windowMax_ = prevWindowMax_ = latencySamples_ = windowPeak_ = 0;
  anchorValid_ = true;
}

void SidetoneGenerator::BeginBlock(std::int64_t nowNs, std::uint32_t frames, std::uint32_t rate) {
  samplesPlayed_ += blockFrames_;
  blockStart_ = samplesPlayed_;
  blockFrames_ = frames;
  blockIndex_ = lastAppliedIndex_ = 0;
  const bool rateChanged = rate != rate_;
  rate_ = rate;
  if (rate == 0) return;
  if (rateChanged) envelopeStep_ = 1.0 - std::exp(-1.0 / (rate * 0.003));

  // Positions learned at another rate mean nothing at this one.
  if (!anchorValid_ || rateChanged) {
    Anchor(nowNs);
  } else {
    const std::int64_t halfSecond = rate / 2;
    std::int64_t diff = samplesPlayed_ - SamplePosition(nowNs);
    if (diff > halfSecond || diff < -halfSecond) {
      // The clocks parted (a stall, a device restart): start the mapping afresh.
      Anchor(nowNs);
    } else {
      // The margin: the largest lead of the sample clock over the wall clock
      // in this or the previous one-second window, at most a quarter second.
      windowPeak_ = std::max(windowPeak_, diff);
      if (diff > windowMax_) windowMax_ = std::min<std::int64_t>(diff, rate / 4);
      if (samplesPlayed_ >= windowEnd_) {
        // Every period of the window started late against the mapping: the
        // sample clock has fallen behind (a short dropout, clock drift), and
        // key changes would be placed that much too late. Move the mapping by
        // the smallest lateness seen, so periods are on time again.
        if (windowPeak_ < 0) {
          anchorSamples_ += windowPeak_;
          diff -= windowPeak_;
        }
        prevWindowMax_ = windowMax_;
        windowEnd_ = samplesPlayed_ + rate;
        windowMax_ = std::max<std::int64_t>(diff, 0);
        windowPeak_ = diff;
      }
      latencySamples_ = std::max(windowMax_, prevWindowMax_);
    }
  }
  Schedule();
}

// Scheduling, and the catch-up when keying outruns the ring.
//
// Key may rewrite a slot at any moment, including while it is being copied
// here, so the shared ring is read only in this function: each entry is copied
// together with its gate into the render thread's own schedule, and NextSample
// never looks at the shared ring. After copying, writeCount is read again; with
// that value at W, a Key call may be busy writing entry W into the slot of
// entry W - 128, so only entries W - 127 and newer are trusted (the release
// stores in Key make any newer write seen here show up in W).
//
// When more than 128 entries are waiting, or some copied entries turn out to be
// rewritten, the older ones are skipped unread. Everything older than a skipped
// entry, i.e. all that is still waiting in the schedule, is then applied at once
// and in order at the start of this period (so the gate before the kept entries
// is the one keyed before them), and the counters jump past the skipped entries.
// The same happens to the oldest scheduled entries when new ones would push
// the schedule past 128. The newest entry is never dropped, so once keying
// pauses for a period, the last written gate is applied at its place.
void SidetoneGenerator::Schedule() {
  const std::uint32_t written = writeCount_.load(std::memory_order_acquire);
  std::uint32_t first = scheduledCount_;
  if (written - first > kRingSize) first = written - kRingSize;
  const std::uint32_t count = written - first;
  if (count == 0) return;

  struct Copied {
    std::int64_t timeNs;
    bool gate;
  };
  std::array<Copied, kRingSize> copied;
  for (std::uint32_t i = 0; i < count; ++i) {
    const KeySlot& slot = ring_[(first + i) % kRingSize];
    copied[i].timeNs = slot.timeNs.load(std::memory_order_acquire);
    copied[i].gate = slot.gate.load(std::memory_order_acquire);
  }
  const std::uint32_t after = writeCount_.load(std::memory_order_acquire);
  std::uint32_t kept = 0;
  if (after - first > kRingSize - 1) kept = std::min(count, after - first - (kRingSize - 1));

  if (first + kept != scheduledCount_) DropUnread(first + kept);
  for (std::uint32_t i = kept; i < count; ++i) {
    const std::int64_t position = anchorValid_ ? SamplePosition(copied[i].timeNs) + latencySamples_ : blockStart_;
    Enqueue(first + i, position, copied[i].gate);
  }
}

void SidetoneGenerator::DropUnread(std::uint32_t firstKept) {
  while (appliedCount_ != scheduledCount_) ApplyOldestNow();
  appliedCount_ = scheduledCount_ = firstKept;
}

void SidetoneGenerator::Enqueue(std::uint32_t index, std::int64_t position, bool gate) {
  while (index - appliedCount_ >= kRingSize) ApplyOldestNow();
  scheduled_[index % kRingSize] = Scheduled{position, gate};
  scheduledCount_ = index + 1;
}

void SidetoneGenerator::ApplyOldestNow() {
  gate_.store(scheduled_[appliedCount_ % kRingSize].gate, std::memory_order_relaxed);
  ++appliedCount_;
}

bool SidetoneGenerator::IsIdle() const {
  return appliedCount_ == writeCount_.load(std::memory_order_acquire) && !gate_.load(std::memory_order_relaxed) &&
         envelope_ <= kSilentEnvelope;
}

SidetoneSample SidetoneGenerator::NextSample() {
  if (rate_ == 0) return {};

  // Due entries, in order; a late one lands on the first frame, and none lands
  // before the one ahead of it.
  while (appliedCount_ != scheduledCount_) {
    const Scheduled& entry = scheduled_[appliedCount_ % kRingSize];
    const std::int64_t due = entry.position - blockStart_;
    if (static_cast<std::int64_t>(blockIndex_) < std::max<std::int64_t>(lastAppliedIndex_, due)) break;
    gate_.store(entry.gate, std::memory_order_relaxed);
    ++appliedCount_;
    lastAppliedIndex_ = blockIndex_;
  }
  if (blockIndex_ < blockFrames_) ++blockIndex_;

  // One-pole smoother, 3 ms time constant: no clicks at key changes.
  const double target = gate_.load(std::memory_order_relaxed) ? 1.0 : 0.0;
  envelope_ += envelopeStep_ * (target - envelope_);
  if (envelope_ < kEnvelopeFloor) envelope_ = 0.0;

  phase_ += kTwoPi * toneHz_.load(std::memory_order_relaxed) / rate_;
  if (phase_ >= kTwoPi) {
    phase_ -= kTwoPi;
    // Only a tone above the sample rate steps more than a full turn.
    if (phase_ >= kTwoPi) phase_ = std::fmod(phase_, kTwoPi);
  }

  const double gain = levelPercent_.load(std::memory_order_relaxed) / 100.0 * envelope_;
  return SidetoneSample{static_cast<float>(std::sin(phase_) * gain), static_cast<float>(gain)};
}

void SidetoneGenerator::Reset() {
  std::lock_guard<std::mutex> lock(keyMutex_);
  lastKeyedGate_ = false;
  scheduledCount_ = appliedCount_ = writeCount_.load(std::memory_order_relaxed);

  anchorValid_ = false;
  anchorTimeNs_ = anchorSamples_ = samplesPlayed_ = 0;
  rate_ = 0;
  windowMax_ = prevWindowMax_ = latencySamples_ = windowEnd_ = windowPeak_ = 0;

  blockStart_ = 0;
  blockFrames_ = blockIndex_ = lastAppliedIndex_ = 0;

  gate_.store(false, std::memory_order_relaxed);
  phase_ = envelope_ = 0.0;
}

void MixSidetoneBlock(SidetoneGenerator& generator, float* interleaved, std::uint32_t frames, std::uint32_t channels) {
  if (generator.IsIdle()) return;
  for (std::uint32_t f = 0; f < frames; ++f) {
    const SidetoneSample t = generator.NextSample();
    float* frame = interleaved + static_cast<std::size_t>(f) * channels;
    for (std::uint32_t c = 0; c < channels; ++c) frame[c] = MixSidetoneSample(frame[c], t);
  }
}
