#pragma once

// Told on the capture thread each time captured audio was queued for ReadCaptureData, so
// a reader sleeps until there is something to read instead of polling, and wakes once per
// captured block.
class CaptureListener {
 public:
  // Runs on a real-time thread: must not block, allocate or call back into the engine.
  virtual void CaptureQueued() noexcept = 0;

 protected:
  ~CaptureListener() = default;
};
