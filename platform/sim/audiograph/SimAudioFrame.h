#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audiograph/AudioFrame.h"

namespace platform::sim {

class SimAudioGraphFaults;

// A frame of the virtual audio graph: a byte buffer with a length, locked one user at a time.
class SimAudioFrame : public audiograph::AudioFrame {
 public:
  explicit SimAudioFrame(std::shared_ptr<SimAudioGraphFaults> faults) : faults_(std::move(faults)) {}

  audiograph::AudioBuffer LockBuffer(audiograph::AudioBufferAccessMode mode) override;

  // Pool side: reshapes the frame for a new user (grows the buffer only when needed).
  void Reset(std::uint32_t capacity, std::uint32_t length);
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(samples_.data()); }
  // The buffer as float samples (the graph's only sample format).
  float* Samples() { return samples_.data(); }
  std::uint32_t LengthBytes() const { return length_; }
  bool IsLocked() const { return locked_; }

 protected:
  void UnlockBuffer() override;

 private:
  std::shared_ptr<SimAudioGraphFaults> faults_;
  std::vector<float> samples_;  // float storage, so the graph reads samples without aliasing tricks
  std::uint32_t capacity_ = 0;
  std::uint32_t length_ = 0;
  bool locked_ = false;
};

// Recycles frames: a frame whose only holder is the pool is handed out again, so a graph
// that runs for hours allocates frames only while it warms up.
class SimAudioFramePool {
 public:
  explicit SimAudioFramePool(std::shared_ptr<SimAudioGraphFaults> faults) : faults_(std::move(faults)) {}
  std::shared_ptr<SimAudioFrame> Acquire(std::uint32_t capacity, std::uint32_t length);
  std::size_t Size() const;

 private:
  std::shared_ptr<SimAudioGraphFaults> faults_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimAudioFrame>> frames_;
};

}  // namespace platform::sim
