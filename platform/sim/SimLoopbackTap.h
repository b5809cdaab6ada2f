#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::sim {

// Carries what a render endpoint plays to a loopback capture stream: maps channels,
// converts the rate (linear interpolation) and buffers about one period so that the
// loopback hears the audio one period later. Starved, it yields silence.
class SimLoopbackTap {
 public:
  SimLoopbackTap(std::uint32_t rate, std::uint16_t channels, std::uint32_t periodFrames);

  // Render side: `frames` interleaved frames of `srcChannels` at `srcRate`.
  void Push(const float* data, std::uint32_t frames, std::uint16_t srcChannels, std::uint32_t srcRate);
  // Loopback side: exactly `frames` frames of the tap's own channels.
  void Pull(float* out, std::uint32_t frames);

 private:
  float Source(const float* data, std::int64_t index, std::uint16_t srcChannels, std::uint16_t channel) const;
  void Append(const float* frame);

  const std::uint32_t rate_;
  const std::uint16_t channels_;
  const std::uint32_t periodFrames_;
  std::mutex mutex_;
  std::vector<float> ring_;
  std::size_t capacityFrames_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool primed_ = false;
  // Resampler state: position relative to the last frame of the previous block.
  std::uint32_t srcRate_ = 0;
  double position_ = 0.0;
  std::vector<float> previous_;
  std::vector<float> frame_;
};

}  // namespace platform::sim
