/*
 * Gives access to recorded packets: GetNextPacketSize tells whether one is waiting, GetBuffer
 * lends it, and ReleaseBuffer returns it before the next is taken.
 */
#pragma once

#include <windows.h>

#include <audioclient.h>

#include "platform/coreaudio/CaptureService.h"
#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// IAudioCaptureClient of an initialised recording stream.
class Win32CaptureService : public coreaudio::CaptureService {
 public:
  explicit Win32CaptureService(ComPtr<IAudioCaptureClient> client) : client_(std::move(client)) {}
  coreaudio::Status GetNextPacketSize(std::uint32_t* frames) override;
  coreaudio::Status GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) override;
  // Takes the full count GetBuffer reported, or 0 to leave the packet unread.
  coreaudio::Status ReleaseBuffer(std::uint32_t frames) override;

 private:
  ComPtr<IAudioCaptureClient> client_;
};

}  // namespace platform::win32
