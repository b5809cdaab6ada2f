#pragma once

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

 protected:
  void UnlockBuffer() override;

 private:
  ComPtr<abi::IAudioFrame> frame_;
  ComPtr<abi::IAudioBuffer> buffer_;              // while locked
  ComPtr<abi::IMemoryBufferReference> reference_;  // while locked
};

}  // namespace platform::win32
