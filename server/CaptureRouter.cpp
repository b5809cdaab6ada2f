#include "server/CaptureRouter.h"

#include <cstdint>

#include "base/ThreadName.h"
#include "engine/AudioEngine.h"

namespace {
// Messages stay whole frames: 4096 bytes hold 1024 mono or 512 stereo frames.
constexpr std::size_t kCaptureMessageBytes = 4096;
}  // namespace

void CaptureRouter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sender_.joinable()) return;
  stop_ = false;
  sender_ = std::thread([this] { CaptureSendLoop(); });
}

void CaptureRouter::Stop() {
  std::thread sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    active_.reset();
    sender = std::move(sender_);
  }
  engine_.SetCaptureForwarding(false);
  engine_.WakeCaptureReaders();  // a sender waiting for capture sees the stop
  if (sender.joinable()) sender.join();
}

void CaptureRouter::SetActiveAudio(std::shared_ptr<AudioConnection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection == active_) return;
    active_ = std::move(connection);
    // Under the lock, so two changes in a row leave the engine as the route is.
    engine_.SetCaptureForwarding(active_ != nullptr);
  }
  engine_.WakeCaptureReaders();  // the sender looks at the new route
}

void CaptureRouter::ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ != connection || !active_) return;
  active_.reset();
  engine_.SetCaptureForwarding(false);
}

std::shared_ptr<AudioConnection> CaptureRouter::ActiveAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void CaptureRouter::CaptureSendLoop() {
  SetCurrentThreadName("capture-send");
  std::uint8_t buffer[kCaptureMessageBytes];
  for (;;) {
    // Taken before the route and the read: a route change, a stop or a block that comes
    // after them moves the signal, so the wait below ends.
    const std::uint32_t seen = engine_.CaptureSignal();
    std::shared_ptr<AudioConnection> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      target = active_;
    }
    const std::size_t n = target ? engine_.ReadCaptureData(buffer, sizeof(buffer)) : 0;
    if (n == 0) {
      engine_.WaitForCapture(seen);
      continue;
    }
    // Sending only queues. Audio read for a connection that lost the route meanwhile is
    // dropped rather than sent to it late.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (active_ == target) target->stream->SendCapture(buffer, n);
  }
}
