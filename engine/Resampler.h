#pragma once

#include <cstddef>
#include <cstdint>

struct SpeexResamplerState_;

// Sample-rate conversion of interleaved float audio on the speexdsp resampler
// (quality 5, leading filter zeros skipped). With equal rates, or when the library
// refuses the configuration, it is a plain copy. Configure allocates and runs on the
// engine thread; Process runs on one real-time thread and allocates nothing.
class Resampler {
 public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  void Configure(std::uint16_t channels, std::uint32_t inputRate, std::uint32_t outputRate);

  // Consumes up to inputFrames frames of input and writes up to outputFrames frames of
  // output. On return inputFrames holds the frames consumed, outputFrames the frames written.
  void Process(const float* input, std::size_t& inputFrames, float* output, std::size_t& outputFrames);

  // True when a speexdsp state converts rates (false: pass-through copy).
  bool IsResampling() const { return state_ != nullptr; }
  std::uint16_t Channels() const { return channels_; }

 private:
  void Destroy();

  SpeexResamplerState_* state_ = nullptr;
  std::uint16_t channels_ = 0;
};
