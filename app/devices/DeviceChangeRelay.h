#pragma once

#include <functional>
#include <mutex>
#include <utility>

// Passes device-change notices from sources that exist before the engine does (a
// backend the engine's constructor creates can report at once) to the engine, once it
// is connected. Notices before Connect or after Disconnect are dropped: the engine
// resolves its devices when it starts, and a stopping engine needs none. The target runs
// under the relay's lock, so Disconnect returning means no call is under way; it must
// not block (the engine's NotifyDevicesChanged only queues a command).
class DeviceChangeRelay {
 public:
  void Connect(std::function<void()> target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(target);
  }

  void Disconnect() { Connect(nullptr); }

  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_) target_();
  }

 private:
  std::mutex mutex_;
  std::function<void()> target_;
};
