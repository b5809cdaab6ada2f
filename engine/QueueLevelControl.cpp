#include "engine/QueueLevelControl.h"

#include <algorithm>

void QueueLevelControl::Reset(const Config& config) {
  config_ = config;
  prefillFrames_.store(config.prefillFrames, std::memory_order_relaxed);
  largestChunk_.store(0, std::memory_order_relaxed);
  Restart();
}

void QueueLevelControl::Restart() {
  windowFrames_ = 0;
  windowMin_ = 0;
  windowBulk_ = false;
  windowUnderrun_ = false;
  bulkBefore_ = false;
  previousAbove_ = false;
  previousExcess_ = 0;
  previousBelow_ = false;
  previousMin_ = 0;
}

std::size_t QueueLevelControl::TargetFrames() const {
  // Between two chunks of a page that keeps pace, the low level sits about one chunk
  // below the prefill level it started at.
  const std::size_t prefill = prefillFrames_.load(std::memory_order_relaxed);
  const std::size_t chunk = largestChunk_.load(std::memory_order_relaxed);
  return (prefill > chunk ? prefill - chunk : 0) + config_.marginFrames;
}

QueueLevelControl::Splice QueueLevelControl::Observe(std::size_t level, std::size_t taken, bool writerWaiting,
                                                     bool underrun) {
  Splice splice;
  if (!config_.enabled || config_.streamRate == 0) return splice;
  windowMin_ = windowFrames_ == 0 ? level : std::min(windowMin_, level);
  windowBulk_ = windowBulk_ || writerWaiting;
  windowUnderrun_ = windowUnderrun_ || underrun;
  windowFrames_ += taken;
  if (windowFrames_ < static_cast<std::size_t>(config_.streamRate) * kWindowMs / 1000) return splice;

  // A window is complete. A page held by back-pressure in it or in the window before
  // queued its audio on purpose: what it queued drains within a window of its last wait.
  const bool bulk = windowBulk_ || bulkBefore_;
  const std::size_t target = TargetFrames();
  bool above = false;
  bool below = false;
  std::size_t excess = 0;
  if (!bulk) {
    if (!windowUnderrun_ && windowMin_ > target + config_.toleranceFrames) {
      above = true;
      excess = windowMin_ - target;
    } else if (windowMin_ + config_.marginFrames / 2 < target) {
      below = true;
    }
  }
  if (above) {
    const std::size_t large = static_cast<std::size_t>(config_.streamRate) * kLargeExcessMs / 1000;
    if (excess > large) {
      splice.removeFrames = excess;
    } else if (previousAbove_) {
      splice.removeFrames = std::min(excess, previousExcess_);
    }
  } else if (below && previousBelow_ && (windowMin_ < previousMin_ || windowUnderrun_)) {
    // Up to the top of the band, so that the stretch is not undone by a removal.
    splice.stretchFrames = target - windowMin_ + config_.toleranceFrames;
  }

  bulkBefore_ = windowBulk_;
  const bool spliced = splice.removeFrames > 0 || splice.stretchFrames > 0;
  // After a splice the level has moved: the next decision needs windows of its own.
  previousAbove_ = above && !spliced;
  previousExcess_ = excess;
  previousBelow_ = below && !spliced;
  previousMin_ = windowMin_;
  windowFrames_ = 0;
  windowBulk_ = false;
  windowUnderrun_ = false;
  return splice;
}
