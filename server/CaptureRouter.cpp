#include "server/CaptureRouter.h"

#include <chrono>
#include <cstdint>

#include "base/ThreadName.h"
#include "engine/AudioEngine.h"

namespace {
// Messages stay whole frames: 4096 bytes hold 1024 mono or 512 stereo frames.
constexpr std::size_t kCaptureMessageBytes = 4096;
constexpr auto kCapturePollInterval = std::chrono::milliseconds(5);
}  // namespace

void CaptureRouter::SetActiveAudio(std::shared_ptr<AudioConnection> connection) {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection == active_) return;
    if (active_) active_->stopFlag = true;
    old = std::move(sender_);
    active_ = connection;
    if (active_) {
      active_->stopFlag = false;
      sender_ = std::thread([this, c = active_] { CaptureSendLoop(c); });
    }
  }
  if (old.joinable()) old.join();
  engine_.SetCaptureForwarding(connection != nullptr);
}

void CaptureRouter::ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection) {
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    same = active_ == connection;
  }
  if (same) SetActiveAudio(nullptr);
}

void CaptureRouter::CaptureSendLoop(std::shared_ptr<AudioConnection> connection) {
  SetCurrentThreadName("capture-send");
  std::uint8_t buffer[kCaptureMessageBytes];
  while (!connection->stopFlag) {
    const std::size_t n = engine_.ReadCaptureData(buffer, sizeof(buffer));
    if (n == 0) {
      std::this_thread::sleep_for(kCapturePollInterval);
      continue;
    }
    connection->stream->SendCapture(buffer, n);
  }
}
