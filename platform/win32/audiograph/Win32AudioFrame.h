#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/audiograph/AudioFrame.h"
#include "platform/win32/ComPtr.h"
#include "platform/win32/audiograph/WinRtAbi.h"

namespace platform::win32 {

// An audio frame of the runtime. Locking takes the frame's AudioBuffer, a reference on it
// and the reference's raw bytes; unlocking closes and releases the reference, then the
// buffer (the runtime counts a frame as locked until both are closed).
class Win32AudioFrame : public audiograph::AudioFrame {
 public:
  explicit Win32AudioFrame(ComPtr<abi::IAudioFrame> frame) : frame_(std::move(frame)) {}
  ~Win32AudioFrame() override { UnlockBuffer(); }

  audiograph::AudioBuffer LockBuffer(audiograph::AudioBufferAccessMode mode) override;
  abi::IAudioFrame* Native() const { return frame_.Get(); }
  // Pool side: unlocks and takes another runtime frame (or none).
  void Reset(ComPtr<abi::IAudioFrame> frame);

 protected:
  void UnlockBuffer() override;

 private:
  ComPtr<abi::IAudioFrame> frame_;
  ComPtr<abi::IAudioBuffer> buffer_;               // while locked
  ComPtr<abi::IMemoryBufferReference> reference_;  // while locked
};

// Recycles our frame objects: one whose only holder is the pool is handed out again with the
// next runtime frame, so the quantum handlers allocate none of ours once warmed up (the
// runtime's own AudioFrame is still one per quantum). Idle frames keep their last runtime
// frame until reused or until ReleaseRuntimeFrames, which runs before the apartment ends.
class Win32AudioFramePool {
 public:
  std::shared_ptr<Win32AudioFrame> Acquire(ComPtr<abi::IAudioFrame> frame);
  void ReleaseRuntimeFrames();
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;  // held for a scan of a few entries, never across a runtime call that waits
  std::vector<std::shared_ptr<Win32AudioFrame>> frames_;
};

}  // namespace platform::win32
