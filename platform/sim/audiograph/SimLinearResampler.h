#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::sim {

// Linear-interpolation rate conversion of interleaved float frames, continuous across
// calls. Good enough for a virtual device; equal rates pass through unchanged.
class SimLinearResampler {
 public:
  void Configure(std::uint32_t channels, std::uint32_t inputRate, std::uint32_t outputRate);
  // Appends the converted frames to `out` (which grows only when its capacity is short).
  void Process(const float* input, std::size_t frames, std::vector<float>& out);

 private:
  std::uint32_t channels_ = 1;
  double step_ = 1.0;        // input frames per output frame
  double position_ = 1.0;    // of the next output frame, in input frames (see Process)
  std::vector<float> last_;  // the previous call's final frame
};

// Maps interleaved frames between channel counts: mono is copied to every channel,
// several channels fold to mono by averaging, otherwise channels are copied in order
// and extra ones are silent. `out` receives frames x outChannels values.
void MapChannels(const float* in, std::uint32_t inChannels, float* out, std::uint32_t outChannels, std::size_t frames);

}  // namespace platform::sim
