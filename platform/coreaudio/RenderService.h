#pragma once

#include <cstdint>

#include "platform/coreaudio/Status.h"

namespace platform::coreaudio {

// The render client of an initialised playback stream.
class RenderService {
 public:
  virtual ~RenderService() = default;
  // A writable region of `frames` frames; must be released before the next call.
  virtual Status GetBuffer(std::uint32_t frames, std::uint8_t** data) = 0;
  // Hands `frames` written frames to the device (kBufferFlagSilent plays silence).
  virtual Status ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

}  // namespace platform::coreaudio
