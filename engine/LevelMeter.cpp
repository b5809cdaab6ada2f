/*
 * Gathers squares and peaks per channel on one thread and turns them into decibels when another
 * thread takes a reading, which also empties the gathered values. The accumulators are separate
 * atomics with no common lock, and one frame count serves as the divisor for every channel. Reset
 * fixes how many channels are metered; until then that number is zero and Snapshot returns an
 * empty list.
 */
#include "engine/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kFloorDb = -108.0f;

// 20 log10(v) limited to -108 .. 0; -108 for silence.
float ToDb(double v) {
  // Written as a negated test so that NaN takes the floor as well as zero.
  if (!(v > 0.0)) return kFloorDb;
  const double db = 20.0 * std::log10(v);
  return static_cast<float>(std::clamp(db, static_cast<double>(kFloorDb), 0.0));
}

}  // namespace

LevelMeter::LevelMeter() {
  for (auto& s : sumSquares_) s.store(0.0, std::memory_order_relaxed);
  for (auto& p : peak_) p.store(0.0f, std::memory_order_relaxed);
}

void LevelMeter::Reset(std::uint16_t channels) {
  // Limited before the narrowing, so the count never runs past the arrays.
  channels_.store(static_cast<std::uint16_t>(std::min<std::size_t>(channels, kMaxChannels)), std::memory_order_relaxed);
  frames_.store(0, std::memory_order_relaxed);
  for (auto& s : sumSquares_) s.store(0.0, std::memory_order_relaxed);
  for (auto& p : peak_) p.store(0.0f, std::memory_order_relaxed);
}

void LevelMeter::Add(const float* samples, std::size_t frames, std::uint16_t sampleChannels) {
  // A metered channel the block lacks gets no energy, though its frames still count below.
  const std::size_t metered = std::min<std::size_t>(channels_.load(std::memory_order_relaxed), sampleChannels);
  for (std::size_t c = 0; c < metered; ++c) {
    double sum = 0.0;
    float maxAbs = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
      const float x = samples[f * sampleChannels + c];
      if (std::isnan(x)) continue;  // NaN is played as silence; keep it out of the sums too
      sum += static_cast<double>(x) * x;
      maxAbs = std::max(maxAbs, std::fabs(x));
    }
    double old = sumSquares_[c].load(std::memory_order_relaxed);
    // A failed exchange reloads `old`, so after a Snapshot took the sum this adds to zero and does
    // not bring the taken energy back.
    while (!sumSquares_[c].compare_exchange_weak(old, old + sum, std::memory_order_relaxed)) {
    }
    float oldPeak = peak_[c].load(std::memory_order_relaxed);
    while (maxAbs > oldPeak && !peak_[c].compare_exchange_weak(oldPeak, maxAbs, std::memory_order_relaxed)) {
    }
  }
  frames_.fetch_add(frames, std::memory_order_relaxed);
}

std::vector<std::pair<float, float>> LevelMeter::Snapshot() {
  const std::size_t n = channels_.load(std::memory_order_relaxed);
  const std::uint64_t f = frames_.exchange(0, std::memory_order_relaxed);
  std::vector<std::pair<float, float>> out;
  out.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double s = sumSquares_[c].exchange(0.0, std::memory_order_relaxed);
    const float p = peak_[c].exchange(0.0f, std::memory_order_relaxed);
    if (f == 0) {
      out.emplace_back(kFloorDb, kFloorDb);
    } else {
      // Squares summing to 0.5 over 2 frames give an RMS of 0.5, about -6 dB.
      out.emplace_back(ToDb(std::sqrt(s / static_cast<double>(f))), ToDb(p));
    }
  }
  return out;
}
