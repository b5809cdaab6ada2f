/*
 * Measures how alike two stretches of audio are at each candidate lag, and blends two stretches
 * into one seam. BestLag supplies the distance and Crossfade does the join; neither keeps any
 * state between calls.
 */
#include "engine/AudioSplice.h"

#include <cmath>
#include <numbers>

namespace audio_splice {

std::size_t BestLag(const float* x, std::size_t channels, std::size_t fade, std::size_t minLag, std::size_t maxLag) {
  const std::size_t n = fade * channels;
  double headEnergy = 0.0;
  for (std::size_t i = 0; i < n; ++i) headEnergy += static_cast<double>(x[i]) * x[i];
  std::size_t best = maxLag;
  // Below the lowest possible correlation of -1, so the first lag that is not silent is accepted
  // even if it matches badly.
  double bestScore = -2.0;
  // Testing before decrementing visits maxLag down to minLag inclusive and ends without unsigned
  // wraparound even when minLag is 0.
  for (std::size_t lag = maxLag + 1; lag-- > minLag;) {
    const float* y = x + lag * channels;
    double dot = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(x[i]) * y[i];
      energy += static_cast<double>(y[i]) * y[i];
    }
    const double norm = std::sqrt(headEnergy * energy);
    // Below about -100 dBFS over the seam there is nothing to match.
    if (norm < 1e-10 * static_cast<double>(n)) continue;
    const double score = dot / norm;
    // The longest lag wins a tie: it moves the queue furthest for the same seam.
    if (score > bestScore + 1e-9) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

void Crossfade(const float* from, const float* to, std::size_t channels, std::size_t fade, float* out) {
  for (std::size_t i = 0; i < fade; ++i) {
    // Sampling at half steps keeps the ramp symmetric: a fade of 4 gives about 0.04, 0.31, 0.69
    // and 0.96.
    const float g = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                            static_cast<double>(fade)));
    for (std::size_t c = 0; c < channels; ++c) {
      const float a = from[i * channels + c];
      const float b = to[i * channels + c];
      out[i * channels + c] = a + (b - a) * g;
    }
  }
}

}  // namespace audio_splice
