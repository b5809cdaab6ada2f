/*
 * Declares the capture side of a client's stream, a thin adapter with no state of its own beyond
 * the stream pointer.
 */
#pragma once

#include <memory>

#include "platform/coreaudio/CaptureService.h"

namespace platform::sim {

class SimStream;

class SimCaptureService : public coreaudio::CaptureService {
 public:
  explicit SimCaptureService(std::shared_ptr<SimStream> stream) : stream_(std::move(stream)) {}
  coreaudio::Status GetNextPacketSize(std::uint32_t* frames) override;
  coreaudio::Status GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) override;
  coreaudio::Status ReleaseBuffer(std::uint32_t frames) override;

 private:
  // Shared with the client, so the stream object outlives it while a service remains.
  std::shared_ptr<SimStream> stream_;
};

}  // namespace platform::sim
