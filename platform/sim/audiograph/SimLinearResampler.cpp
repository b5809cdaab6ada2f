/*
 * Converts interleaved float frames to another sample rate by linear interpolation, and to another
 * channel count. Configure starts a new stream by resetting position_ and last_, which Process
 * carries from one call to the next; MapChannels keeps no state.
 */
#include "platform/sim/audiograph/SimLinearResampler.h"

#include <algorithm>

namespace platform::sim {

void SimLinearResampler::Configure(std::uint32_t channels, std::uint32_t inputRate, std::uint32_t outputRate) {
  channels_ = std::max(1u, channels);
  // A zero rate falls back to a step of 1.0, which Process treats as pass-through.
  step_ = (inputRate == 0 || outputRate == 0) ? 1.0 : static_cast<double>(inputRate) / outputRate;
  position_ = 1.0;
  last_.assign(channels_, 0.0f);
}

void SimLinearResampler::Process(const float* input, std::size_t frames, std::vector<float>& out) {
  if (frames == 0) return;
  if (step_ == 1.0) {
    out.insert(out.end(), input, input + frames * channels_);
    return;
  }
  // Positions count input frames: 0 is the previous call's last frame, k is input[k-1].
  auto value = [&](std::size_t x, std::uint32_t channel) {
    return x == 0 ? last_[channel] : input[(x - 1) * channels_ + channel];
  };
  const double end = static_cast<double>(frames);
  while (position_ <= end) {
    const auto i = static_cast<std::size_t>(position_);
    const double frac = position_ - static_cast<double>(i);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      const float a = value(i, c);
      // A fraction above 0 with position_ <= end means i < frames, so frame i + 1 is still in the
      // input; at a whole position it may not be, and is not read.
      const float b = frac > 0.0 ? value(i + 1, c) : a;
      out.push_back(static_cast<float>(a + (b - a) * frac));
    }
    position_ += step_;
  }
  // Rebases to the next call, whose 0 is this call's last frame. With step 0.5 and 2 frames the
  // loop emits positions 1, 1.5 and 2 and stops at 2.5; the remaining 0.5 lies halfway between
  // last_ and the next input[0].
  position_ -= end;
  std::copy(input + (frames - 1) * channels_, input + frames * channels_, last_.begin());
}

void MapChannels(const float* in, std::uint32_t inChannels, float* out, std::uint32_t outChannels, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = in + f * inChannels;
    float* dst = out + f * outChannels;
    if (inChannels == outChannels) {
      std::copy(src, src + inChannels, dst);
    } else if (inChannels == 1) {
      std::fill(dst, dst + outChannels, src[0]);
    } else if (outChannels == 1) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < inChannels; ++c) sum += src[c];
      dst[0] = sum / static_cast<float>(inChannels);
    } else {
      for (std::uint32_t c = 0; c < outChannels; ++c) dst[c] = c < inChannels ? src[c] : 0.0f;
    }
  }
}

}  // namespace platform::sim
