/*
 * Gives a client its write access to a render stream; it keeps no buffer state, and its shared
 * ownership keeps the stream alive as long as it exists.
 */
#pragma once

#include <memory>

#include "platform/coreaudio/RenderService.h"

namespace platform::sim {

class SimStream;

class SimRenderService : public coreaudio::RenderService {
 public:
  explicit SimRenderService(std::shared_ptr<SimStream> stream) : stream_(std::move(stream)) {}
  coreaudio::Status GetBuffer(std::uint32_t frames, std::uint8_t** data) override;
  coreaudio::Status ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override;

 private:
  std::shared_ptr<SimStream> stream_;
};

}  // namespace platform::sim
