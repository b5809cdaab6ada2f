#pragma once

#include <cstdint>

#include "platform/coreaudio/Status.h"

namespace platform::coreaudio {

// The capture client of an initialised recording stream.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Frames in the next packet, 0 when none is ready.
  virtual Status GetNextPacketSize(std::uint32_t* frames) = 0;
  // The next packet; kAudClntBufferEmpty (a success) with 0 frames when none is ready.
  virtual Status GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) = 0;
  virtual Status ReleaseBuffer(std::uint32_t frames) = 0;
};

}  // namespace platform::coreaudio
