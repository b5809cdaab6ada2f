#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Per-channel RMS and peak levels of one direction. One real-time thread Adds blocks;
// another thread takes Snapshots, each covering the audio since the previous one.
// Lock-free: all accumulators are atomics.
class LevelMeter {
 public:
  static constexpr std::size_t kMaxChannels = 8;

  LevelMeter();

  // Meters min(channels, 8) channels from now on and clears the accumulators.
  void Reset(std::uint16_t channels);

  // Accumulates `frames` interleaved frames of `sampleChannels` channels. Real-time safe.
  void Add(const float* samples, std::size_t frames, std::uint16_t sampleChannels);

  // (level dB, peak dB) per metered channel, each limited to -108 .. 0 (-108 for
  // silence or no audio), and restarts the accumulation. Allocates the result.
  std::vector<std::pair<float, float>> Snapshot();

  std::uint16_t Channels() const { return channels_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> channels_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::array<std::atomic<double>, kMaxChannels> sumSquares_;
  std::array<std::atomic<float>, kMaxChannels> peak_;
};
