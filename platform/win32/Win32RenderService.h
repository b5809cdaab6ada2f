/*
 * Holds the render client that lends out the playback buffer: GetBuffer gives a place to write,
 * ReleaseBuffer commits the frames written.
 */
#pragma once

#include <windows.h>

#include <audioclient.h>

#include "platform/coreaudio/RenderService.h"
#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// IAudioRenderClient of an initialised playback stream.
class Win32RenderService : public coreaudio::RenderService {
 public:
  // client must not be null; both methods call through it.
  explicit Win32RenderService(ComPtr<IAudioRenderClient> client) : client_(std::move(client)) {}
  coreaudio::Status GetBuffer(std::uint32_t frames, std::uint8_t** data) override;
  coreaudio::Status ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override;

 private:
  ComPtr<IAudioRenderClient> client_;
};

}  // namespace platform::win32
