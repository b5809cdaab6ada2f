/*
 * Passes capture packets from the platform to the caller without copying. On failure the outputs
 * are set to zero or null, so a reading loop never sees stale values.
 */
#include "platform/win32/Win32CaptureService.h"

namespace platform::win32 {

coreaudio::Status Win32CaptureService::GetNextPacketSize(std::uint32_t* frames) {
  if (frames == nullptr) return coreaudio::kPointer;
  UINT32 value = 0;
  const HRESULT hr = client_->GetNextPacketSize(&value);
  *frames = SUCCEEDED(hr) ? value : 0;
  return hr;
}

coreaudio::Status Win32CaptureService::GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) {
  if (data == nullptr || frames == nullptr) return coreaudio::kPointer;
  BYTE* buffer = nullptr;
  UINT32 count = 0;
  DWORD bufferFlags = 0;
  // The two nulls decline the device position and the timestamp of the packet.
  const HRESULT hr = client_->GetBuffer(&buffer, &count, &bufferFlags, nullptr, nullptr);
  const bool ok = SUCCEEDED(hr);
  *data = ok ? buffer : nullptr;
  *frames = ok ? count : 0;
  // Flags are optional here, whereas data and frames are required.
  if (flags) *flags = ok ? bufferFlags : 0;
  return hr;
}

coreaudio::Status Win32CaptureService::ReleaseBuffer(std::uint32_t frames) { return client_->ReleaseBuffer(frames); }

}  // namespace platform::win32
