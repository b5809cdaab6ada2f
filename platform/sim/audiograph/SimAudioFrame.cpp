#include "platform/sim/audiograph/SimAudioFrame.h"

#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"
#include "platform/sim/audiograph/SimAudioGraphFaults.h"

namespace platform::sim {

audiograph::AudioBuffer SimAudioFrame::LockBuffer(audiograph::AudioBufferAccessMode /*mode*/) {
  faults_->Check(SimGraphOp::LockBuffer);
  if (locked_) {
    throw audiograph::RuntimeError(coreaudio::ToStatus(0x8000000E), "A method was called at an unexpected time.");
  }
  locked_ = true;
  return audiograph::AudioBuffer(this, Bytes(), length_, capacity_);
}

void SimAudioFrame::UnlockBuffer() { locked_ = false; }

void SimAudioFrame::Reset(std::uint32_t capacity, std::uint32_t length) {
  const std::size_t floats = (static_cast<std::size_t>(capacity) + sizeof(float) - 1) / sizeof(float);
  if (samples_.size() < floats) samples_.resize(floats);
  capacity_ = capacity;
  length_ = length;
  locked_ = false;
}

std::shared_ptr<SimAudioFrame> SimAudioFramePool::Acquire(std::uint32_t capacity, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Frames are handed out only under this lock, so a use count of one cannot rise meanwhile.
  for (auto& frame : frames_) {
    if (frame.use_count() == 1) {
      // use_count() reads without ordering; dropping a copy is an acquire-release update of
      // the same count, so the last user's writes to the frame happen before ours.
      { auto probe = frame; }
      frame->Reset(capacity, length);
      return frame;
    }
  }
  auto frame = std::make_shared<SimAudioFrame>(faults_);
  frame->Reset(capacity, length);
  frames_.push_back(frame);
  return frame;
}

std::size_t SimAudioFramePool::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

}  // namespace platform::sim
