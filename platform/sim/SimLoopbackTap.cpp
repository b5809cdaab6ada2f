/*
 * Converts the blocks a render stream plays to the rate and channel count of a loopback capture.
 * Push resamples a block into a ring of frames, Pull takes frames out and fills any shortage with
 * zeros, and AwaitFeed lets the capture side wait for either a Push or SourceStopped. One mutex
 * guards the ring and the feed state, so the two sides can run on different threads.
 */
#include "platform/sim/SimLoopbackTap.h"

#include <algorithm>
#include <cmath>

namespace platform::sim {

SimLoopbackTap::SimLoopbackTap(std::uint32_t rate, std::uint16_t channels, std::uint32_t periodFrames)
    : rate_(rate), channels_(channels), periodFrames_(periodFrames) {
  // Holds one second or eight periods, whichever is longer: 48000 Hz with 480-frame periods gives
  // 48000 frames.
  capacityFrames_ = std::max<std::size_t>(rate, 8u * periodFrames);
  ring_.assign(capacityFrames_ * channels, 0.0f);
  previous_.assign(channels, 0.0f);
  frame_.assign(channels, 0.0f);
}

// A negative index reads the saved frame, which is already in the tap's channel layout. Otherwise
// stereo 0.2 and 0.6 become 0.4 in mono, stereo to four channels repeats as 0, 1, 0, 1, and six
// channels to stereo keep the first two.
float SimLoopbackTap::Source(const float* data, std::int64_t index, std::uint16_t srcChannels,
                             std::uint16_t channel) const {
  if (index < 0) return previous_[channel];
  const float* frame = data + index * srcChannels;
  if (srcChannels == channels_) return frame[channel];
  if (channels_ == 1) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < srcChannels; ++c) sum += frame[c];
    return sum / srcChannels;
  }
  return frame[channel % srcChannels];
}

void SimLoopbackTap::Append(const float* frame) {
  if (count_ == capacityFrames_) {  // full: the oldest frame goes
    head_ = (head_ + 1) % capacityFrames_;
    --count_;
  }
  float* slot = ring_.data() + ((head_ + count_) % capacityFrames_) * channels_;
  std::copy(frame, frame + channels_, slot);
  ++count_;
}

void SimLoopbackTap::Push(const float* data, std::uint32_t frames, std::uint16_t srcChannels, std::uint32_t srcRate) {
  if (frames == 0 || srcChannels == 0 || srcRate == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The kept position and frame belong to the old rate, so the resampler restarts from silence;
  // frames already in the ring stay.
  if (srcRate != srcRate_) {
    srcRate_ = srcRate;
    position_ = 0.0;
    std::fill(previous_.begin(), previous_.end(), 0.0f);
  }
  // Source frames per output frame. At equal rates the step is 1, and a first block of 480 frames
  // gives 480, led by the saved frame; from 96000 to 48000 Hz the step is 2 and gives 240.
  const double step = static_cast<double>(srcRate) / rate_;
  // Index -1 is the previous block's last frame; interpolate between i and i+1.
  while (position_ + 1.0 <= frames) {
    const double base = std::floor(position_);
    const double frac = position_ - base;
    const auto i = static_cast<std::int64_t>(base) - 1;
    for (std::uint16_t c = 0; c < channels_; ++c) {
      const float a = Source(data, i, srcChannels, c);
      const float b = Source(data, i + 1, srcChannels, c);
      frame_[c] = static_cast<float>(a + (b - a) * frac);
    }
    Append(frame_.data());
    position_ += step;
  }
  position_ -= frames;
  // Stored after channel mapping, as Source expects. The early return for zero frames keeps the
  // subtraction from wrapping.
  for (std::uint16_t c = 0; c < channels_; ++c) previous_[c] = Source(data, frames - 1, srcChannels, c);
  fed_ = true;
  // 480 frames at 48000 Hz give 10 ms; widening first keeps the multiplication out of 32 bits.
  feedPeriod_ = std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1000000000 / srcRate);
  fedCv_.notify_all();
}

void SimLoopbackTap::SourceStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends a wait in AwaitFeed at once; frames already buffered remain for Pull.
  fed_ = false;
  fedCv_.notify_all();
}

void SimLoopbackTap::AwaitFeed(std::uint32_t frames, std::chrono::steady_clock::time_point due, int periods,
                               std::chrono::nanoseconds ownPeriod) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With an own period of 10 ms, a feed period of 20 ms and 2 periods, the limit is 40 ms after
  // the due time. It is fixed here, so pushes during the wait do not extend it.
  const auto deadline = due + periods * std::max(ownPeriod, feedPeriod_);
  // Before the tap is primed (and after it starved) silence is what the loopback hears anyway.
  fedCv_.wait_until(lock, deadline, [&] { return !fed_ || !primed_ || count_ >= frames; });
}

void SimLoopbackTap::Pull(float* out, std::uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With 480-frame periods nothing is handed out until 960 frames are held, so a Pull of one
  // period leaves another in reserve for a late Push.
  if (!primed_ && count_ >= 2u * periodFrames_) primed_ = true;
  std::size_t take = 0;
  if (primed_) {
    take = std::min<std::size_t>(count_, frames);
    for (std::size_t f = 0; f < take; ++f) {
      const float* slot = ring_.data() + ((head_ + f) % capacityFrames_) * channels_;
      std::copy(slot, slot + channels_, out + f * channels_);
    }
    head_ = (head_ + take) % capacityFrames_;
    count_ -= take;
    if (take < frames) primed_ = false;  // starved: wait for a fresh period of slack
  }
  // While unprimed, take is 0 and the whole output becomes silence.
  std::fill(out + take * channels_, out + static_cast<std::size_t>(frames) * channels_, 0.0f);
}

}  // namespace platform::sim
