#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace platform::sim {

// A FIFO of interleaved float frames on a ring that grows only when it must; optionally
// bounded, dropping the oldest frames beyond the bound.
class SimFloatFifo {
 public:
  void Configure(std::size_t channels, std::size_t maxFrames) {
    channels_ = channels == 0 ? 1 : channels;
    maxFrames_ = maxFrames;
    Clear();
  }
  void Clear() { head_ = count_ = 0; }
  std::size_t Channels() const { return channels_; }
  std::size_t Frames() const { return count_ / channels_; }

  void Push(const float* data, std::size_t frames) {
    const std::size_t samples = frames * channels_;
    if (count_ + samples > ring_.size()) Grow(count_ + samples);
    for (std::size_t i = 0; i < samples; ++i) ring_[(head_ + count_ + i) % ring_.size()] = data[i];
    count_ += samples;
    if (maxFrames_ > 0 && count_ > maxFrames_ * channels_) Drop(count_ / channels_ - maxFrames_);
  }

  // Takes up to `frames` frames into `out`; the rest of `out` (up to `frames`) is silence.
  std::size_t Pop(float* out, std::size_t frames) {
    const std::size_t taken = std::min(frames, Frames());
    const std::size_t samples = taken * channels_;
    for (std::size_t i = 0; i < samples; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
    std::fill(out + samples, out + frames * channels_, 0.0f);
    Drop(taken);
    return taken;
  }

  void Drop(std::size_t frames) {
    const std::size_t samples = std::min(frames * channels_, count_);
    if (!ring_.empty()) head_ = (head_ + samples) % ring_.size();
    count_ -= samples;
  }

 private:
  void Grow(std::size_t needed) {
    std::vector<float> grown(std::max(needed, ring_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(grown);
    head_ = 0;
  }

  std::size_t channels_ = 1;
  std::size_t maxFrames_ = 0;
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;  // samples
};

}  // namespace platform::sim
