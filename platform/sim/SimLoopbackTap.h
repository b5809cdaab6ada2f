#pragma once

#include <chrono>
#include <condition_variable>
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
  // Render side: the stream that fed the tap stopped.
  void SourceStopped();
  // Loopback clock, before a period: while a render stream feeds the tap, waits until
  // `frames` frames are there, at most `periods` periods (the longer of the two sides')
  // after `due`. A device's loopback hears the period its speakers just played; this
  // world's render clock can run late (see SimStream::AwaitClientAfterSignal), and the
  // loopback must not hear silence in its place.
  void AwaitFeed(std::uint32_t frames, std::chrono::steady_clock::time_point due, int periods,
                 std::chrono::nanoseconds ownPeriod);

 private:
  float Source(const float* data, std::int64_t index, std::uint16_t srcChannels, std::uint16_t channel) const;
  void Append(const float* frame);

  const std::uint32_t rate_;
  const std::uint16_t channels_;
  const std::uint32_t periodFrames_;
  std::mutex mutex_;
  std::condition_variable fedCv_;
  bool fed_ = false;                        // a running render stream pushes periods
  std::chrono::nanoseconds feedPeriod_{0};  // the length of its latest push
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
