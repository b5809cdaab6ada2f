#include "server/CaptureRouter.h"

#include <chrono>
#include <cstdint>

#include "base/ThreadName.h"
#include "engine/AudioEngine.h"

namespace {
// Messages stay whole frames: 4096 bytes hold 1024 mono or 512 stereo frames.
constexpr std::size_t kCaptureMessageBytes = 4096;
}  // namespace

void CaptureRouter::SetActiveAudio(std::shared_ptr<AudioConnection> connection) {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection == active_) return;
    if (active_) active_->stopFlag = true;
    engine_.WakeCaptureReaders();  // a sender waiting for capture sees its stop flag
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
  for (;;) {
    // Taken before the stop flag and the read: a stop or a block that comes after them
    // moves the signal, so the wait below ends.
    const std::uint32_t seen = engine_.CaptureSignal();
    if (connection->stopFlag) break;
    const std::size_t n = engine_.ReadCaptureData(buffer, sizeof(buffer));
    if (n == 0) {
      engine_.WaitForCapture(seen);
      continue;
    }
    connection->stream->SendCapture(buffer, n);
  }
}
