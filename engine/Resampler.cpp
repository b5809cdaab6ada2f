/*
 * Wraps one optional speexdsp state, and whether that state exists decides what Process does:
 * filter, or copy frames unchanged. Configure drops the old state first and stores a new one only
 * once it was created without error, so a failure leaves the copy path. Nothing here locks, so
 * Configure must not overlap Process.
 */
#include "engine/Resampler.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <speex/speex_resampler.h>

namespace {
constexpr int kQuality = 5;  // on speexdsp's 0..10 scale
// speexdsp counts frames in 32 bits. Clamping before the cast makes a larger request a partial
// one, reported through the counts, instead of a wrapped length.
constexpr std::size_t kMaxCall = std::numeric_limits<spx_uint32_t>::max();
}  // namespace

Resampler::~Resampler() { Destroy(); }

void Resampler::Destroy() {
  if (state_ != nullptr) {
    speex_resampler_destroy(state_);
    state_ = nullptr;
  }
}

void Resampler::Configure(std::uint16_t channels, std::uint32_t inputRate, std::uint32_t outputRate) {
  Destroy();
  channels_ = channels;
  if (inputRate == outputRate) return;
  int err = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state = speex_resampler_init(channels, inputRate, outputRate, kQuality, &err);
  if (state == nullptr) return;
  if (err != RESAMPLER_ERR_SUCCESS) {
    speex_resampler_destroy(state);
    return;
  }
  // Without this the first output would be the filter's leading silence (its latency).
  speex_resampler_skip_zeros(state);
  state_ = state;
}

void Resampler::Process(const float* input, std::size_t& inputFrames, float* output, std::size_t& outputFrames) {
  if (state_ == nullptr) {
    const std::size_t n = std::min(inputFrames, outputFrames);
    if (n > 0) std::memmove(output, input, n * channels_ * sizeof(float));
    // With 480 frames in and room for 441, both counts become 441 and the caller still holds the
    // other 39.
    inputFrames = n;
    outputFrames = n;
    return;
  }
  auto inLen = static_cast<spx_uint32_t>(std::min(inputFrames, kMaxCall));
  auto outLen = static_cast<spx_uint32_t>(std::min(outputFrames, kMaxCall));
  speex_resampler_process_interleaved_float(state_, input, &inLen, output, &outLen);
  inputFrames = inLen;
  outputFrames = outLen;
}
