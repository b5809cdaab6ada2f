#pragma once

#include <cstddef>

// Removes or repeats a stretch of interleaved float audio without a click: the seam is a
// raised-cosine crossfade of `fade` frames between the audio before it and the audio a
// `lag` frames away, and the lag is chosen where the two sides look most alike (a whole
// number of pitch periods for a tone or voice), as time-scale modifiers such as WSOLA do.
// Everything works in place on caller-owned buffers: no allocation, fit for the render
// thread.
namespace audio_splice {

// The lag in [minLag, maxLag] whose `fade` frames starting there correlate best with the
// first `fade` frames of `x`; `x` holds at least maxLag + fade frames. A silent stretch
// has no best lag: then maxLag.
std::size_t BestLag(const float* x, std::size_t channels, std::size_t fade, std::size_t minLag, std::size_t maxLag);

// Writes the seam: out[i] = from[i] * (1 - g) + to[i] * g for `fade` frames, g rising
// from 0 to 1 on a raised cosine. `out` may be `from`.
void Crossfade(const float* from, const float* to, std::size_t channels, std::size_t fade, float* out);

}  // namespace audio_splice
