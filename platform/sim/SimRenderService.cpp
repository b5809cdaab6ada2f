/*
 * Passes a render client's buffer calls unchanged to the shared stream, which does the checking,
 * locking and copying and supplies the status.
 */
#include "platform/sim/SimRenderService.h"

#include "platform/sim/SimStream.h"

namespace platform::sim {

coreaudio::Status SimRenderService::GetBuffer(std::uint32_t frames, std::uint8_t** data) {
  return stream_->RenderGetBuffer(frames, data);
}

coreaudio::Status SimRenderService::ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) {
  return stream_->RenderReleaseBuffer(frames, flags);
}

}  // namespace platform::sim
