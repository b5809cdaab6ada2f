/*
 * Forwards each capture call to the shared stream, which holds the packet state, so services made
 * for the same stream see the same packets.
 */
#include "platform/sim/SimCaptureService.h"

#include "platform/sim/SimStream.h"

namespace platform::sim {

coreaudio::Status SimCaptureService::GetNextPacketSize(std::uint32_t* frames) {
  return stream_->CaptureNextPacketSize(frames);
}

coreaudio::Status SimCaptureService::GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) {
  return stream_->CaptureGetBuffer(data, frames, flags);
}

coreaudio::Status SimCaptureService::ReleaseBuffer(std::uint32_t frames) {
  return stream_->CaptureReleaseBuffer(frames);
}

}  // namespace platform::sim
