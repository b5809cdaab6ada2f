#pragma once

#include <memory>
#include <mutex>

#include "backends/AudioCallbacks.h"

// The engine's three callbacks as a backend keeps them. The engine replaces them from its
// own thread at any time; audio threads take one for each call. Taking one copies a shared
// pointer under a mutex held only for that copy, so an audio thread never allocates and
// never waits behind I/O, and a callback being replaced stays alive until the call that
// took it returns.
class BackendCallbacks {
 public:
  void SetRender(RenderCallback callback) { Replace(render_, std::move(callback)); }
  void SetCapture(CaptureCallback callback) { Replace(capture_, std::move(callback)); }
  void SetError(ErrorCallback callback) { Replace(error_, std::move(callback)); }

  // Null when none is set.
  std::shared_ptr<const RenderCallback> Render() const { return Take(render_); }
  std::shared_ptr<const CaptureCallback> Capture() const { return Take(capture_); }
  std::shared_ptr<const ErrorCallback> Error() const { return Take(error_); }

 private:
  template <class Fn>
  void Replace(std::shared_ptr<const Fn>& slot, Fn callback) {
    // Built outside the lock; the old callback is released outside it too.
    auto stored = callback ? std::make_shared<const Fn>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    slot.swap(stored);
  }
  template <class Fn>
  std::shared_ptr<const Fn> Take(const std::shared_ptr<const Fn>& slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const RenderCallback> render_;
  std::shared_ptr<const CaptureCallback> capture_;
  std::shared_ptr<const ErrorCallback> error_;
};
