/*
 * Wraps the runtime's audio frames for locking and recycles the wrappers. LockBuffer fetches a
 * frame's raw bytes and keeps the buffer and its reference until UnlockBuffer closes them, while
 * the pool's Acquire puts the next runtime frame into a wrapper nobody else holds. The pool's
 * mutex guards its list, not the frames it has handed out.
 */
#include "platform/win32/audiograph/Win32AudioFrame.h"

#include "platform/audiograph/RuntimeError.h"
#include "platform/win32/audiograph/WinRtRuntime.h"

namespace platform::win32 {

namespace {
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000EL);  // E_ILLEGAL_METHOD_CALL
}  // namespace

audiograph::AudioBuffer Win32AudioFrame::LockBuffer(audiograph::AudioBufferAccessMode mode) {
  if (buffer_)
    throw audiograph::RuntimeError(kIllegalMethodCall, "AudioFrame.LockBuffer: the buffer is already locked");
  ComPtr<abi::IAudioBuffer> buffer;
  ThrowIfFailed(frame_->LockBuffer(static_cast<INT32>(mode), buffer.Put()), "AudioFrame.LockBuffer");
  try {
    UINT32 length = 0;
    ThrowIfFailed(buffer->get_Length(&length), "AudioBuffer.Length");
    auto memory = QueryAs<abi::IMemoryBuffer>(buffer.Get(), "AudioBuffer (IMemoryBuffer)");
    ComPtr<abi::IMemoryBufferReference> reference;
    ThrowIfFailed(memory->CreateReference(reference.Put()), "AudioBuffer.CreateReference");
    auto bytes = QueryAs<abi::IMemoryBufferByteAccess>(reference.Get(), "IMemoryBufferByteAccess");
    BYTE* data = nullptr;
    UINT32 capacity = 0;
    ThrowIfFailed(bytes->GetBuffer(&data, &capacity), "IMemoryBufferByteAccess.GetBuffer");
    // Stored only once the runtime steps have all succeeded, so a non-null buffer_ means the lock
    // is in place.
    buffer_ = std::move(buffer);
    reference_ = std::move(reference);
    return audiograph::AudioBuffer(this, data, length, capacity);
  } catch (...) {
    if (auto closable = TryQueryAs<abi::IClosable>(buffer.Get())) closable->Close();
    throw;
  }
}

// Both members are emptied here, so a second call does nothing, and the destructor and Reset can
// call it unconditionally.
void Win32AudioFrame::UnlockBuffer() {
  if (reference_) {
    if (auto closable = TryQueryAs<abi::IClosable>(reference_.Get())) closable->Close();
    reference_.Reset();
  }
  if (buffer_) {
    if (auto closable = TryQueryAs<abi::IClosable>(buffer_.Get())) closable->Close();
    buffer_.Reset();
  }
}

void Win32AudioFrame::Reset(ComPtr<abi::IAudioFrame> frame) {
  UnlockBuffer();
  frame_ = std::move(frame);
}

std::shared_ptr<Win32AudioFrame> Win32AudioFramePool::Acquire(ComPtr<abi::IAudioFrame> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& pooled : frames_) {
    // At a count of 1 the pool is the sole holder, and it copies only under the mutex, so the
    // count cannot rise meanwhile. With counts 2 and 1 the second wrapper is reused; with 2 and 2
    // a third is made.
    if (pooled.use_count() == 1) {
      pooled->Reset(std::move(frame));
      return pooled;
    }
  }
  frames_.push_back(std::make_shared<Win32AudioFrame>(std::move(frame)));
  return frames_.back();
}

void Win32AudioFramePool::ReleaseRuntimeFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& pooled : frames_) {
    // A wrapper still held elsewhere is skipped and keeps its runtime frame.
    if (pooled.use_count() == 1) pooled->Reset(nullptr);
  }
}

std::size_t Win32AudioFramePool::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

}  // namespace platform::win32
