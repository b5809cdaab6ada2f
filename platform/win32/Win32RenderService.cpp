/*
 * Passes buffer requests to IAudioRenderClient; each successful GetBuffer has to be followed by
 * ReleaseBuffer before the next one.
 */
#include "platform/win32/Win32RenderService.h"

namespace platform::win32 {

coreaudio::Status Win32RenderService::GetBuffer(std::uint32_t frames, std::uint8_t** data) {
  if (data == nullptr) return coreaudio::kPointer;
  BYTE* buffer = nullptr;
  const HRESULT hr = client_->GetBuffer(frames, &buffer);
  *data = SUCCEEDED(hr) ? buffer : nullptr;
  return hr;
}

coreaudio::Status Win32RenderService::ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) {
  // frames may be less than was asked for, but not more.
  return client_->ReleaseBuffer(frames, flags);
}

}  // namespace platform::win32
